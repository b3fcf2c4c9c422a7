/*
 * Picks the Qt platform list from the environment; a user's QT_QPA_PLATFORM is checked first, and
 * a variable set to an empty string counts as unset.
 */
#include "app/QtPlatform.h"

#include <string_view>

namespace pavise {

std::string ChosenQtPlatform(const std::function<const char*(const char*)>& env) {
    const auto set = [&](const char* name) {
        const char* value = env(name);
        return value && *value ? std::string_view(value) : std::string_view();
    };
    if (!set("QT_QPA_PLATFORM").empty()) return {};
    const bool wayland = !set("WAYLAND_DISPLAY").empty() || set("XDG_SESSION_TYPE") == "wayland";
    return wayland ? "xcb;wayland" : std::string();
}

}  // namespace pavise
