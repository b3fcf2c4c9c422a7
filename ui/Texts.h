// Texts for the windows: the store's and the string table's UTF-8 strings as
// Qt strings.
#pragma once

#include <QString>
#include <string>

namespace pavise {

// UTF-8 text as it is.
QString Q(const std::string& utf8);
// Text whose lines end in CR LF, with Qt's line breaks.
QString QLines(const std::string& text);
// An entry of the string table (resources/strings.txt), with Qt's line breaks.
QString LoadText(int id);

}  // namespace pavise
