/*
 * Checks which Qt platform string ChosenQtPlatform returns for a set of environments, passed in as
 * a lookup function so the real environment is never touched. An empty result means no choice is
 * made.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/QtPlatform.h"

namespace {

TEST(QtPlatform, WaylandSessionsGoThroughXWaylandUnlessTheUserChose) {
    const struct {
        std::map<std::string, std::string> env;
        const char* chosen;
    } cases[] = {
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, "xcb;wayland"},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, "xcb;wayland"},  // Wayland itself when no X server answers
        {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}}, "xcb;wayland"},
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"QT_QPA_PLATFORM", "wayland"}}, ""},
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"QT_QPA_PLATFORM", "offscreen"}}, ""},
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"QT_QPA_PLATFORM", ""}}, "xcb;wayland"},
        {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, ""},
        {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
        // Returns null for an absent variable but "" for an empty one. The cases expect both to
        // count as unset: an empty QT_QPA_PLATFORM is no user choice, and an empty WAYLAND_DISPLAY
        // no Wayland session.
        const auto env = [&](const char* name) -> const char* {
            const auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(pavise::ChosenQtPlatform(env), c.chosen) << shown;
    }
}

}  // namespace
