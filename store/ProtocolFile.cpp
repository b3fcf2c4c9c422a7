/*
 * Turns tab-separated GBK text into table records. ReadProtocolText splits the bytes into lines
 * and reopens the table empty, then ReadRecords matches the header names to fields and posts one
 * record per further line through the normal Append and Post path. Data links are muted meanwhile,
 * but the table's own events still fire.
 */
#include "store/ProtocolFile.h"

#include "platform/Gbk.h"

namespace store {
namespace {

std::vector<std::string_view> SplitTabs(std::string_view line) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t tab = line.find('\t');
        parts.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return parts;
        line.remove_prefix(tab + 1);
    }
}

// Needs at least the header line. Unknown and Memo columns get a null pointer, so their values are
// skipped while later columns keep their positions.
void ReadRecords(TdxMemData& table, const std::vector<std::string_view>& lines) {
    std::vector<TField*> columns;
    const std::string header = platform::GbkToUtf8(lines.front());
    for (std::string_view name : SplitTabs(header)) {
        TField* f = table.FindField(name);
        columns.push_back(f && f->DataType() != ftMemo ? f : nullptr);
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        table.Append();
        try {
            const std::string line = platform::GbkToUtf8(lines[i]);
            const std::vector<std::string_view> values = SplitTabs(line);
            // Empty or missing values leave the field null; values beyond the header's columns are
            // ignored.
            for (std::size_t c = 0; c < values.size() && c < columns.size(); ++c)
                if (columns[c] && !values[c].empty()) columns[c]->SetAsString(values[c]);
            table.Post();
        } catch (...) {
            // Drops only the unfinished record; those already posted stay.
            table.Cancel();
            throw;
        }
    }
}

}  // namespace

// The views point into the caller's bytes, which must outlive them. "a", CR LF, CR LF, "b" gives
// three lines, the middle one empty.
std::vector<std::string_view> SplitLines(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n");
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        const std::size_t next =
            (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? end + 2 : end + 1;
        text.remove_prefix(next);
    }
    return lines;
}

void ReadProtocolText(TdxMemData& table, std::string_view gbkText) {
    const std::vector<std::string_view> lines = SplitLines(gbkText);
    if (lines.empty()) return;
    table.Close();
    table.Open();
    table.DisableControls();
    try {
        ReadRecords(table, lines);
    } catch (...) {
        // Both ways out must balance DisableControls, or the links would stay silent.
        table.EnableControls();
        table.FinishLoading();
        throw;
    }
    table.EnableControls();
    table.FinishLoading();
}

}  // namespace store
