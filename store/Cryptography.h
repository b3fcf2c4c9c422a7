// Base of the block ciphers that encipher the rule and configuration files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace store {

class TCryptography {
public:
    virtual ~TCryptography() = default;
    TCryptography(const TCryptography&) = delete;
    TCryptography& operator=(const TCryptography&) = delete;

    // Allocates a zeroed key buffer, folds the key text into it and derives the
    // cipher's sub-keys from it.
    virtual void Init(int blockSize, int keyBufferSize, std::string_view keyText);
    // Repeats the key text cyclically to a multiple of the key buffer size and
    // folds every further buffer-sized piece in by rotate-and-XOR, so that files
    // enciphered under long key texts stay readable by every build.
    virtual void InvolveKey(std::string_view keyText);
    virtual void CalculateSubKeys() = 0;
    // Transform one block of BlockSize() bytes in place.
    virtual bool EncipherBlock(std::uint8_t* block) = 0;
    virtual bool DecipherBlock(std::uint8_t* block) = 0;

    int BlockSize() const { return blockSize_; }
    const std::string& KeyText() const { return keyText_; }
    int KeyBufferSize() const { return keyBufferSize_; }
    const std::vector<std::uint8_t>& KeyBuffer() const { return keyBuffer_; }
    const std::string& Name() const { return name_; }

protected:
    explicit TCryptography(std::string name) : name_(std::move(name)) {}

private:
    int blockSize_ = 0;
    std::string keyText_;
    int keyBufferSize_ = 0;
    std::vector<std::uint8_t> keyBuffer_;
    std::string name_;
};

constexpr std::uint32_t Rol32(std::uint32_t x, std::uint32_t n) {
    n &= 31;
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}
constexpr std::uint32_t Ror32(std::uint32_t x, std::uint32_t n) {
    n &= 31;
    return n == 0 ? x : (x >> n) | (x << (32 - n));
}

inline std::uint32_t LoadLe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

}  // namespace store
