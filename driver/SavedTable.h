// The tables the daemon keeps in its state folder, so that a restart (boot,
// before anyone logs in) filters and judges programs with the rules last
// given to it: their byte form, checked whole before anything is applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace waldr {

// Marker, record count, CRC-32 of the records; then the records.
std::string KeptFilterTable(const std::uint8_t* records, std::size_t size);
// The kept records. False with `error` when the bytes are damaged (wrong
// marker, a count over the table's bound, cut off, or a checksum that does
// not match): such a table is never applied, not even in part.
bool ParseKeptFilterTable(std::string_view bytes, std::vector<std::uint8_t>& records, std::string& error);

// The application table's bytes, kept the same way (its own marker; the
// count is its byte size). Whether the bytes decode is the caller's test.
std::string KeptAppTable(const std::uint8_t* bytes, std::size_t size);
bool ParseKeptAppTable(std::string_view kept, std::vector<std::uint8_t>& bytes, std::string& error);

// The largest kept file of either kind: a longer one is damaged.
std::size_t LargestKeptTable();

}  // namespace waldr
