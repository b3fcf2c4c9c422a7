/*
 * Turns a table into a self-checking byte string and back. Both kinds of table share one pair of
 * helpers: Kept writes header and body, and Parse takes them apart again, using a marker and a
 * size rule supplied by the public functions. The size rule turns the stored count into the
 * expected body length, counting records for the filter table and bytes for the application table.
 * No state is held, and a failed parse leaves the output vector as it was.
 */
#include "driver/SavedTable.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "driver/shared/AppTable.h"
#include "driver/shared/DriverRecords.h"
#include "platform/ByteOrder.h"

namespace waldr {
namespace {

// Marker, count, CRC-32 of the body; then the body.
using Marker = char[8];
constexpr Marker kFilterMarker = {'W', 'A', 'L', 'D', 'R', 'T', 'B', '1'};
// The count of an application table is its byte size: its records vary in length.
constexpr Marker kAppTableMarker = {'W', 'A', 'L', 'D', 'R', 'A', 'T', '1'};
// 8 + 4 + 4 = 16 bytes: the count sits at offset 8, the checksum at 12, and the body starts at 16.
// Kept and Parse both rely on these offsets.
constexpr std::size_t kHeaderSize = sizeof(Marker) + 4 + 4;

std::uint32_t Checksum(const std::uint8_t* data, std::size_t size) {
    return std::uint32_t(::crc32(::crc32(0L, Z_NULL, 0), data, uInt(size)));
}

std::string Kept(const Marker& marker, std::uint32_t count, const std::uint8_t* body, std::size_t size) {
    std::string bytes(kHeaderSize, '\0');
    std::memcpy(bytes.data(), marker, sizeof marker);
    LeU32 n, sum;
    n.set(count);
    sum.set(Checksum(body, size));
    std::memcpy(bytes.data() + sizeof marker, n.bytes, 4);
    std::memcpy(bytes.data() + sizeof marker + 4, sum.bytes, 4);
    bytes.append(reinterpret_cast<const char*>(body), size);
    return bytes;
}

// The body, when the bytes have the marker, a count whose size `bodySize`
// gives (nullopt: past the bound) and the body's checksum.
template <class BodySize>
bool Parse(std::string_view bytes, const Marker& marker, const BodySize& bodySize, const char* what,
           std::vector<std::uint8_t>& body, std::string& error) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    LeU32 count, sum;
    if (bytes.size() >= kHeaderSize) {
        std::memcpy(count.bytes, data + sizeof marker, 4);
        std::memcpy(sum.bytes, data + sizeof marker + 4, 4);
    }
    // Taking the smaller of the two keeps the unsigned subtraction from wrapping: 10 bytes give 0,
    // 40 bytes give 24.
    const std::size_t size = bytes.size() - std::min(bytes.size(), kHeaderSize);
    const std::optional<std::size_t> expected = bodySize(count.get());
    // The order of the tests matters: the length comes first so that memcmp has 8 bytes to read,
    // and the checksum last, over a body whose size the bound has already accepted.
    if (bytes.size() < kHeaderSize || std::memcmp(data, marker, sizeof marker) != 0)
        error = std::string("not a kept ") + what;
    else if (!expected || size != *expected)
        error = "the record count does not match the file's size";
    else if (Checksum(data + kHeaderSize, size) != sum.get())
        error = "the checksum does not match";
    else {
        body.assign(data + kHeaderSize, data + bytes.size());
        return true;
    }
    return false;
}

}  // namespace

std::string KeptFilterTable(const std::uint8_t* records, std::size_t size) {
    // `size` must be a whole number of records: the division rounds down, and Parse then rejects a
    // body longer than its count says.
    return Kept(kFilterMarker, std::uint32_t(size / kFilterRecordSize), records, size);
}

bool ParseKeptFilterTable(std::string_view bytes, std::vector<std::uint8_t>& records, std::string& error) {
    const auto bodySize = [](std::uint32_t count) -> std::optional<std::size_t> {
        // Tested before the multiplication, so the product stays within the table's largest size.
        if (count > kMaxFilterRecords) return std::nullopt;
        return count * kFilterRecordSize;
    };
    return Parse(bytes, kFilterMarker, bodySize, "filter table", records, error);
}

std::string KeptAppTable(const std::uint8_t* bytes, std::size_t size) {
    return Kept(kAppTableMarker, std::uint32_t(size), bytes, size);
}

bool ParseKeptAppTable(std::string_view kept, std::vector<std::uint8_t>& bytes, std::string& error) {
    const auto bodySize = [](std::uint32_t size) -> std::optional<std::size_t> {
        if (size > AppTable::kMaxEncodedSize) return std::nullopt;
        return size;
    };
    return Parse(kept, kAppTableMarker, bodySize, "application table", bytes, error);
}

std::size_t LargestKeptTable() {
    return kHeaderSize + std::max(kMaxFilterRecords * kFilterRecordSize, AppTable::kMaxEncodedSize);
}

}  // namespace waldr
