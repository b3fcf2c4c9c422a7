/*
 * Packs history questions and answers into little-endian bytes, unpacks them again, and names the
 * network a remote address belongs to. A question is encoded by the asking side and checked field
 * by field when decoded; the answer goes back as a header and a run of variable-length rows. An
 * answer that outgrows its buffer is cut between rows and flagged, and the reader then asks again
 * from a later offset. The decoders read at fixed offsets, so the order of the append calls is the
 * format.
 */
#include "driver/shared/HistoryRecords.h"

#include "platform/ByteOrder.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace waldr {

namespace {

using byteorder::AppendLe;
using byteorder::ReadLe;

// The nine fields and the text length fill the 54 bytes that DecodeHistoryAnswer reads by offset.
// Text past 4095 bytes is cut, which also keeps its length within 16 bits.
void PutRow(std::vector<std::uint8_t>& out, const HistoryRow& r) {
    AppendLe(out, r.bucket);
    AppendLe(out, r.span);
    AppendLe(out, r.uid);
    AppendLe(out, r.sent);
    AppendLe(out, r.received);
    AppendLe(out, r.made);
    AppendLe(out, r.accepted);
    AppendLe(out, r.detail);
    AppendLe(out, r.count);
    const std::size_t length = std::min(r.text.size(), kMaxHistoryText);
    AppendLe(out, std::uint16_t(length));
    out.insert(out.end(), r.text.begin(), r.text.begin() + static_cast<std::ptrdiff_t>(length));
}

}  // namespace

// Checks nothing itself; the ranges and the path are judged in DecodeHistoryQuery.
std::vector<std::uint8_t> EncodeHistoryQuery(const HistoryQuery& q) {
    std::vector<std::uint8_t> out;
    AppendLe(out, static_cast<std::uint32_t>(q.what));
    AppendLe(out, q.by);
    AppendLe(out, q.since);
    AppendLe(out, q.until);
    AppendLe(out, q.offset);
    AppendLe(out, q.maxRows);
    AppendLe(out, std::uint16_t(q.program.size()));
    out.insert(out.end(), q.program.begin(), q.program.end());
    return out;
}

std::optional<HistoryQuery> DecodeHistoryQuery(std::span<const std::uint8_t> bytes, std::string& error) {
    if (bytes.size() < kHistoryQueryHeaderSize) {
        error = "the question is shorter than its header";
        return std::nullopt;
    }
    const std::uint8_t* p = bytes.data();
    HistoryQuery q;
    // Kept as a plain number until it has been checked, so that q.what only ever receives a named
    // kind.
    const auto what = ReadLe<std::uint32_t>(p);
    q.by = ReadLe<std::uint32_t>(p + 4);
    q.since = ReadLe<std::int64_t>(p + 8);
    q.until = ReadLe<std::int64_t>(p + 16);
    q.offset = ReadLe<std::uint32_t>(p + 24);
    q.maxRows = ReadLe<std::uint32_t>(p + 28);
    const std::size_t length = ReadLe<std::uint16_t>(p + 32);
    // IpRefusals is the highest kind, so a kind added after it has to take its place here.
    if (what > static_cast<std::uint32_t>(HistoryWhat::IpRefusals))
        error = "unknown kind of rows";
    else if (q.by != kHistoryHour && q.by != kHistoryDay)
        error = "rows are summed per hour or per day";
    else if (q.since < 0 || q.until > kHistoryLatest || q.since >= q.until)
        error = "the time range is empty or outside 1970..9999";
    else if (q.maxRows == 0 || q.maxRows > kMaxHistoryRows)
        error = "between 1 and 1000 rows are read per call";
    else if (length > kMaxHistoryText || bytes.size() != kHistoryQueryHeaderSize + length)
        error = "the program's path does not match the question's size";
    // The chain above reports only through error, so the caller has to pass in an empty string;
    // old text in it would refuse a good question.
    if (!error.empty()) return std::nullopt;
    q.what = static_cast<HistoryWhat>(what);
    q.program.assign(reinterpret_cast<const char*>(p + kHistoryQueryHeaderSize), length);
    if (q.program.find('\0') != std::string::npos) {
        error = "the program's path holds a NUL";
        return std::nullopt;
    }
    return q;
}

