/*
 * Holds an INI text as a list of sections, each a list of key and value entries, both in the order
 * they were met or added. Parse builds the lists and skips lines it cannot use instead of failing,
 * and Text writes them out again without the comments. The typed readers and writers all go
 * through Find and WriteString, so names compare the same way everywhere, without regard to ASCII
 * case.
 */
#include "store/IniFile.h"

#include <charconv>
#include <stdexcept>

namespace store {
namespace {

// Folds just A to Z, so comparisons do not depend on the locale.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view TrimBlanks(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

IniFile IniFile::Parse(std::string_view text) {
    // Text deciphered from whole blocks can end in padding zeros, which would otherwise become
    // part of the last line.
    if (const auto zero = text.find('\0'); zero != std::string_view::npos) text = text.substr(0, zero);
    IniFile ini;
    Section* current = nullptr;
    while (!text.empty()) {
        // Either character ends a line, so a CRLF pair yields an extra empty line, which is
        // skipped below.
        const std::size_t end = text.find_first_of("\r\n");
        std::string_view line = TrimBlanks(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            if (close == std::string_view::npos) continue;
            const std::string_view name = TrimBlanks(line.substr(1, close - 1));
            // A header that repeats an earlier name, even in other case, continues that section,
            // so its entries are merged.
            current = ini.FindSection(name);
            if (current == nullptr) {
                ini.sections_.push_back(Section{std::string(name), {}});
                // Taken again after push_back, which may move the sections and leave older
                // pointers dangling.
                current = &ini.sections_.back();
            }
            continue;
        }
        const std::size_t eq = line.find('=');
        // Entries before the first section header have nowhere to go and are dropped.
        if (current == nullptr || eq == std::string_view::npos) continue;
        // The first equals sign divides the line, so a=b=c gives key a and value b=c.
        const std::string_view key = TrimBlanks(line.substr(0, eq));
        if (key.empty()) continue;
        // A repeated key is kept as a further entry; Find returns the first one, while
        // SectionEntries returns them all.
        current->entries.push_back(Entry{std::string(key), std::string(TrimBlanks(line.substr(eq + 1)))});
    }
    return ini;
}

IniFile::Section* IniFile::FindSection(std::string_view name) {
    for (auto& s : sections_)
        if (EqualsIgnoringCase(s.name, name)) return &s;
    return nullptr;
}

const IniFile::Section* IniFile::FindSection(std::string_view name) const {
    for (const auto& s : sections_)
        if (EqualsIgnoringCase(s.name, name)) return &s;
    return nullptr;
}

// The pointer leads into this object's own entries, so it must not be kept across a later write or
// erase.
const std::string* IniFile::Find(std::string_view section, std::string_view key) const {
    const Section* s = FindSection(section);
    if (s == nullptr) return nullptr;
    for (const auto& e : s->entries)
        if (EqualsIgnoringCase(e.key, key)) return &e.value;
    return nullptr;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const {
    const std::string* value = Find(section, key);
    return value != nullptr ? *value : std::string(defaultValue);
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int defaultValue) const {
    const std::string* value = Find(section, key);
    if (value == nullptr) return defaultValue;
    std::string_view digits = *value;
    // from_chars accepts a minus sign but no plus sign, so +5 is stripped to 5 first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int result = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
    // The whole value must be a number that fits an int: 5x, an empty value and 99999999999 all
    // give the default.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return defaultValue;
    return result;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
    // Any number but 0 is true. A word such as "true" is no number, so it gives the default.
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

std::vector<IniFile::Entry> IniFile::SectionEntries(std::string_view section) const {
    const Section* s = FindSection(section);
    return s != nullptr ? s->entries : std::vector<Entry>{};
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    // A line break would let a value forge further entries when the text is read back.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw std::invalid_argument("the value of " + std::string(key) + " holds a line break or a zero byte");
    // The first entry with this key is overwritten where it stands and keeps its spelling; a new
    // key goes to the end of its section, and a missing section is added last.
    Section* s = FindSection(section);
    if (s == nullptr) {
        sections_.push_back(Section{std::string(section), {}});
        s = &sections_.back();
    }
    for (auto& e : s->entries) {
        if (EqualsIgnoringCase(e.key, key)) {
            e.value = std::string(value);
            return;
        }
    }
    s->entries.push_back(Entry{std::string(key), std::string(value)});
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
    WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

void IniFile::EraseSection(std::string_view section) {
    // Removes every section of that name, and does nothing when there is none.
    std::erase_if(sections_, [&](const Section& s) { return EqualsIgnoringCase(s.name, section); });
}

std::string IniFile::Text() const {
    std::string text;
    for (const auto& s : sections_) {
        text += "[" + s.name + "]\r\n";
        for (const auto& e : s.entries) text += e.key + "=" + e.value + "\r\n";
        // The blank line only separates sections for a reader; Parse skips it.
        text += "\r\n";
    }
    return text;
}

}  // namespace store
