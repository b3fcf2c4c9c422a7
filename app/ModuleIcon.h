// The program information the windows show (TProgramServices' programs),
// read with TModuleInfor: the icon behind TModuleInfor::IconName, and what the
// package records say of a file.
#pragma once

#include <QIcon>
#include <string>

#include "app/ModuleInfor.h"
#include "ui/ProgramServices.h"

namespace pavise {

// The icon file the name gives, or the theme's icon of that name; a null icon
// for an empty name or a missing file.
QIcon IconOfName(const std::string& iconName);
// The icon behind LoadFileIcon's IconName; a null icon when it found none.
QIcon ModuleIcon(const TModuleInfor& info);

// Description, version and icon name of the file at `path`; safe on any thread.
TProgramFile ReadProgramFile(const std::string& path);

}  // namespace pavise
