// The texts compiled into the program, sorted by number (generated source).
#pragma once

#include <cstddef>
#include <string_view>

namespace resources {

struct EmbeddedString {
    int id;
    std::string_view text;
};

extern const EmbeddedString kEmbeddedStrings[];
extern const std::size_t kEmbeddedStringCount;

}  // namespace resources
