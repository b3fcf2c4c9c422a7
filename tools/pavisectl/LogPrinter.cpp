/*
 * Puts packet log records into words through TPacketLogText, which hands its finished text to
 * PrintPiece. Raw bytes are first copied into record structs, while log entries also pass on their
 * full addresses and host name.
 */
#include "tools/pavisectl/LogPrinter.h"

#include <cstring>
#include <iostream>

#include "store/Dialogs.h"

namespace pavisectl {
namespace {

// Line breaks inside a piece of log text become the terminal's own.
void PrintPiece(const std::string& piece) {
    std::string line;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        // At the last character compare sees just that one, so it cannot run past the end. A lone
        // carriage return is copied unchanged.
        if (piece.compare(i, 2, "\r\n") == 0) {
            line += '\n';
            ++i;
        } else {
            line += piece[i];
        }
    }
    std::cout << line << '\n';
}

// Returns dir untouched so that it can run inside the initialiser of dm_, which puts the error
// hook in place before the TDM constructor starts. The hook copies command because it outlives
// this call.
const std::filesystem::path& ReportingErrorsOf(const std::string& command, const std::filesystem::path& dir) {
    store::DialogHooks().ShowError = [command](const std::string& text) {
        std::cerr << "pavisectl " << command << ": " << text << "\n";
    };
    return dir;
}

}  // namespace

LogPrinter::LogPrinter(const std::filesystem::path& programDir, const std::string& command, const std::string& time)
    : dm_(ReportingErrorsOf(command, programDir)),
      text_(
          decoder_, PrintPiece, time.empty() ? std::function<std::string()>(LongTimeText) : [time] { return time; }) {
    decoder_.SetProtocolTable(&dm_.tblProtocol);
}

void LogPrinter::Print(const std::uint8_t* bytes, std::size_t size) {
    for (std::size_t at = 0; at + waldr::kFilterRecordSize <= size; at += waldr::kFilterRecordSize) {
        waldr::PacketLogRecord record;
        std::memcpy(&record, bytes + at, sizeof record);
        Print(record);
    }
}

void LogPrinter::Print(const waldr::PacketLogRecord& record) { text_.FormatPacketRecord(record); }

void LogPrinter::Print(const LogEntry& entry, const std::string& hostName) {
    text_.FormatPacketRecord(entry.record, entry.addresses, hostName);
}

}  // namespace pavisectl
