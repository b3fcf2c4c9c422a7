// INI text held in memory: sections of key=value lines, names matched ignoring
// ASCII letter case. Works on the file's bytes (GBK); reading never fails, lines
// that are not a section header or an entry are kept out of the model.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

class IniFile {
public:
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };

    IniFile() = default;
    // The text ends at its first zero byte; lines end in CR LF, LF or CR.
    static IniFile Parse(std::string_view text);

    // The first entry of the key in the first section of that name.
    const std::string* Find(std::string_view section, std::string_view key) const;
    std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const;
    // Decimal with an optional sign; anything else, or out of range, gives the default.
    int ReadInteger(std::string_view section, std::string_view key, int defaultValue) const;
    bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;
    // The entries of every section of that name, in file order.
    std::vector<Entry> SectionEntries(std::string_view section) const;

    // Throws std::invalid_argument for a value holding CR, LF or a zero byte.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int value);
    void WriteBool(std::string_view section, std::string_view key, bool value);
    void EraseSection(std::string_view section);

    // Each section: "[name]", one "key=value" line per entry, then an empty
    // line; every line ends in CR LF.
    std::string Text() const;

    const std::vector<Section>& Sections() const { return sections_; }

private:
    Section* FindSection(std::string_view name);
    const Section* FindSection(std::string_view name) const;

    std::vector<Section> sections_;
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace store
