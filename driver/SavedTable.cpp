/*
 * Keeps the filter table on disk and reads it back, refusing a file that fails one of its checks.
 * SaveTable puts a 16-byte header (8 for the marker, 4 each for count and sum) before the records
 * and hands the whole image to WriteFileAtomically. ReadSavedTable checks the same layout and
 * touches the caller's vector only once the last check has passed. Both use Checksum over the
 * records alone, so a change to the layout has to be made on both sides.
 */
#include "driver/SavedTable.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "driver/shared/DriverRecords.h"
#include "platform/AtomicFile.h"
#include "platform/ByteOrder.h"

namespace waldr {
namespace {

// Marker, record count, CRC-32 of the records; then the records.
constexpr char kMarker[8] = {'W', 'A', 'L', 'D', 'R', 'T', 'B', '1'};
constexpr std::size_t kHeaderSize = sizeof kMarker + 4 + 4;

std::uint32_t Checksum(const std::uint8_t* data, std::size_t size) {
    return std::uint32_t(::crc32(::crc32(0L, Z_NULL, 0), data, uInt(size)));
}

}  // namespace

void SaveTable(const std::filesystem::path& file, const std::uint8_t* records, std::size_t size) {
    std::string bytes(kHeaderSize, '\0');
    std::memcpy(bytes.data(), kMarker, sizeof kMarker);
    LeU32 count, sum;
    // The size must be a multiple of kFilterRecordSize: the division drops a remainder, yet its
    // bytes are still appended, and ReadSavedTable would refuse the file for its size.
    count.set(std::uint32_t(size / kFilterRecordSize));
    sum.set(Checksum(records, size));
    std::memcpy(bytes.data() + sizeof kMarker, count.bytes, 4);
    std::memcpy(bytes.data() + sizeof kMarker + 4, sum.bytes, 4);
    bytes.append(reinterpret_cast<const char*>(records), size);
    platform::WriteFileAtomically(file, bytes);
}

bool ReadSavedTable(const std::filesystem::path& file, std::vector<std::uint8_t>& records, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot read " + file.string();
        return false;
    }
    // Never more than a full table and its header.
    constexpr std::size_t kLargest = kHeaderSize + kMaxFilterRecords * kFilterRecordSize;
    // The one extra byte makes an overlong file show: it is read as kLargest + 1 bytes, a size no
    // permitted count matches.
    std::vector<std::uint8_t> bytes(kLargest + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    bytes.resize(std::size_t(in.gcount()));
    LeU32 count, sum;
    if (bytes.size() >= kHeaderSize) {
        std::memcpy(count.bytes, bytes.data() + sizeof kMarker, 4);
        std::memcpy(sum.bytes, bytes.data() + sizeof kMarker + 4, 4);
    }
    const std::size_t size = bytes.size() - std::min(bytes.size(), kHeaderSize);
    // The length is tested first, so the marker, count and sum are looked at only when a full
    // header was read.
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMarker, sizeof kMarker) != 0)
        error = "not a kept filter table";
    else if (count.get() > kMaxFilterRecords || size != count.get() * kFilterRecordSize)
        error = "the record count does not match the file's size";
    else if (Checksum(bytes.data() + kHeaderSize, size) != sum.get())
        error = "the checksum does not match";
    else {
        records.assign(bytes.begin() + kHeaderSize, bytes.end());
        return true;
    }
    error = file.string() + ": " + error;
    return false;
}

}  // namespace waldr
