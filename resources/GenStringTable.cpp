// Build step: turns the string table's source file into a C++ source that
// embeds every text, so the program carries its texts without a data file.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "resources/StringTableSource.h"

namespace {

// Every byte outside printable ASCII becomes a three-digit octal escape, which
// never runs into the character after it the way a hex escape can.
std::string CLiteral(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '?') {
            out += '\\';
            out += char(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: gen_string_table SOURCE OUTPUT.cpp\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << argv[1] << ": cannot be read\n";
        return 1;
    }
    std::stringstream source;
    source << in.rdbuf();
    try {
        const auto entries = resources::ParseStringSource(source.str());
        std::ostringstream cpp;
        cpp << "// Generated from " << argv[1] << " at build time.\n"
            << "#include \"resources/EmbeddedStrings.h\"\n\n"
            << "namespace resources {\n\n"
            << "const EmbeddedString kEmbeddedStrings[] = {\n";
        for (const auto& e : entries)
            cpp << "    {" << e.id << ", std::string_view(" << CLiteral(e.text) << ", " << e.text.size() << ")},\n";
        cpp << "};\n\nconst std::size_t kEmbeddedStringCount = " << entries.size()
            << ";\n\n}  // namespace resources\n";
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out << cpp.str();
        if (!out.flush()) {
            std::cerr << argv[2] << ": cannot be written\n";
            return 1;
        }
    } catch (const resources::StringSourceError& e) {
        std::cerr << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
