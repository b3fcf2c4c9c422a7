/*
 * Moves the settings between the public members and the enciphered config.ini. Loading reads the
 * file within a size limit, deciphers it, parses the INI text and converts text values from GBK to
 * UTF-8; saving runs the opposite way through BuildIni. The cipher is keyed once in the
 * constructor and serves both directions, so a file can be read back only under the key text that
 * wrote it.
 */
#include "store/ConfigData.h"

#include <optional>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/Gbk.h"
#include "store/CipherKey.h"
#include "store/CipherStreams.h"
#include "store/Streams.h"
#include "store/Utilities.h"

namespace store {
namespace {

constexpr std::string_view kSystem = "System";
constexpr std::string_view kLocalNet = "Local_Net_Infor";

// Turns a conversion failure into an empty optional, so one damaged value costs that value and not
// the whole load.
std::optional<std::string> FromGbk(std::string_view gbk) {
    try {
        return platform::GbkToUtf8(gbk);
    } catch (const platform::EncodingError&) {
        return std::nullopt;
    }
}

}  // namespace

TConfigData::TConfigData(const std::filesystem::path& programDir)
    : TConfigData(programDir, CipherKeyText(programDir)) {}

TConfigData::TConfigData(const std::filesystem::path& programDir, std::string_view keyText,
                         std::filesystem::path configPath)
    : programDir_(programDir),
      configPath_(configPath.empty() ? programDir / "config.ini" : std::move(configPath)),
      configCipher_(keyText) {
    SoundFile = DefaultSoundFile();
}

std::string TConfigData::DefaultSoundFile() const { return (programDir_ / "Sound" / "Alert.WAV").string(); }

void TConfigData::LoadConfig() {
    // An empty file is valid here: it deciphers to an empty text, in which every lookup falls back
    // to its default.
    if (!std::filesystem::exists(configPath_)) platform::WriteFileAtomically(configPath_, "");

    std::string ciphertext;
    {
        TFileStream file(configPath_, TFileStream::Mode::OpenRead);
        try {
            ciphertext = ReadAllBytes(file, kMaxFileSize);
        } catch (const StreamError& e) {
            throw StreamError(configPath_.string() + ": " + e.what());
        }
    }
    // The zero bytes that pad the last block come back with the plaintext; Parse stops at the
    // first of them.
    const IniFile ini = IniFile::Parse(DecipherBytes(configCipher_, ciphertext));

    const auto readText = [&](std::string_view key, const std::string& fallback) {
        const std::string* value = ini.Find(kSystem, key);
        if (value == nullptr) return fallback;
        return FromGbk(*value).value_or(fallback);
    };

    // A missing Version also counts as a change, so a new file or one under another key sets the
    // flag. Loading never clears it.
    if (ini.ReadString(kSystem, "Version", "") != kCurrentVersion) VersionChanged = true;
    ConfigVersion = kCurrentVersion;
    RunAtStart = ini.ReadBool(kSystem, "Run_At_Start", false);
    SaftyLevel = ini.ReadInteger(kSystem, "Safty_Level", 1);
    SoundFile = readText("Sound_File", DefaultSoundFile());
    AppRuleSilent = ini.ReadBool(kSystem, "App_Rule_Silent", false);

    // Emptied first so that a second load does not append to the first one's entries.
    LocalNetIP.clear();
    LocalNetMask.clear();
    // Keys are told apart by a case-sensitive search: one containing Local_Net_Ip gives an
    // address, any other key in this section a mask.
    for (const auto& entry : ini.SectionEntries(kLocalNet)) {
        const auto value = FromGbk(entry.value);
        if (!value) continue;
        (entry.key.find("Local_Net_Ip") != std::string::npos ? LocalNetIP : LocalNetMask).push_back(*value);
    }
}

IniFile TConfigData::BuildIni(bool gbk) const {
    const auto encode = [gbk](const std::string& text) { return gbk ? platform::Utf8ToGbk(text) : text; };
    IniFile ini;
    ini.WriteString(kSystem, "Version", kCurrentVersion);
    ini.WriteBool(kSystem, "Run_At_Start", RunAtStart);
    ini.WriteInteger(kSystem, "Safty_Level", SaftyLevel);
    ini.WriteString(kSystem, "Sound_File", encode(SoundFile));
    ini.WriteBool(kSystem, "App_Rule_Silent", AppRuleSilent);
    ini.EraseSection(kLocalNet);
    for (std::size_t i = 0; i < LocalNetIP.size(); ++i) {
        const std::string index = std::to_string(i);
        // With three addresses and two masks, the third address gets a mask derived from the
        // address itself.
        const std::string mask = i < LocalNetMask.size() ? LocalNetMask[i] : ClassfulMaskText(LocalNetIP[i]);
        ini.WriteString(kLocalNet, "Local_Net_Ip_" + index, encode(LocalNetIP[i]));
        ini.WriteString(kLocalNet, "Local_Net_Mask_" + index, encode(mask));
    }
    return ini;
}

std::string TConfigData::IniText() const { return BuildIni(false).Text(); }

void TConfigData::SaveConfig() {
    // The whole ciphertext is built before the file is touched, so an encoding error or a refused
    // value leaves the old settings in place.
    const std::string ciphertext = EncipherBytes(configCipher_, BuildIni(true).Text());
    platform::WriteFileAtomically(configPath_, ciphertext);
}

}  // namespace store
