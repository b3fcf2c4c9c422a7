/*
 * Copies what TModuleInfor finds for an executable into a plain record, and separately turns an
 * icon name into a QIcon.
 */
#include "app/ModuleIcon.h"

#include <QFileInfo>
#include <QString>

namespace pavise {

QIcon IconOfName(const std::string& iconName) {
    if (iconName.empty()) return {};
    const QString name = QString::fromStdString(iconName);
    // A QIcon made from a missing file is not null, so existence is checked first; "/opt/a.png" is
    // a file, "editor" a theme name.
    if (QFileInfo(name).isAbsolute()) return QFileInfo::exists(name) ? QIcon(name) : QIcon();
    return QIcon::fromTheme(name);
}

QIcon ModuleIcon(const TModuleInfor& info) { return IconOfName(info.IconName); }

TProgramFile ReadProgramFile(const std::string& path) {
    TModuleInfor info;
    TProgramFile file;
    file.Packaged = info.ReadVersionInfo(path);
    if (file.Packaged) {
        file.Description = info.VersionValue(TModuleInfor::vkFileDescription);
        file.Version = info.VersionValue(TModuleInfor::vkProductVersion);
    }
    // A packaged file may still lack a desktop icon; IconName then stays empty, which IconOfName
    // turns into a null icon.
    if (info.LoadFileIcon(path)) file.IconName = info.IconName;
    return file;
}

}  // namespace pavise
