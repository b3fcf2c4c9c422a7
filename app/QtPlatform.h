// Which of Qt's window-system platforms the program asks for.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>

namespace pavise {

// The skinned windows place, mask and move themselves, which a Wayland client
// may not do: under a Wayland session the program goes through XWayland (the
// X11 platform), and through Wayland itself only when no X server answers.
// Empty when Qt's own choice stands: the user set QT_QPA_PLATFORM, or the
// session is not Wayland. `env` reads an environment variable (null: unset).
std::string ChosenQtPlatform(const std::function<const char*(const char*)>& env = std::getenv);

}  // namespace pavise
