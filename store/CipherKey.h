// The key text the rule and configuration files are enciphered under.
#pragma once

#include <filesystem>
#include <string>

namespace store {

// The environment variable PAVISE_CIPHER_KEY when set and not empty, else the
// first line of the file "cipher.key" in the program folder when it has one,
// else the key every build has always used, so existing files stay readable.
std::string CipherKeyText(const std::filesystem::path& programDir);

}  // namespace store
