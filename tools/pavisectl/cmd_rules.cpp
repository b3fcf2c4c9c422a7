// pavisectl rules dump FILE / rules load SOURCE FILE: rule files to and from
// UTF-8 tab-separated text. The text has the field names on its first line and
// one record per line; booleans are 1/0, empty values empty, and a backslash,
// tab, carriage return or line feed inside a value is written \\, \t, \r, \n.
#include <filesystem>
#include <iostream>
#include <sstream>

#include "platform/AtomicFile.h"
#include "platform/ProgramFolder.h"
#include "store/CipherKey.h"
#include "store/CipherStreams.h"
#include "store/RC6.h"
#include "store/RuleTables.h"
#include "store/Streams.h"
#include "store/TDM.h"
#include "store/TableStream.h"
#include "tools/pavisectl/Command.h"

namespace {

using store::TdxMemData;

// Carries the messages about bad input; Dump and Load catch it with the other standard exceptions
// and put the file path in front.
struct RulesError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The files keep their command-line order, so for load the source comes first and the target
// second.
struct Options {
    std::vector<std::string> files;
    std::string key;
};

// Starts at from to skip the sub-command, and accepts --key before, between or after the files.
Options ParseOptions(const pavisectl::Args& args, std::size_t from, std::size_t fileCount) {
    Options o;
    bool keyGiven = false;
    for (std::size_t i = from; i < args.size(); ++i) {
        if (args[i] == "--key") {
            if (++i == args.size()) throw pavisectl::UsageError("--key needs a key text");
            o.key = args[i];
            keyGiven = true;
        } else {
            o.files.push_back(args[i]);
        }
    }
    if (o.files.size() != fileCount) throw pavisectl::UsageError("wrong number of files");
    // Whether the option was present decides, not what its text is. With --key given, the program
    // folder's key is not looked up.
    if (!keyGiven) o.key = store::CipherKeyText(platform::ProgramFolder());
    return o;
}

// Reads the whole file into memory with kMaxStoreFileSize as the limit, for rule files and text
// sources alike.
std::string ReadFile(const std::string& path) {
    store::TFileStream file(path, store::TFileStream::Mode::OpenRead);
    return store::ReadAllBytes(file, store::kMaxStoreFileSize);
}

// The backslash has to be escaped too: without that, the path C:\temp would come back from
// Unescape with a tab in it.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

// Reverses Escape. It must run on single values after the split at tabs, since an unescaped tab
// would look like a column break.
std::string Unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // A backslash at the very end has no partner; the null used in its place matches no case
        // and is refused like an unknown escape.
        const char next = ++i < text.size() ? text[i] : '\0';
        switch (next) {
            case '\\': out += '\\'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            default: throw RulesError("unknown escape '\\" + std::string(1, next) + "'");
        }
    }
    return out;
}

// The parts are views into the caller's text, which must outlive them unchanged. Empty parts are
// kept, so columns hold their position: a, tab, tab, b gives three parts, and an empty line gives
// one.
std::vector<std::string_view> Split(std::string_view line, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = line.find(sep);
        parts.push_back(line.substr(0, at));
        if (at == std::string_view::npos) return parts;
        line.remove_prefix(at + 1);
    }
}

// Moves the table's cursor from the first record to the end, and collects the text before writing
// it out in one go.
void PrintTable(TdxMemData& table) {
    std::ostringstream out;
    for (std::size_t i = 0; i < table.FieldCount(); ++i) out << (i ? "\t" : "") << table.Fields(i).FieldName();
    out << "\n";
    for (table.First(); !table.Eof(); table.Next()) {
        for (std::size_t i = 0; i < table.FieldCount(); ++i) {
            const store::TField& f = table.Fields(i);
            out << (i ? "\t" : "");
            // The tab is already written, so a null leaves an empty cell and later columns stay in
            // place. An empty string prints the same way, and the two cannot be told apart in the
            // text.
            if (f.IsNull()) continue;
            if (f.DataType() == store::ftBoolean)
                out << (f.AsBoolean() ? "1" : "0");
            else
                out << Escape(f.AsString());
        }
        out << "\n";
    }
    std::cout << out.str();
}

// Exit status 1: nothing could be read; 2: the file is damaged and what was
// read before the damage is printed.
int Dump(const pavisectl::Args& args) {
    // Parsed outside the try blocks, so a usage error reaches the caller instead of becoming exit
    // status 1.
    const Options o = ParseOptions(args, 1, 1);
    const std::string& path = o.files[0];
    TdxMemData table("dump");
    std::string plain;
    std::uint64_t fileSize = 0;
    try {
        store::TRC6 cipher(o.key);
        const std::string file = ReadFile(path);
        fileSize = file.size();
        if (file.size() < store::rc6::kBlockSize)
            throw RulesError("not a rule file: its " + std::to_string(file.size()) +
                             " bytes are less than one cipher block, no rule table");
        plain = store::DecipherBytes(cipher, file);
        // Only the field definitions are read at first. If they make no sense, nothing is printed;
        // once they are defined, a later failure still leaves a table that can be shown.
        try {
            store::DefineFieldsFromStream(table, store::ReadTableStreamFields(plain));
        } catch (const store::TableStreamError& e) {
            // The cipher has no header: a file of another kind or key only shows here.
            throw RulesError("not a rule file: deciphered, it does not begin with a rule table (" +
                             std::string(e.what()) +
                             "); rules dump reads AppRule.dat, IPRule.dat or DftIPRule.dat as the program or "
                             "rules load wrote them, under the key of the program folder or the one --key gives");
        }
    } catch (const std::exception& e) {
        std::cerr << "pavisectl rules dump: " << path << ": " << e.what() << "\n";
        return 1;
    }
    int status = 0;
    // Records are added to the table as they are read, so those before the damage survive the
    // exception. A file that merely ends early is turned into the same exception, and the warning
    // goes to stderr, apart from the rows.
    try {
        bool cutShort = false;
        store::ReadTableStream(table, plain, &cutShort);
        if (store::RuleFileCutShort(fileSize, cutShort)) throw store::TableStreamError("it is cut short");
    } catch (const std::exception& e) {
        std::cerr << "pavisectl rules dump: " << path << ": the file is damaged (" << e.what() << "); the "
                  << table.RecordCount() << " records read before the damage follow\n";
        status = 2;
    }
    PrintTable(table);
    return status;
}

