#include "driver/shared/HistoryRecords.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace waldr {

namespace {

template <typename T>
void Put(std::vector<std::uint8_t>& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(std::uint8_t(std::uint64_t(value) >> (8 * i)));
}

template <typename T>
T Get(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t(p[i]) << (8 * i);
    return static_cast<T>(v);
}

void PutRow(std::vector<std::uint8_t>& out, const HistoryRow& r) {
    Put(out, r.bucket);
    Put(out, r.span);
    Put(out, r.uid);
    Put(out, r.sent);
    Put(out, r.received);
    Put(out, r.made);
    Put(out, r.accepted);
    Put(out, r.detail);
    Put(out, r.count);
    const std::size_t length = std::min(r.text.size(), kMaxHistoryText);
    Put(out, std::uint16_t(length));
    out.insert(out.end(), r.text.begin(), r.text.begin() + static_cast<std::ptrdiff_t>(length));
}

}  // namespace

std::vector<std::uint8_t> EncodeHistoryQuery(const HistoryQuery& q) {
    std::vector<std::uint8_t> out;
    Put(out, static_cast<std::uint32_t>(q.what));
    Put(out, q.by);
    Put(out, q.since);
    Put(out, q.until);
    Put(out, q.offset);
    Put(out, q.maxRows);
    Put(out, std::uint16_t(q.program.size()));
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
    const auto what = Get<std::uint32_t>(p);
    q.by = Get<std::uint32_t>(p + 4);
    q.since = Get<std::int64_t>(p + 8);
    q.until = Get<std::int64_t>(p + 16);
    q.offset = Get<std::uint32_t>(p + 24);
    q.maxRows = Get<std::uint32_t>(p + 28);
    const std::size_t length = Get<std::uint16_t>(p + 32);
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
    if (!error.empty()) return std::nullopt;
    q.what = static_cast<HistoryWhat>(what);
    q.program.assign(reinterpret_cast<const char*>(p + kHistoryQueryHeaderSize), length);
    if (q.program.find('\0') != std::string::npos) {
        error = "the program's path holds a NUL";
        return std::nullopt;
    }
    return q;
}

std::size_t EncodeHistoryAnswer(const HistoryAnswer& answer, std::uint8_t* out, std::size_t capacity) {
    if (capacity < kHistoryAnswerHeaderSize) return 0;
    std::vector<std::uint8_t> bytes(kHistoryAnswerHeaderSize);
    std::uint32_t rows = 0;
    bool more = answer.more;
    for (const HistoryRow& r : answer.rows) {
        const std::size_t before = bytes.size();
        PutRow(bytes, r);
        if (bytes.size() > capacity) {
            bytes.resize(before);
            more = true;
            break;
        }
        ++rows;
    }
    std::vector<std::uint8_t> header;
    Put(header, rows);
    Put(header, std::uint32_t(more ? 1 : 0));
    std::copy(header.begin(), header.end(), bytes.begin());
    std::memcpy(out, bytes.data(), bytes.size());
    return bytes.size();
}

std::optional<HistoryAnswer> DecodeHistoryAnswer(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHistoryAnswerHeaderSize) return std::nullopt;
    HistoryAnswer answer;
    const auto rows = Get<std::uint32_t>(bytes.data());
    answer.more = Get<std::uint32_t>(bytes.data() + 4) != 0;
    std::size_t at = kHistoryAnswerHeaderSize;
    for (std::uint32_t i = 0; i < rows; ++i) {
        if (bytes.size() - at < kHistoryRowHeaderSize) return std::nullopt;
        const std::uint8_t* p = bytes.data() + at;
        HistoryRow r;
        r.bucket = Get<std::int64_t>(p);
        r.span = Get<std::uint32_t>(p + 8);
        r.uid = Get<std::uint32_t>(p + 12);
        r.sent = Get<std::uint64_t>(p + 16);
        r.received = Get<std::uint64_t>(p + 24);
        r.made = Get<std::uint32_t>(p + 32);
        r.accepted = Get<std::uint32_t>(p + 36);
        r.detail = Get<std::uint32_t>(p + 40);
        r.count = Get<std::uint64_t>(p + 44);
        const std::size_t length = Get<std::uint16_t>(p + 52);
        at += kHistoryRowHeaderSize;
        if (bytes.size() - at < length) return std::nullopt;
        r.text.assign(reinterpret_cast<const char*>(bytes.data() + at), length);
        at += length;
        answer.rows.push_back(std::move(r));
    }
    if (at != bytes.size()) return std::nullopt;
    return answer;
}

std::string RemoteNetworkOf(const std::uint8_t* address16) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    char text[INET6_ADDRSTRLEN] = {};
    if (std::memcmp(address16, kMapped, sizeof kMapped) == 0) {
        std::array<std::uint8_t, 4> v4{address16[12], address16[13], address16[14], 0};
        ::inet_ntop(AF_INET, v4.data(), text, sizeof text);
        return std::string(text) + "/24";
    }
    std::array<std::uint8_t, 16> v6{};
    std::copy_n(address16, 8, v6.begin());
    ::inet_ntop(AF_INET6, v6.data(), text, sizeof text);
    return std::string(text) + "/64";
}

}  // namespace waldr
