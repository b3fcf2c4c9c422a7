// The filter table the daemon keeps in its state folder, so that a restart
// (boot, before anyone logs in) filters with the rules last given to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace waldr {

// Replaces the kept table with `size` bytes of records in one step; throws
// std::system_error when the file cannot be written (the old one then stays).
void SaveTable(const std::filesystem::path& file, const std::uint8_t* records, std::size_t size);

// The kept records. False with `error` when there is no file or it is damaged
// (wrong marker, a count over the table's bound, cut off, or a checksum that
// does not match): such a file is never applied, not even in part.
bool ReadSavedTable(const std::filesystem::path& file, std::vector<std::uint8_t>& records, std::string& error);

// The application table's bytes, kept and read the same way (its own marker;
// the count is its byte size). Whether the bytes decode is the caller's test.
void SaveAppTable(const std::filesystem::path& file, const std::uint8_t* bytes, std::size_t size);
bool ReadSavedAppTable(const std::filesystem::path& file, std::vector<std::uint8_t>& bytes, std::string& error);

}  // namespace waldr