// The table whose fields the header names: IP rules or application rules.
void DefineTableFor(TdxMemData& table, const std::vector<std::string_view>& header) {
    TdxMemData ip, app;
    store::DefineIPRuleFields(ip);
    store::DefineAppRuleFields(app);
    auto names = [&](const TdxMemData& t) {
        for (std::string_view h : header)
            if (!t.FindField(h)) return false;
        return true;
    };
    // IP rules are tried first, so a header made up solely of names both kinds share is loaded as
    // IP rules.
    if (names(ip)) {
        store::DefineIPRuleFields(table);
        // Set before Load appends any record, and for IP rules alone.
        table.BeforePost = store::SetOrderID;
    } else if (names(app)) {
        store::DefineAppRuleFields(table);
    } else {
        // Reached when neither kind has every column: first look for a name unknown to both, and
        // if there is none the columns must be a mixture.
        for (std::string_view h : header)
            if (!ip.FindField(h) && !app.FindField(h))
                throw RulesError("line 1: '" + std::string(h) +
                                 "' is not a field of the IP rules or the application rules");
        throw RulesError("line 1: the columns mix IP-rule and application-rule fields");
    }
    // Two equal columns would lead to the same field, and the later value would silently replace
    // the earlier one.
    for (std::size_t i = 0; i < header.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (store::SameText(header[i], header[j]))
                throw RulesError("line 1: column '" + std::string(header[i]) + "' appears twice");
}

// Value number c goes to columns[c]. A line may have fewer values than columns, leaving the rest
// unset; extra values are refused before a record is begun.
void LoadRecord(TdxMemData& table, const std::vector<store::TField*>& columns, std::string_view line) {
    const auto values = Split(line, '\t');
    if (values.size() > columns.size())
        throw RulesError(std::to_string(values.size()) + " values for " + std::to_string(columns.size()) + " columns");
    table.Append();
    for (std::size_t c = 0; c < values.size(); ++c) {
        const std::string value = Unescape(values[c]);
        // An empty cell leaves the field as Append set it, which also avoids converting an empty
        // text to a number or boolean.
        if (value.empty()) continue;
        store::TField& f = *columns[c];
        try {
            f.SetAsString(value);
        } catch (const std::exception& e) {
            throw RulesError("column " + f.FieldName() + ": " + e.what());
        }
        // Reading the value back shows whether a text field kept all of it, so an overlong path is
        // reported rather than stored shortened.
        if (f.IsText() && f.AsString() != value)
            throw RulesError("column " + f.FieldName() + ": the value is longer than the field's " +
                             std::to_string(f.Size()) + " bytes");
    }
    table.Post();
}

int Load(const pavisectl::Args& args) {
    const Options o = ParseOptions(args, 1, 2);
    const std::string& source = o.files[0];
    const std::string& target = o.files[1];
    TdxMemData table("load");
    try {
        std::string text = ReadFile(source);
        // A UTF-8 byte order mark would otherwise become part of the first field name. It has to
        // go before the split, because the views in lines point into text.
        if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
        std::vector<std::string_view> lines = Split(text, '\n');
        for (auto& l : lines)
            if (l.ends_with('\r')) l.remove_suffix(1);
        if (lines.empty() || lines[0].empty()) throw RulesError("line 1: no field names");
        const auto header = Split(lines[0], '\t');
        DefineTableFor(table, header);
        std::vector<store::TField*> columns;
        // Resolved once, after the fields are defined, so each line can be stored by position.
        for (std::string_view h : header) columns.push_back(&table.FieldByName(h));
        table.Open();
        for (std::size_t n = 1; n < lines.size(); ++n) {
            // Skips blank lines, including the empty part after the final line feed. A line of
            // nothing but tabs still counts as a record.
            if (lines[n].empty()) continue;
            try {
                LoadRecord(table, columns, lines[n]);
            } catch (const std::exception& e) {
                throw RulesError("line " + std::to_string(n + 1) + ": " + e.what());
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "pavisectl rules load: " << source << ": " << e.what() << "\n";
        return 1;
    }
    // A separate block, so that these errors name the target and not the source.
    try {
        store::TRC6 cipher(o.key);
        // The table is serialised and enciphered in memory before the write begins, so a failure
        // in either step leaves an existing target as it was.
        platform::WriteFileAtomically(target, store::EncipherBytes(cipher, store::WriteRuleFileStream(table)));
    } catch (const std::exception& e) {
        std::cerr << "pavisectl rules load: " << target << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}

// Passes on the whole argument list, sub-command included, which is why Dump and Load parse from
// index 1.
int Rules(const pavisectl::Args& args) {
    if (args.empty()) throw pavisectl::UsageError("missing sub-command");
    if (args[0] == "dump") return Dump(args);
    if (args[0] == "load") return Load(args);
    throw pavisectl::UsageError("unknown sub-command '" + args[0] + "'");
}

pavisectl::RegisterCommand reg("rules",
                               "rules dump FILE [--key TEXT] | rules load SOURCE FILE [--key TEXT]  "
                               "(rule file <-> UTF-8 tab-separated text)",
                               Rules);

}  // namespace
