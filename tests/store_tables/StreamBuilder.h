// Builds table streams byte by byte for the reader tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_store {

// Each call appends to the same string and returns the builder, so calls chain in stream order.
// Nothing checks that order or the counts, which lets tests build broken streams too.
class StreamBuilder {
public:
    StreamBuilder& Ver() {
        bytes_ += "Ver";
        bytes_ += std::string("\x33\x33\x33\x33\x33\x33\xFB\x3F", 8);
        return *this;
    }
    // Writes the low bytes first; -1 with width 2 gives FF FF. The width may be at most 8.
    StreamBuilder& Int(std::int64_t v, int width) {
        for (int i = 0; i < width; ++i)
            bytes_.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
        return *this;
    }
    StreamBuilder& Count(std::int32_t n) { return Int(n, 4); }
    StreamBuilder& Desc(std::int32_t dataSize, std::int16_t type, std::string_view name) {
        // The stored name length includes the closing zero byte, so "abc" is written as 4.
        Int(dataSize, 4).Int(type, 2).Int(static_cast<std::int64_t>(name.size() + 1), 2);
        bytes_ += name;
        bytes_.push_back('\0');
        return *this;
    }
    // A string value: length + 1, the bytes, a zero byte.
    StreamBuilder& Str(std::string_view gbk) {
        Int(static_cast<std::int64_t>(gbk.size() + 1), 4);
        bytes_ += gbk;
        bytes_.push_back('\0');
        return *this;
    }
    // Unlike Str, the length is exact and no zero byte follows.
    StreamBuilder& Memo(std::string_view gbk) {
        Int(static_cast<std::int64_t>(gbk.size()), 4);
        bytes_ += gbk;
        return *this;
    }
    // A fixed-size value with its presence byte.
    StreamBuilder& Fixed(std::int64_t v, int width, bool present = true) {
        bytes_.push_back(present ? 1 : 0);
        // An absent value still takes its full width, filled with zeros.
        return Int(present ? v : 0, width);
    }
    StreamBuilder& Raw(std::string_view b) {
        bytes_ += b;
        return *this;
    }
    const std::string& Bytes() const { return bytes_; }

private:
    std::string bytes_;
};

}  // namespace testing_store
