/*
 * Prepares the key buffer of a block cipher: Init sizes and zeroes it, InvolveKey mixes the key
 * text in, and the derived class then computes its sub-keys from the result.
 */
#include "store/Cryptography.h"

#include <stdexcept>

namespace store {

void TCryptography::Init(int blockSize, int keyBufferSize, std::string_view keyText) {
    if (blockSize <= 0 || keyBufferSize <= 0 || keyBufferSize % 4 != 0)
        throw std::invalid_argument("cipher block and key buffer sizes must be positive, the key buffer whole words");
    blockSize_ = blockSize;
    keyBufferSize_ = keyBufferSize;
    keyBuffer_.assign(static_cast<std::size_t>(keyBufferSize), 0);
    InvolveKey(keyText);
    CalculateSubKeys();
}

void TCryptography::InvolveKey(std::string_view keyText) {
    keyText_ = std::string(keyText);
    std::string extended(keyText);
    const std::size_t bufferSize = keyBuffer_.size();
    // For an 8-byte buffer, ABCDE grows to ABCDEABC. An empty key text stays empty and leaves the
    // buffer zeroed.
    for (std::size_t p = 0; !extended.empty() && extended.size() % bufferSize != 0; ++p)
        extended.push_back(extended[p]);

    for (std::size_t i = 0; i + 4 <= extended.size(); i += 4) {
        const std::uint32_t w = LoadLe32(reinterpret_cast<const std::uint8_t*>(extended.data() + i));
        std::uint8_t* k = keyBuffer_.data() + (i % bufferSize);
        // The first pass meets zeros, so it stores the word unchanged; later passes mix with what
        // is there.
        StoreLe32(k, Rol32(LoadLe32(k), w % 32) ^ w);
    }
}

}  // namespace store