// Returns the bytes written, or 0 when not even the header fits, in which case out is untouched.
// An answer without rows still takes 8 bytes.
std::size_t EncodeHistoryAnswer(const HistoryAnswer& answer, std::uint8_t* out, std::size_t capacity) {
    if (capacity < kHistoryAnswerHeaderSize) return 0;
    // Leaves room for the header, whose row count and flag are known only after the loop.
    std::vector<std::uint8_t> bytes(kHistoryAnswerHeaderSize);
    std::uint32_t rows = 0;
    bool more = answer.more;
    for (const HistoryRow& r : answer.rows) {
        const std::size_t before = bytes.size();
        PutRow(bytes, r);
        if (bytes.size() > capacity) {
            // Takes the row that did not fit back out whole. With a capacity of 100 and rows of 64
            // bytes, the first ends at 72, the second would end at 136, so one row is sent with
            // more set.
            bytes.resize(before);
            more = true;
            break;
        }
        ++rows;
    }
    std::vector<std::uint8_t> header;
    AppendLe(header, rows);
    AppendLe(header, std::uint32_t(more ? 1 : 0));
    std::copy(header.begin(), header.end(), bytes.begin());
    std::memcpy(out, bytes.data(), bytes.size());
    return bytes.size();
}

std::optional<HistoryAnswer> DecodeHistoryAnswer(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHistoryAnswerHeaderSize) return std::nullopt;
    HistoryAnswer answer;
    // The count is not used to reserve memory; a count too high for the data ends at the size
    // check in the loop.
    const auto rows = ReadLe<std::uint32_t>(bytes.data());
    answer.more = ReadLe<std::uint32_t>(bytes.data() + 4) != 0;
    std::size_t at = kHistoryAnswerHeaderSize;
    for (std::uint32_t i = 0; i < rows; ++i) {
        // at never passes the end, so the subtraction cannot wrap. The text length gets its own
        // check below, once it has been read.
        if (bytes.size() - at < kHistoryRowHeaderSize) return std::nullopt;
        const std::uint8_t* p = bytes.data() + at;
        HistoryRow r;
        r.bucket = ReadLe<std::int64_t>(p);
        r.span = ReadLe<std::uint32_t>(p + 8);
        r.uid = ReadLe<std::uint32_t>(p + 12);
        r.sent = ReadLe<std::uint64_t>(p + 16);
        r.received = ReadLe<std::uint64_t>(p + 24);
        r.made = ReadLe<std::uint32_t>(p + 32);
        r.accepted = ReadLe<std::uint32_t>(p + 36);
        r.detail = ReadLe<std::uint32_t>(p + 40);
        r.count = ReadLe<std::uint64_t>(p + 44);
        const std::size_t length = ReadLe<std::uint16_t>(p + 52);
        at += kHistoryRowHeaderSize;
        if (bytes.size() - at < length) return std::nullopt;
        r.text.assign(reinterpret_cast<const char*>(bytes.data() + at), length);
        at += length;
        answer.rows.push_back(std::move(r));
    }
    // Bytes left after the last row mean the count and the data disagree, so the answer is
    // refused.
    if (at != bytes.size()) return std::nullopt;
    return answer;
}

std::string RemoteNetworkOf(const std::uint8_t* address16) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    char text[INET6_ADDRSTRLEN] = {};
    if (std::memcmp(address16, kMapped, sizeof kMapped) == 0) {
        // Clearing the last byte gives the 256 addresses of a /24 the same text, so their refusals
        // share a key.
        std::array<std::uint8_t, 4> v4{address16[12], address16[13], address16[14], 0};
        ::inet_ntop(AF_INET, v4.data(), text, sizeof text);
        return std::string(text) + "/24";
    }
    std::array<std::uint8_t, 16> v6{};
    // Copies the first 8 bytes and leaves the rest zero, which is the /64.
    std::copy_n(address16, 8, v6.begin());
    ::inet_ntop(AF_INET6, v6.data(), text, sizeof text);
    return std::string(text) + "/64";
}

}  // namespace waldr
