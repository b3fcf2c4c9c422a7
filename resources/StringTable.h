// The program's texts, loaded by number, and the printf-style filling of the
// placeholders they carry.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

// The text of string `id` in UTF-8, or an empty text for a number the table
// does not have.
std::string LoadStr(int id);

// One value for a placeholder: text or an integer.
class FormatArg {
public:
    FormatArg(std::string_view text) : value_(std::string(text)) {}
    FormatArg(const std::string& text) : value_(text) {}
    FormatArg(const char* text) : value_(std::string(text ? text : "")) {}
    template <typename Int, typename = std::enable_if_t<std::is_integral_v<Int>>>
    FormatArg(Int number) : value_(static_cast<std::int64_t>(number)) {}

    const std::variant<std::string, std::int64_t>& value() const { return value_; }

private:
    std::variant<std::string, std::int64_t> value_;
};

// Fills the placeholders of `format` in order: %s, %d, %u, %x, %X with an
// optional '-' flag, width and precision (minimum digits of a number), and %%
// for a percent sign. A text given for a number placeholder is inserted as it
// is and a number for %s in decimal, so a mismatch never reads a wrong
// argument; placeholders beyond the arguments become empty.
std::string FormatStr(std::string_view format, std::initializer_list<FormatArg> args);

// FormatStr on the text of string `id`.
std::string LoadFmtStr(int id, std::initializer_list<FormatArg> args);
