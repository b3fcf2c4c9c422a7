// The program's settings, kept in config.ini in the program folder: RC6
// ciphertext of a GBK INI text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/IniFile.h"
#include "store/RC6.h"

namespace store {

class TConfigData {
public:
    static constexpr const char* kCurrentVersion = "2.44";
    // config.ini is a few hundred bytes; anything far larger is not one.
    static constexpr std::int64_t kMaxFileSize = 1 << 20;

    // Key text from CipherKeyText(programDir).
    explicit TConfigData(const std::filesystem::path& programDir);
    // configPath defaults to programDir / "config.ini".
    TConfigData(const std::filesystem::path& programDir, std::string_view keyText,
                std::filesystem::path configPath = {});

    // The plaintext stays in memory: the scratch file is never written, so a
    // crash cannot leave the settings in clear on disk.
    // Reads every member; a missing config.ini is created empty and every
    // setting takes its default. Unreadable entries (another key, garbage)
    // also give defaults. Throws std::system_error or StreamError naming the
    // file when it cannot be created or read.
    void LoadConfig();
    // Rewrites config.ini whole through a temporary file and a rename, so an
    // interrupted save leaves the old file. Throws platform::EncodingError for
    // text without a GBK form, std::invalid_argument for a value holding a line
    // break, std::system_error naming the file when it cannot be written.
    void SaveConfig();

    // The INI text a save writes, in UTF-8.
    std::string IniText() const;

    const std::filesystem::path& ConfigPath() const { return configPath_; }
    TRC6& ConfigCipher() { return configCipher_; }

    std::string ConfigVersion;
    bool RunAtStart = false;
    int SaftyLevel = 1;
    std::string SoundFile;  // UTF-8
    bool AppRuleSilent = false;
    std::vector<std::string> LocalNetIP;    // UTF-8, as typed
    std::vector<std::string> LocalNetMask;  // the i-th belongs to the i-th address
    bool VersionChanged = false;

private:
    IniFile BuildIni(bool gbk) const;
    std::string DefaultSoundFile() const;

    std::filesystem::path programDir_;
    std::filesystem::path configPath_;
    TRC6 configCipher_;
};

}  // namespace store
