// Where the program keeps config.ini, rules/ and Sound/.
//
// Built from source, the folder holding the binaries is a complete program
// folder (build/program) and is used as it is. Installed, the binaries sit in
// PREFIX/bin or PREFIX/sbin next to read-only defaults in PREFIX/share/pavise;
// each user then gets a folder of their own in the XDG data folder, made from
// those defaults.
#pragma once

#include <filesystem>

namespace platform {

// The folder of the running program: its own folder when that holds the
// program's data, else the user's folder seeded from the installed defaults.
// Throws std::runtime_error naming the folder when it cannot be made.
std::filesystem::path ProgramFolder();

// The same decision for a program in `binDir` and a user whose XDG data
// folder is `dataHome`.
std::filesystem::path ResolveProgramFolder(const std::filesystem::path& binDir, const std::filesystem::path& dataHome);

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::filesystem::path UserDataHome();

// Copies every file of `defaults` that `folder` lacks; files already in
// `folder` (the user's rules and settings) are never overwritten.
void SeedProgramFolder(const std::filesystem::path& defaults, const std::filesystem::path& folder);

}  // namespace platform
