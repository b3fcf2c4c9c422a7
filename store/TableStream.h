// The table stream: the self-describing byte dump of one in-memory table that
// the rule files hold (after deciphering). Layout, all integers little-endian:
//   "Ver", double 1.7, int32 N, N descriptors {int32 data size, int16 type code,
//   int16 name length + 1, name, 0}, then records of N values until the end:
//   strings int32 length + 1, bytes, 0; memo and other blobs int32 length, bytes;
//   fixed-size values a presence byte and data-size bytes.
// A stream without the leading "Ver" is the older form without presence bytes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/MemData.h"

namespace store {

// Raised for streams that cannot be read; the table keeps what was read before.
struct TableStreamError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kDataIncorrect = "The data is incorrect";

struct TStoredField {
    std::int32_t dataSize = 0;
    std::int16_t typeCode = 0;
    std::string name;
};

// The cipher block of the rule files.
inline constexpr std::size_t kRuleFileBlock = 16;

// Empty for a closed table. Texts are written in GBK.
std::string WriteTableStream(const TdxMemData& table);

// What a rule file holds: the table stream and its end mark, zero bytes up to
// the end of the next cipher block (1 to 16 of them). Without the mark, a file
// cut at a block boundary that happens to follow a record would read as whole.
std::string WriteRuleFileStream(const TdxMemData& table);

// Closes and reopens the table, fills it from the stream (fields matched by
// name, letter case ignored), sorts it and puts the cursor on the first record.
// A record cut off by the end of the stream is dropped. `cutShort`, when given,
// tells whether the stream ends other than a rule file's does: inside the
// descriptors, inside a record, or without the end mark after the last record.
// A stream written before the mark existed lacks it only when its records
// filled the last block exactly; it is then read whole and reported cut.
void ReadTableStream(TdxMemData& table, std::string_view stream, bool* cutShort = nullptr);

// Whether a rule file of `fileSize` enciphered bytes whose stream read with
// `cutShort` is damaged: a file is whole cipher blocks and its stream is whole.
inline bool RuleFileCutShort(std::uint64_t fileSize, bool cutShort) {
    return cutShort || fileSize % kRuleFileBlock != 0;
}

// The descriptors of a stream, in stored order.
std::vector<TStoredField> ReadTableStreamFields(std::string_view stream);

// Adds to a closed table one field per descriptor; descriptors of types this
// program does not keep (anything but string, integers, boolean and memo) raise
// TableStreamError naming the field.
void DefineFieldsFromStream(TdxMemData& table, const std::vector<TStoredField>& stored);

}  // namespace store
