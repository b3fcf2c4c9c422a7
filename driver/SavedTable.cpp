#include "driver/SavedTable.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "driver/shared/AppTable.h"
#include "driver/shared/DriverRecords.h"
#include "platform/AtomicFile.h"
#include "platform/ByteOrder.h"

namespace waldr {
namespace {

// Marker, count, CRC-32 of the body; then the body.
using Marker = char[8];
constexpr Marker kFilterMarker = {'W', 'A', 'L', 'D', 'R', 'T', 'B', '1'};
// The count of an application table is its byte size: its records vary in length.
constexpr Marker kAppTableMarker = {'W', 'A', 'L', 'D', 'R', 'A', 'T', '1'};
constexpr std::size_t kHeaderSize = sizeof(Marker) + 4 + 4;

std::uint32_t Checksum(const std::uint8_t* data, std::size_t size) {
    return std::uint32_t(::crc32(::crc32(0L, Z_NULL, 0), data, uInt(size)));
}

void SaveKept(const std::filesystem::path& file, const Marker& marker, std::uint32_t count, const std::uint8_t* body,
              std::size_t size) {
    std::string bytes(kHeaderSize, '\0');
    std::memcpy(bytes.data(), marker, sizeof marker);
    LeU32 n, sum;
    n.set(count);
    sum.set(Checksum(body, size));
    std::memcpy(bytes.data() + sizeof marker, n.bytes, 4);
    std::memcpy(bytes.data() + sizeof marker + 4, sum.bytes, 4);
    bytes.append(reinterpret_cast<const char*>(body), size);
    platform::WriteFileAtomically(file, bytes);
}

// The body, when the file has the marker, a count whose size `bodySize`
// gives (nullopt: past the bound) and the body's checksum.
template <class BodySize>
bool ReadKept(const std::filesystem::path& file, const Marker& marker, std::size_t largest, const BodySize& bodySize,
              const char* what, std::vector<std::uint8_t>& body, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot read " + file.string();
        return false;
    }
    std::vector<std::uint8_t> bytes(kHeaderSize + largest + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    bytes.resize(std::size_t(in.gcount()));
    LeU32 count, sum;
    if (bytes.size() >= kHeaderSize) {
        std::memcpy(count.bytes, bytes.data() + sizeof marker, 4);
        std::memcpy(sum.bytes, bytes.data() + sizeof marker + 4, 4);
    }
    const std::size_t size = bytes.size() - std::min(bytes.size(), kHeaderSize);
    const std::optional<std::size_t> expected = bodySize(count.get());
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), marker, sizeof marker) != 0)
        error = std::string("not a kept ") + what;
    else if (!expected || size != *expected)
        error = "the record count does not match the file's size";
    else if (Checksum(bytes.data() + kHeaderSize, size) != sum.get())
        error = "the checksum does not match";
    else {
        body.assign(bytes.begin() + kHeaderSize, bytes.end());
        return true;
    }
    error = file.string() + ": " + error;
    return false;
}

}  // namespace

void SaveTable(const std::filesystem::path& file, const std::uint8_t* records, std::size_t size) {
    SaveKept(file, kFilterMarker, std::uint32_t(size / kFilterRecordSize), records, size);
}

bool ReadSavedTable(const std::filesystem::path& file, std::vector<std::uint8_t>& records, std::string& error) {
    const auto bodySize = [](std::uint32_t count) -> std::optional<std::size_t> {
        if (count > kMaxFilterRecords) return std::nullopt;
        return count * kFilterRecordSize;
    };
    return ReadKept(file, kFilterMarker, kMaxFilterRecords * kFilterRecordSize, bodySize, "filter table", records,
                    error);
}

void SaveAppTable(const std::filesystem::path& file, const std::uint8_t* bytes, std::size_t size) {
    SaveKept(file, kAppTableMarker, std::uint32_t(size), bytes, size);
}

bool ReadSavedAppTable(const std::filesystem::path& file, std::vector<std::uint8_t>& bytes, std::string& error) {
    const auto bodySize = [](std::uint32_t size) -> std::optional<std::size_t> {
        if (size > AppTable::kMaxEncodedSize) return std::nullopt;
        return size;
    };
    return ReadKept(file, kAppTableMarker, AppTable::kMaxEncodedSize, bodySize, "application table", bytes, error);
}

}  // namespace waldr
