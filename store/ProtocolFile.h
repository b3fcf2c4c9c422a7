// Protocol.dat: GBK text, a header line naming the columns (tab-separated),
// then one record per line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/MemData.h"

namespace store {

// Lines as a string list splits them: CR LF, CR or LF end a line, a zero byte
// ends the text, a final line break adds no empty line.
std::vector<std::string_view> SplitLines(std::string_view text);

// Fills the table from the file's bytes. Text without lines leaves the table as
// it is. A value that does not convert stops reading with the error; the
// records read before it stay, sorted.
void ReadProtocolText(TdxMemData& table, std::string_view gbkText);

}  // namespace store
