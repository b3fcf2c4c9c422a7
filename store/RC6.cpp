/*
 * Implements the RC6 block cipher on four 32-bit words and wraps it as a TCryptography class.
 * ExpandKey turns the key bytes into round keys, which EncryptBlock and DecryptBlock use in
 * opposite order, changing the block in place. TRC6 keeps the expanded keys in s_, so
 * CalculateSubKeys must run before a block is processed.
 */
#include "store/RC6.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace store {
namespace rc6 {
namespace {

constexpr std::uint32_t kP32 = 0xB7E15163;
constexpr std::uint32_t kQ32 = 0x9E3779B9;
constexpr int kLgW = 5;

// Unsigned arithmetic wraps at 32 bits, as the cipher needs. For x = 1 the product is 3, and
// rotating by 5 gives 96.
std::uint32_t F(std::uint32_t x) { return Rol32(x * (2 * x + 1), kLgW); }

}  // namespace

RoundKeys ExpandKey(const std::uint8_t* key, std::size_t keyLength) {
    if (keyLength > 255) throw std::invalid_argument("RC6 keys are at most 255 bytes");
    // Rounds up to whole words: 5 key bytes give 2 words, with the fifth in the low byte of l[1].
    // An empty key still gets one zero word, so the modulo by c below stays defined.
    const std::size_t c = std::max<std::size_t>(1, (keyLength + 3) / 4);
    std::vector<std::uint32_t> l(c, 0);
    for (std::size_t i = 0; i < keyLength; ++i) l[i / 4] |= std::uint32_t(key[i]) << (8 * (i % 4));

    RoundKeys s{};
    s[0] = kP32;
    for (std::size_t i = 1; i < kRoundKeys; ++i) s[i] = s[i - 1] + kQ32;

    std::uint32_t a = 0, b = 0;
    std::size_t i = 0, j = 0;
    // Passes three times over the longer of the two arrays, so both are mixed at least three
    // times.
    const std::size_t steps = 3 * std::max(c, kRoundKeys);
    for (std::size_t k = 0; k < steps; ++k) {
        a = s[i] = Rol32(s[i] + a + b, 3);
        b = l[j] = Rol32(l[j] + a + b, a + b);
        i = (i + 1) % kRoundKeys;
        j = (j + 1) % c;
    }
    return s;
}

void EncryptBlock(const RoundKeys& s, std::uint8_t* block) {
    std::uint32_t a = LoadLe32(block), b = LoadLe32(block + 4), c = LoadLe32(block + 8), d = LoadLe32(block + 12);
    b += s[0];
    d += s[1];
    for (int r = 1; r <= kRounds; ++r) {
        const std::uint32_t t = F(b);
        const std::uint32_t u = F(d);
        a = Rol32(a ^ t, u) + s[2 * r];
        c = Rol32(c ^ u, t) + s[2 * r + 1];
        // The words shift one place, so the next round changes the two that were left alone in
        // this one.
        const std::uint32_t oldA = a;
        a = b;
        b = c;
        c = d;
        d = oldA;
    }
    a += s[2 * kRounds + 2];
    c += s[2 * kRounds + 3];
    StoreLe32(block, a);
    StoreLe32(block + 4, b);
    StoreLe32(block + 8, c);
    StoreLe32(block + 12, d);
}

void DecryptBlock(const RoundKeys& s, std::uint8_t* block) {
    std::uint32_t a = LoadLe32(block), b = LoadLe32(block + 4), c = LoadLe32(block + 8), d = LoadLe32(block + 12);
    c -= s[2 * kRounds + 3];
    a -= s[2 * kRounds + 2];
    for (int r = kRounds; r >= 1; --r) {
        // Undoes the shift first, so b and d again hold the values from which encryption computed
        // t and u.
        const std::uint32_t oldD = d;
        d = c;
        c = b;
        b = a;
        a = oldD;
        const std::uint32_t u = F(d);
        const std::uint32_t t = F(b);
        c = Ror32(c - s[2 * r + 1], t) ^ u;
        a = Ror32(a - s[2 * r], u) ^ t;
    }
    d -= s[1];
    b -= s[0];
    StoreLe32(block, a);
    StoreLe32(block + 4, b);
    StoreLe32(block + 8, c);
    StoreLe32(block + 12, d);
}

}  // namespace rc6

TRC6::TRC6(std::string_view keyText) : TCryptography("RC6") {
    // Runs in the constructor body, when the base class and s_ already exist.
    Init(static_cast<int>(rc6::kBlockSize), kKeyBufferSize, keyText);
}

void TRC6::CalculateSubKeys() { s_ = rc6::ExpandKey(KeyBuffer().data(), KeyBuffer().size()); }

bool TRC6::EncipherBlock(std::uint8_t* block) {
    rc6::EncryptBlock(s_, block);
    return true;
}

bool TRC6::DecipherBlock(std::uint8_t* block) {
    rc6::DecryptBlock(s_, block);
    return true;
}

}  // namespace store
