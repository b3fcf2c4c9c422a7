// Wording of the daemon's packet log records as lines of the log memo.
#pragma once

#include <functional>
#include <string>

#include "driver/shared/DriverRecords.h"
#include "log/ProtocolDecoder.h"

// Receives one piece of log text; a piece may hold CR LF line breaks and then
// shows as several lines.
using AppendLogLine = std::function<void(const std::string&)>;

// The current local time in the long time format of the process's LC_TIME
// locale (strftime "%X"; "09:15:02" in the C locale).
std::string LongTimeText();

class TPacketLogText {
public:
    // `decoder` must outlive this object. `timeText` gives the time of the
    // time stamp; tests fix it.
    TPacketLogText(TProtocolDecoder& decoder, AppendLogLine append,
                   std::function<std::string()> timeText = LongTimeText);

    // Three or four pieces per record: the event with its time stamp, the
    // detail (generic records only), the verdict and an empty line.
    void FormatPacketRecord(const waldr::PacketLogRecord& record);
    // The same, naming the remote end by the packet's full address (an IPv6
    // packet's record holds 0.0.0.0) and, when known, the host name a local
    // program looked up for it.
    void FormatPacketRecord(const waldr::PacketLogRecord& record, const waldr::PacketAddresses& addresses,
                            const std::string& hostName = {});
    // The connection-event wording of a TCP record; false, with nothing
    // appended, when its flags show no such event (only PSH, URG or none).
    bool FormatTCPRecord(const waldr::PacketLogRecord& record);
    void FormatPingRecord(const waldr::PacketLogRecord& record);

private:
    std::string TimeStamp() const;
    std::string RemoteText(const waldr::PacketLogRecord& record) const;
    void AppendVerdict(const waldr::PacketLogRecord& record, int passText, int blockText);

    TProtocolDecoder& decoder_;
    AppendLogLine append_;
    std::function<std::string()> timeText_;
    const std::uint8_t* remoteFull_ = nullptr;  // of the record being worded, when known
    std::string hostName_;                      // of its remote address, when known
};
