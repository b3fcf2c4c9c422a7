// The identity of a process as the daemon establishes it when the process
// acts, and its fixed-size byte record for the program side.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace identity {

struct ProcessIdentity {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;        // real uid
    std::uint64_t startTime = 0;  // clock ticks after boot (/proc/PID/stat field 22)
    std::uint64_t device = 0;     // of the executable, as stat() reports it
    std::uint64_t inode = 0;
    // The executable the process was started from; for a process of another
    // mount namespace whose path is not the machine's, its sandbox's name
    // (MountNamespace.h), never starting with '/'. UTF-8.
    std::string path;
    bool operator==(const ProcessIdentity&) const = default;
};

// Byte record, little-endian, no padding:
//   0  u64 device        8  u64 inode       16  u64 startTime
//  24  u32 pid          28  u32 uid         32  u32 pathLength
//  36  u8[4096] path: UTF-8 without NUL, pathLength bytes, zero-filled after
// The kernel reports an executable's path through a page of 4096 bytes with
// its terminating NUL, so 4095 bytes hold every path it can give; the last
// byte of the field is always zero.
constexpr std::size_t kIdentityPathField = 4096;
constexpr std::size_t kIdentityPathMax = kIdentityPathField - 1;
constexpr std::size_t kIdentityRecordSize = 36 + kIdentityPathField;
using IdentityRecord = std::array<std::uint8_t, kIdentityRecordSize>;

// nullopt when the path does not fit the record: longer than kIdentityPathMax,
// not UTF-8 or holding a NUL (a path that could not be told from another one
// once turned into text is never sent).
std::optional<IdentityRecord> Encode(const ProcessIdentity& identity);
// nullopt for a record of another size, a path length beyond the field, a path
// that is not UTF-8 or holds a NUL, or bytes after the path that are not zero.
std::optional<ProcessIdentity> Decode(std::span<const std::uint8_t> record);

}  // namespace identity
