// Words packet log records on standard output as the program's log shows
// them, with the port names of an installation's Protocol.dat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "log/PacketLogText.h"
#include "tools/pavisectl/DeviceLink.h"
#include "store/TDM.h"

namespace pavisectl {

class LogPrinter {
public:
    // `command` prefixes the error shown when Protocol.dat is missing or
    // damaged (every port then shows as a number, as in the program); an
    // empty `time` stamps lines with the current long time.
    LogPrinter(const std::filesystem::path& programDir, const std::string& command, const std::string& time);

    // Words every whole 34-byte record of `bytes`.
    void Print(const std::uint8_t* bytes, std::size_t size);
    void Print(const waldr::PacketLogRecord& record);
    // `hostName`: the one looked up for the entry's remote address, if known.
    void Print(const LogEntry& entry, const std::string& hostName = {});

private:
    store::TDM dm_;
    TProtocolDecoder decoder_;
    TPacketLogText text_;
};

}  // namespace pavisectl
