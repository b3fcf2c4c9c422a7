/*
 * Picks the key text from the environment, the key file or the built-in default, taking the first
 * that is not empty.
 */
#include "store/CipherKey.h"

#include <cstdlib>
#include <fstream>

namespace store {
namespace {

constexpr const char* kDefaultKeyText = "MORVAL";

}  // namespace

std::string CipherKeyText(const std::filesystem::path& programDir) {
    if (const char* env = std::getenv("PAVISE_CIPHER_KEY"); env != nullptr && *env != '\0') return env;
    std::ifstream file(programDir / "cipher.key", std::ios::binary);
    std::string line;
    if (file && std::getline(file, line)) {
        // getline leaves the carriage return of a CRLF file in place, where it would become part
        // of the key.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) return line;
    }
    return kDefaultKeyText;
}

}  // namespace store
