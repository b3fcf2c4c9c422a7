/*
 * Turns the stored icon name into a QIcon: an absolute path loads that file, other names go to the
 * theme.
 */
#include "app/ModuleIcon.h"

#include <QFileInfo>
#include <QString>

namespace pavise {

QIcon ModuleIcon(const TModuleInfor& info) {
    if (info.IconName.empty()) return {};
    const QString name = QString::fromStdString(info.IconName);
    if (QFileInfo(name).isAbsolute()) return QFileInfo::exists(name) ? QIcon(name) : QIcon();
    return QIcon::fromTheme(name);
}

}  // namespace pavise
