/*
 * Converts a process identity to its 4132-byte record and back. Encode and Decode share one Layout
 * and one path check, so both sides refuse the same paths. Encode zeroes what follows the path and
 * Decode insists on those zeros, which leaves each identity a single valid byte form.
 */
#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/ByteOrder.h"
#include "platform/identity/ProcessIdentity.h"

namespace identity {
namespace {

using byteorder::LeU32;
using byteorder::LeU64;

// Copied to and from the record as raw bytes, so the order and width of the members are the format
// itself.
struct Layout {
    LeU64 Device;
    LeU64 Inode;
    LeU64 StartTime;
    LeU32 ProcessId;
    LeU32 UserId;
    LeU32 PathLength;
    std::uint8_t Path[kIdentityPathField];
};
static_assert(sizeof(Layout) == kIdentityRecordSize);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no NUL.
bool IsPathText(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == 0) return false;
        if (b < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the sequence length; 0 marks a stray continuation byte, 0x80 to
        // 0xBF.
        const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (n == 0 || b > 0xF4 || i + n > s.size()) return false;
        // The mask keeps the lead byte's payload bits. For C3 A9, n is 2, C3 & 1F is 3, and adding
        // 29 hex from the next byte gives U+00E9.
        std::uint32_t cp = b & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Smallest code point that needs n bytes, indexed by n: C0 80 decodes to 0, below 0x80,
        // and is refused as overlong.
        static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

}  // namespace

std::optional<IdentityRecord> Encode(const ProcessIdentity& identity) {
    if (identity.path.size() > kIdentityPathMax || !IsPathText(identity.path)) return std::nullopt;
    Layout r{};
    r.Device = identity.device;
    r.Inode = identity.inode;
    r.StartTime = identity.startTime;
    r.ProcessId = identity.pid;
    r.UserId = identity.uid;
    r.PathLength = static_cast<std::uint32_t>(identity.path.size());
    std::memcpy(r.Path, identity.path.data(), identity.path.size());
    IdentityRecord out;
    std::memcpy(out.data(), &r, sizeof r);
    return out;
}

std::optional<ProcessIdentity> Decode(std::span<const std::uint8_t> record) {
    if (record.size() != kIdentityRecordSize) return std::nullopt;
    Layout r;
    std::memcpy(&r, record.data(), sizeof r);
    const std::size_t length = r.PathLength;
    // Must precede the scan below, which starts at Path + length.
    if (length > kIdentityPathMax) return std::nullopt;
    if (std::any_of(r.Path + length, r.Path + kIdentityPathField, [](std::uint8_t b) { return b != 0; }))
        return std::nullopt;
    ProcessIdentity id;
    id.path.assign(reinterpret_cast<const char*>(r.Path), length);
    if (!IsPathText(id.path)) return std::nullopt;
    id.device = r.Device;
    id.inode = r.Inode;
    id.startTime = r.StartTime;
    id.pid = r.ProcessId;
    id.uid = r.UserId;
    return id;
}

}  // namespace identity
