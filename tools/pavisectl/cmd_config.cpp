// pavisectl config: show or change the settings in an enciphered config.ini.
#include <charconv>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "store/CipherKey.h"
#include "store/ConfigData.h"
#include "store/IniFile.h"
#include "tools/pavisectl/Command.h"

namespace {

namespace fs = std::filesystem;

// Marks a bad key, value or file. RunConfig catches it and returns 1, whereas a UsageError is
// thrown before its try block and reaches the caller.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

store::TConfigData OpenConfig(const fs::path& file) {
    // A bare name such as "config.ini" has no parent path, so the current folder is used. The
    // cipher key is taken for that same folder.
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::current_path();
    return store::TConfigData(folder, store::CipherKeyText(folder), file);
}

int ParseInteger(const std::string& key, const std::string& value) {
    int result = 0;
    // from_chars takes no leading space or plus sign and reports a number too large for int.
    // Comparing end with the end of the text also refuses trailing characters: "12x" stops at the
    // x.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), result);
    if (value.empty() || error != std::errc() || end != value.data() + value.size())
        throw ConfigError(key + " takes a number, not '" + value + "'");
    return result;
}

// Index i of a Local_Net_Ip_<i> / Local_Net_Mask_<i> key; the list may grow by one.
std::size_t ParseIndex(const std::string& key, std::string_view digits, std::size_t size) {
    std::size_t index = 0;
    // index is unsigned, so "-1" is refused here as an unknown key.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        throw ConfigError("unknown key '" + key + "'");
    // Equal to size is allowed and means append: a list of 2 takes 0, 1 or 2, and 3 would leave a
    // gap.
    if (index > size)
        throw ConfigError(key + ": entries are numbered from 0 without gaps; the next is " + std::to_string(size));
    return index;
}

void SetListEntry(std::vector<std::string>& list, const std::string& key, std::string_view index,
                  const std::string& value) {
    const std::size_t i = ParseIndex(key, index, list.size());
    if (i == list.size())
        list.push_back(value);
    else
        list[i] = value;
}

// Changes the settings in memory only; the caller saves them. Keys match without regard to case.
void Apply(store::TConfigData& config, const std::string& key, const std::string& value) {
    using store::EqualsIgnoringCase;
    constexpr std::string_view ipPrefix = "Local_Net_Ip_";
    constexpr std::string_view maskPrefix = "Local_Net_Mask_";
    const auto hasPrefix = [&](std::string_view prefix) {
        // At least one character must follow the prefix, so "Local_Net_Ip_" alone falls through to
        // the unknown key error.
        return key.size() > prefix.size() && EqualsIgnoringCase(std::string_view(key).substr(0, prefix.size()), prefix);
    };
    if (EqualsIgnoringCase(key, "Run_At_Start")) {
        config.RunAtStart = ParseInteger(key, value) != 0;
    } else if (EqualsIgnoringCase(key, "App_Rule_Silent")) {
        config.AppRuleSilent = ParseInteger(key, value) != 0;
    } else if (EqualsIgnoringCase(key, "Safty_Level")) {
        const int level = ParseInteger(key, value);
        // Narrower than the compile command, which also takes level 4.
        if (level < 0 || level > 3) throw ConfigError("Safty_Level is 0 (low) to 3 (custom), not " + value);
        config.SaftyLevel = level;
    } else if (EqualsIgnoringCase(key, "Sound_File")) {
        config.SoundFile = value;
    } else if (hasPrefix(ipPrefix)) {
        SetListEntry(config.LocalNetIP, key, std::string_view(key).substr(ipPrefix.size()), value);
    } else if (hasPrefix(maskPrefix)) {
        SetListEntry(config.LocalNetMask, key, std::string_view(key).substr(maskPrefix.size()), value);
    } else if (EqualsIgnoringCase(key, "Version")) {
        throw ConfigError("Version is written by the program");
    } else {
        throw ConfigError("unknown key '" + key + "'");
    }
}

void PrintIni(const store::TConfigData& config) {
    std::string text = config.IniText();
    // Carriage returns are dropped, leaving plain line feeds for the terminal.
    std::erase(text, '\r');
    std::cout << text;
}

int RunConfig(const pavisectl::Args& args) {
    if (args.empty()) throw pavisectl::UsageError("show or set expected");
    const std::string& action = args[0];
    std::vector<std::string> assignments;
    fs::path file = "config.ini";
    for (std::size_t i = 1; i < args.size(); ++i) {
        // With set, a word containing '=' is an assignment wherever it stands, and the file must
        // be the last word: "set Safty_Level=2 my.ini". A file name containing '=' therefore
        // cannot be given to set.
        if (action == "set" && args[i].find('=') != std::string::npos)
            assignments.push_back(args[i]);
        else if (i + 1 == args.size())
            file = args[i];
        else
            throw pavisectl::UsageError("unexpected argument '" + args[i] + "'");
    }
    if (action != "show" && action != "set") throw pavisectl::UsageError("unknown action '" + action + "'");
    if (action == "set" && assignments.empty()) throw pavisectl::UsageError("KEY=VALUE expected");

    // Noted before the configuration is opened, so that the cleanup below can tell a file created
    // by this run from one that was there before.
    const bool existed = fs::exists(file);
    try {
        if (action == "show" && !existed) throw ConfigError("no such file");
        store::TConfigData config = OpenConfig(file);
        config.LoadConfig();
        if (action == "show") {
            PrintIni(config);
            return 0;
        }
        // Applied in the order given, so one command can append entries 0 and 1 to an empty list.
        // The save follows the loop, so a bad assignment throws before SaveConfig is reached.
        for (const auto& assignment : assignments) {
            // Splits at the first '=', so the value may hold more: "Sound_File=a=b.wav" sets
            // "a=b.wav".
            const std::size_t eq = assignment.find('=');
            Apply(config, assignment.substr(0, eq), assignment.substr(eq + 1));
        }
        config.SaveConfig();
        return 0;
    } catch (const std::exception& e) {
        // A rejected set leaves no file behind that was not there before.
        std::error_code ignored;
        // The error_code form does not throw if removal fails, so the original error is still
        // printed.
        if (!existed) fs::remove(file, ignored);
        std::cerr << "pavisectl config: " << file.string() << ": " << e.what() << "\n";
        return 1;
    }
}

// Constructing this object at program start puts the command into the Commands() map, where main()
// finds it.
pavisectl::RegisterCommand reg("config", "config show [FILE] | config set KEY=VALUE... [FILE]  (FILE: ./config.ini)",
                               RunConfig);

}  // namespace
