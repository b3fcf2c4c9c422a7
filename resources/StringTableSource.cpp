/*
 * Turns the string table's source into entries with distinct positive numbers in ascending order.
 * ParseStringSource cuts the source into lines, counts them for error messages and hands each line
 * that is neither blank nor a comment to ParseLine, which checks the number and passes the quoted
 * part to Unescape. The first bad line ends the work with an exception, so a caller gets the whole
 * table or nothing.
 */
#include "resources/StringTableSource.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace resources {

namespace {

[[noreturn]] void Fail(int line, const std::string& what) {
    throw StringSourceError("line " + std::to_string(line) + ": " + what);
}

std::string Unescape(std::string_view quoted, int line) {
    std::string text;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        char c = quoted[i];
        if (c == '"') Fail(line, "unescaped quote inside the text");
        if (c != '\\') {
            text += c;
            continue;
        }
        if (++i == quoted.size()) Fail(line, "text ends with a lone backslash");
        switch (quoted[i]) {
            case 'r': text += '\r'; break;
            case 'n': text += '\n'; break;
            case 't': text += '\t'; break;
            case '"': text += '"'; break;
            case '\\': text += '\\'; break;
            default: Fail(line, std::string("unknown escape \\") + quoted[i]);
        }
    }
    return text;
}

StringEntry ParseLine(std::string_view s, int line) {
    const auto tab = s.find('\t');
    if (tab == std::string_view::npos) Fail(line, "expected NUMBER<TAB>\"TEXT\"");
    StringEntry entry{};
    const auto number = s.substr(0, tab);
    // from_chars takes no leading blank or plus sign, and comparing `end` with the end of the
    // field rejects a number with a tail, such as 12x.
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), entry.id);
    if (ec != std::errc() || end != number.data() + number.size() || entry.id <= 0)
        Fail(line, "bad string number '" + std::string(number) + "'");
    const auto quoted = s.substr(tab + 1);
    // The length test is needed because a lone quote would be both front and back.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
        Fail(line, "the text must stand in double quotes");
    entry.text = Unescape(quoted.substr(1, quoted.size() - 2), line);
    return entry;
}

}  // namespace

std::vector<StringEntry> ParseStringSource(std::string_view source) {
    std::map<int, int> seenOnLine;
    std::vector<StringEntry> entries;
    int line = 0;
    while (!source.empty()) {
        ++line;
        const auto eol = source.find('\n');
        std::string_view s = source.substr(0, eol);
        source.remove_prefix(eol == std::string_view::npos ? source.size() : eol + 1);
        if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
        if (s.empty() || s.front() == '#') continue;
        StringEntry entry = ParseLine(s, line);
        const auto [it, fresh] = seenOnLine.emplace(entry.id, line);
        if (!fresh)
            Fail(line,
                 "string " + std::to_string(entry.id) + " is already defined on line " + std::to_string(it->second));
        entries.push_back(std::move(entry));
    }
    // Numbers are distinct by now, so an unstable sort has just one possible outcome.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return entries;
}

}  // namespace resources
