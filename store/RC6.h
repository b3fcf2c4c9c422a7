// RC6-32/20/b block cipher and the file cipher built on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/Cryptography.h"

namespace store {

namespace rc6 {

constexpr int kRounds = 20;
constexpr std::size_t kRoundKeys = 2 * kRounds + 4;  // 44
constexpr std::size_t kBlockSize = 16;
using RoundKeys = std::array<std::uint32_t, kRoundKeys>;

// The published key schedule for a key of any length from 0 to 255 bytes.
RoundKeys ExpandKey(const std::uint8_t* key, std::size_t keyLength);
void EncryptBlock(const RoundKeys& s, std::uint8_t* block);
void DecryptBlock(const RoundKeys& s, std::uint8_t* block);

}  // namespace rc6

// The file cipher: RC6 with a 64-byte key folded from a key text.
class TRC6 : public TCryptography {
public:
    static constexpr int kKeyBufferSize = 64;

    explicit TRC6(std::string_view keyText);

    void CalculateSubKeys() override;
    bool EncipherBlock(std::uint8_t* block) override;
    bool DecipherBlock(std::uint8_t* block) override;

    const rc6::RoundKeys& RoundKeys() const { return s_; }

private:
    rc6::RoundKeys s_{};
};

}  // namespace store
