/*
 * Turns UTF-8 strings into QStrings; LoadText builds on QLines, and QLines on Q.
 */
#include "ui/Texts.h"

#include "resources/StringTable.h"

namespace pavise {

QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }

QString QLines(const std::string& text) {
    QString lines = Q(text);
    // Only CR LF pairs change; a lone CR stays.
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return lines;
}

QString LoadText(int id) { return QLines(LoadStr(id)); }

}  // namespace pavise
