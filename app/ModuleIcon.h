// The icon behind TModuleInfor::IconName for the windows that show programs.
#pragma once

#include <QIcon>

#include "app/ModuleInfor.h"

namespace pavise {

// The icon file the name gives, or the theme's icon of that name; a null icon
// when LoadFileIcon found none.
QIcon ModuleIcon(const TModuleInfor& info);

}  // namespace pavise
