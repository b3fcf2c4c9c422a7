/*
 * Fills a DaemonSettings from a config file and the command line. Both sources end in Apply, so a
 * setting has the same name, the same parser and the same limits wherever it is given.
 * ParseDaemonArgs fixes the order: device default, then the file through LoadConfigFile, then the
 * flags, and a later write replaces an earlier one. The first bad entry stops the work with false
 * and a message, and the settings may then be partly filled.
 */
#include "driver/DaemonSettings.h"

#include <charconv>
#include <filesystem>
#include <fstream>

#include "platform/DeviceFrame.h"

namespace waldr {
namespace {

// A carriage return counts as blank, so a file with CRLF line ends reads like any other. Text of
// blanks alone gives an empty string.
std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The whole text must be one decimal number: "12x" fails because parsing stops before the end,
// "-1" because unsigned parsing takes no sign, and a number too large for unsigned through ec.
bool ParseUnsigned(const std::string& text, unsigned& out) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && p == end && !text.empty();
}

bool ParseBool(const std::string& text, bool& out) {
    // The comma expression stores the value and then yields true; an unknown word leaves `out` as
    // it was.
    if (text == "1" || text == "true" || text == "yes" || text == "on") return out = true, true;
    if (text == "0" || text == "false" || text == "no" || text == "off") return out = false, true;
    return false;
}

bool ParseFailMode(const std::string& text, bool& open) {
    if (text != "open" && text != "closed") return false;
    open = text == "open";
    return true;
}

// Values are stored before their range is checked: queue "70000" parses, lands in s.queue and then
// fails the 65535 limit. After false the settings must not be used.
bool Apply(const std::string& name, const std::string& value, DaemonSettings& s, std::string& error) {
    // This refuses an empty device or group; the other settings replace `ok` with the result of
    // their own check.
    bool ok = !value.empty();
    if (name == "device")
        s.device = value;
    else if (name == "group")
        s.group = value;
    else if (name == "queue")
        ok = ParseUnsigned(value, s.queue) && s.queue <= 65535;
    else if (name == "busy-poll")
        ok = ParseUnsigned(value, s.busyPollMicros) && s.busyPollMicros <= 1000;
    else if (name == "foreground")
        ok = ParseBool(value, s.foreground);
    else if (name == "fast-path")
        ok = ParseBool(value, s.fastPath);
    else if (name == "state-dir")
        ok = std::filesystem::path(s.stateDir = value).is_absolute();
    else if (name == "fail")
        ok = ParseFailMode(value, s.failOpen);
    else if (name == "identity-hooks")
        ok = ParseBool(value, s.identityHooks);
    else if (name == "history-flush")
        ok = ParseUnsigned(value, s.historyFlushSeconds) && s.historyFlushSeconds >= 1 && s.historyFlushSeconds <= 3600;
    else if (name == "history-size")
        ok = ParseUnsigned(value, s.historySizeMegabytes) && s.historySizeMegabytes >= 1 &&
             s.historySizeMegabytes <= 65536;
    else if (name == "identity-cgroup")
        ok = std::filesystem::path(s.identityCgroup = value).is_absolute();
    else {
        error = "unknown setting '" + name + "'";
        return false;
    }
    if (!ok) error = "bad value for " + name + ": '" + value + "'";
    return ok;
}

}  // namespace

bool LoadConfigFile(const std::string& path, DaemonSettings& settings, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // A '#' cuts the line wherever it stands, so no value can contain one: "queue = 5 # main"
        // becomes "queue = 5".
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        // Only the first '=' separates, so a value may hold more of them.
        const auto eq = line.find('=');
        if (eq == std::string::npos || !Apply(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), settings, error)) {
            // Apply has already written its own message; only a line without '=' still needs one
            // before path and line number go in front.
            if (eq == std::string::npos) error = "expected name = value";
            error = path + ":" + std::to_string(number) + ": " + error;
            return false;
        }
    }
    return true;
}

bool ParseDaemonArgs(const std::vector<std::string>& args, DaemonSettings& settings, std::string& error) {
    settings.device = devlink::DevicePath();
    std::string config;
    bool explicitConfig = false;
    // The first pass looks only for the config file, which must be read before any flag is
    // applied. With several --config the last one counts.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--config") {
            if (i + 1 >= args.size()) {
                error = "--config needs a file";
                return false;
            }
            config = args[++i];
            explicitConfig = true;
        }
    }
    // A missing default file is no error, while a file named with --config must be readable.
    if (!explicitConfig && std::filesystem::exists(kDefaultConfigFile)) config = kDefaultConfigFile;
    if (!config.empty() && !LoadConfigFile(config, settings, error)) return false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--foreground") {
            settings.foreground = true;
        } else if (a == "--remove-rules") {
            settings.removeRules = true;
        } else if (a == "--config") {
            ++i;
        } else if (a == "--device" || a == "--group" || a == "--queue" || a == "--busy-poll" || a == "--fast-path" ||
                   a == "--state-dir" || a == "--fail" || a == "--identity-hooks" || a == "--identity-cgroup" ||
                   a == "--history-flush" || a == "--history-size") {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            // Without its two dashes a flag is the setting's name in the config file.
            if (!Apply(a.substr(2), args[++i], settings, error)) return false;
        } else {
            error = "unknown argument '" + a + "'";
            return false;
        }
    }
    return true;
}

}  // namespace waldr
