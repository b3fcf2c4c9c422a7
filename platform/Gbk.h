// Conversion between the program's UTF-8 text and the GBK bytes its files hold.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

struct EncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws EncodingError on text that has no GBK form (or is not valid UTF-8).
std::string Utf8ToGbk(std::string_view utf8);
// Throws EncodingError on bytes that are not valid GBK.
std::string GbkToUtf8(std::string_view gbk);
// The longest prefix of `gbk` of at most `maxBytes` bytes that ends on a
// character boundary (a double-byte character is never split).
std::string_view GbkPrefix(std::string_view gbk, std::size_t maxBytes);

}  // namespace platform
