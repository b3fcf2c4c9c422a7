/*
 * Loads a tab-separated GBK table into a map from lower-case key to UTF-8 name, which FindName
 * then searches. Load splits the bytes into lines, finds the two needed columns by their header
 * names, and reads the rows by those positions. Both storing and searching pass the key through
 * Lower, which is what makes lookups ignore ASCII letter case.
 */
#include "log/ProtocolTableFile.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "platform/Gbk.h"

namespace {

// Bytes from 0x80 up are passed through unchanged.
std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c < 0x80 ? char(std::tolower(c)) : char(c); });
    return out;
}

// Empty fields are kept so that positions still match the header: "a", two tabs and "b" give three
// parts, the middle one empty.
std::vector<std::string> Split(std::string_view line, char separator) {
    std::vector<std::string> parts;
    for (;;) {
        const auto at = line.find(separator);
        parts.emplace_back(line.substr(0, at));
        if (at == std::string_view::npos) return parts;
        line.remove_prefix(at + 1);
    }
}

std::vector<std::string> Lines(std::string_view text) {
    // Text from the first NUL byte on is ignored; without one, find returns npos and everything is
    // kept.
    text = text.substr(0, text.find('\0'));
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.push_back(std::move(line));
            line.clear();
            // CR LF counts as one break. Blank lines are still stored, which keeps the line
            // numbers in Load's errors right.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line += text[i];
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

}  // namespace

void TProtocolTableFile::Load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path.string() + ": cannot be read");
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto lines = Lines(bytes);
    if (lines.empty()) throw std::runtime_error(path.string() + ": the file is empty");
    const auto header = Split(lines[0], '\t');
    // header.size() is no valid index, so it marks a column as not found.
    std::size_t keyColumn = header.size(), nameColumn = header.size();
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (Lower(header[i]) == "cprotocol") keyColumn = i;
        if (Lower(header[i]) == "cname") nameColumn = i;
    }
    if (keyColumn == header.size() || nameColumn == header.size())
        throw std::runtime_error(path.string() + ": the first line does not name cProtocol and cName");
    // Cleared only after the header is accepted, so an unreadable file or a bad header leaves the
    // earlier names in place.
    names_.clear();
    for (std::size_t n = 1; n < lines.size(); ++n) {
        const auto values = Split(lines[n], '\t');
        if (keyColumn >= values.size() || values[keyColumn].empty()) continue;
        // A row too short to have a name is stored with an empty one, so FindName returns an empty
        // string for it, not nullopt.
        const std::string name = nameColumn < values.size() ? values[nameColumn] : std::string();
        try {
            // emplace keeps the first entry when a key repeats.
            names_.emplace(Lower(values[keyColumn]), platform::GbkToUtf8(name));
        } catch (const platform::EncodingError&) {
            throw std::runtime_error(path.string() + ": line " + std::to_string(n + 1) + " is not GBK text");
        }
    }
}

std::optional<std::string> TProtocolTableFile::FindName(std::string_view key) const {
    const auto it = names_.find(Lower(key));
    if (it == names_.end()) return std::nullopt;
    return it->second;
}
