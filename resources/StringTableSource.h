// Reader of the string table's source file, shared by the build step that
// embeds the table in the program and by the tests that check the source.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace resources {

struct StringSourceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct StringEntry {
    int id;
    std::string text;  // UTF-8, escapes resolved
};

// Lines are `NUMBER<TAB>"TEXT"`; blank lines and lines starting with '#' are
// skipped. Throws StringSourceError naming the line on a malformed line and on
// a number given twice. The result is sorted by number.
std::vector<StringEntry> ParseStringSource(std::string_view source);

}  // namespace resources
