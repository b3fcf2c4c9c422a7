// CTL_READ_HISTORY's question and answer, byte-exact on both sides of the
// device (little-endian, no padding).
//
// Question (kHistoryQueryHeaderSize bytes, then the program's path):
//   0 u32 what (HistoryWhat)   4 u32 by (3600 or 86400 seconds)
//   8 i64 since (Unix seconds, inclusive)   16 i64 until (exclusive)
//  24 u32 offset (rows to skip)   28 u32 maxRows (1..kMaxHistoryRows)
//  32 u16 path length (0: every program; at most 4095)   34 the path's bytes
// Answer: u32 rows, u32 more (1 when rows past these match), then the rows,
// each kHistoryRowHeaderSize bytes and its text:
//   0 i64 bucket start   8 u32 span (seconds the row sums)   12 u32 uid
//  16 u64 sent   24 u64 received   32 u32 connections made
//  36 u32 connections accepted   40 u32 detail   44 u64 count
//  52 u16 text length   54 the text (the program's path, or the remote network)
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace waldr {

enum class HistoryWhat : std::uint32_t {
    // Per program: bytes, connections, and in `count` the refusals by per-program control.
    Traffic = 0,
    // Per program and operation (`detail`, kOp*): refusals by per-program control.
    ProgramRefusals = 1,
    // Per remote network (text) and `detail` = protocol | direction << 8: refusals by the IP rules.
    IpRefusals = 2,
};

constexpr std::uint32_t kHistoryHour = 3600;
constexpr std::uint32_t kHistoryDay = 86400;
constexpr std::uint32_t kMaxHistoryRows = 1000;
constexpr std::size_t kHistoryQueryHeaderSize = 34;
constexpr std::size_t kHistoryAnswerHeaderSize = 8;
constexpr std::size_t kHistoryRowHeaderSize = 54;
constexpr std::size_t kMaxHistoryText = 4095;
// Every answer fits: kMaxHistoryRows rows of the longest text.
constexpr std::size_t kMaxHistoryAnswerSize =
    kHistoryAnswerHeaderSize + kMaxHistoryRows * (kHistoryRowHeaderSize + kMaxHistoryText);
// Past the year 9999 and before 1970 nothing was recorded; a range beyond is a mistake.
constexpr std::int64_t kHistoryLatest = 253402300800;

struct HistoryQuery {
    HistoryWhat what = HistoryWhat::Traffic;
    std::uint32_t by = kHistoryHour;
    std::int64_t since = 0;
    std::int64_t until = 0;
    std::uint32_t offset = 0;
    std::uint32_t maxRows = kMaxHistoryRows;
    std::string program;  // empty: every program
};

struct HistoryRow {
    std::int64_t bucket = 0;
    std::uint32_t span = 0;
    std::uint32_t uid = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint32_t made = 0;
    std::uint32_t accepted = 0;
    std::uint32_t detail = 0;
    std::uint64_t count = 0;
    std::string text;
    bool operator==(const HistoryRow&) const = default;
};

struct HistoryAnswer {
    std::vector<HistoryRow> rows;
    bool more = false;
};

std::vector<std::uint8_t> EncodeHistoryQuery(const HistoryQuery& query);
// nullopt with `error` for a question the daemon refuses: a wrong size, an
// unknown kind or step, an empty or reversed range, a range outside
// 1970..9999, no rows or too many asked, a path longer than 4095 bytes or
// holding a NUL.
std::optional<HistoryQuery> DecodeHistoryQuery(std::span<const std::uint8_t> bytes, std::string& error);

// Writes as many whole rows as `capacity` holds; `more` is set when any are left out.
std::size_t EncodeHistoryAnswer(const HistoryAnswer& answer, std::uint8_t* out, std::size_t capacity);
std::optional<HistoryAnswer> DecodeHistoryAnswer(std::span<const std::uint8_t> bytes);

// The remote network a refusal is counted under: an IPv4 address's /24, an
// IPv6 address's /64 (16 bytes in network order, IPv4 as ::ffff:a.b.c.d).
std::string RemoteNetworkOf(const std::uint8_t* address16);

// Every row of `query` from its offset on, a call of `outSize` bytes at a
// time, at most `maxRows` in all. `call(in, inSize, out, outSize, returned)`
// makes one CTL_READ_HISTORY call and returns its status; the first status
// that is not 0 is returned and the rows so far are kept.
template <typename Call>
std::uint32_t ReadHistoryRows(HistoryQuery query, std::size_t outSize, std::size_t maxRows, Call call,
                              std::vector<HistoryRow>& rows) {
    std::vector<std::uint8_t> out(outSize);
    while (rows.size() < maxRows) {
        auto in = EncodeHistoryQuery(query);
        std::uint32_t returned = 0;
        if (const std::uint32_t status = call(in.data(), in.size(), out.data(), out.size(), returned)) return status;
        const auto answer = DecodeHistoryAnswer({out.data(), std::min<std::size_t>(returned, out.size())});
        if (!answer) return 0xC000000D;
        rows.insert(rows.end(), answer->rows.begin(), answer->rows.end());
        if (!answer->more || answer->rows.empty()) break;
        query.offset += static_cast<std::uint32_t>(answer->rows.size());
    }
    return 0;
}

}  // namespace waldr
