// Port names read straight from a Protocol.dat file, for tools that run
// without the program's data module.
#pragma once

#include <filesystem>
#include <map>

#include "log/ProtocolDecoder.h"

class TProtocolTableFile : public IProtocolTable {
public:
    // Replaces the names with those of `path` (GBK, tab-separated, first line
    // the column names). Throws std::runtime_error naming the file when it
    // cannot be read or has no cProtocol and cName columns.
    void Load(const std::filesystem::path& path);
    std::optional<std::string> FindName(std::string_view key) const override;

private:
    std::map<std::string, std::string> names_;  // key in lower case
};
