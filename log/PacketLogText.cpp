/*
 * Turns each packet record into a short run of append_ calls that ends with a verdict and an empty
 * piece. FormatPacketRecord chooses the wording by IP protocol: TCP is offered to FormatTCPRecord
 * first and falls back to the generic wording when that returns false, while ICMP goes to
 * FormatPingRecord. The overload taking addresses sets remoteFull_ and hostName_ around the plain
 * call, and RemoteText reads them whichever wording is chosen.
 */
#include "log/PacketLogText.h"

#include <ctime>

#include "platform/AddressText.h"
#include "resources/StringTable.h"
#include "store/Utilities.h"

namespace {

// String table ids for LoadStr and LoadFmtStr; the arguments given with an id have to fit that
// entry's text.
enum : int {
    kReceivedPacket = 33000,
    kSentPacket = 33001,
    kTcpDetail = 33002,
    kUdpDetail = 33003,
    kPacketPassed = 33005,
    kPacketBlocked = 33006,
    kNextRule = 33007,
    kLocalConnects = 33010,
    kRemoteConnects = 33011,
    kLocalAnswers = 33012,
    kRemoteAnswers = 33013,
    kLocalResets = 33014,
    kRemoteResets = 33015,
    kLocalFinishes = 33016,
    kRemoteFinishes = 33017,
    kPingProbe = 33018,
    kOperationAllowed = 33030,
    kOperationDenied = 33031,
};

std::string DottedAddress(const waldr::NetU32& addr) {
    return std::to_string(addr.bytes[0]) + "." + std::to_string(addr.bytes[1]) + "." + std::to_string(addr.bytes[2]) +
           "." + std::to_string(addr.bytes[3]);
}

bool Received(const waldr::PacketLogRecord& record) { return record.Direction == waldr::kDirReceive; }

}  // namespace

std::string LongTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    // strftime returns 0 when the text does not fit, leaving the buffer unspecified; building the
    // string from n then gives an empty one.
    const std::size_t n = std::strftime(text, sizeof text, "%X", &local);
    return std::string(text, n);
}

TPacketLogText::TPacketLogText(TProtocolDecoder& decoder, AppendLogLine append, std::function<std::string()> timeText)
    : decoder_(decoder), append_(std::move(append)), timeText_(std::move(timeText)) {}

// The stamp is the moment the record is worded; no time is taken from the record.
std::string TPacketLogText::TimeStamp() const { return "[" + timeText_() + "]"; }

// An action that is neither pass nor block gets kNextRule, whichever pair of texts the caller
// passes.
void TPacketLogText::AppendVerdict(const waldr::PacketLogRecord& record, int passText, int blockText) {
    const int id = record.Action == waldr::kActionPass    ? passText
                   : record.Action == waldr::kActionBlock ? blockText
                                                          : kNextRule;
    append_(LoadStr(id));
}

// Without a full address the record's four bytes are used, so an IPv6 packet worded through the
// one-argument form shows as 0.0.0.0.
std::string TPacketLogText::RemoteText(const waldr::PacketLogRecord& record) const {
    return platform::NamedAddress(remoteFull_ ? platform::AddressText(remoteFull_) : DottedAddress(record.RemoteAddr),
                                  hostName_);
}

void TPacketLogText::FormatPacketRecord(const waldr::PacketLogRecord& record, const waldr::PacketAddresses& addresses,
                                        const std::string& hostName) {
    remoteFull_ = addresses.remote;
    hostName_ = hostName;
    FormatPacketRecord(record);
    // The pointer is borrowed from the caller's addresses. Left set, it could dangle, and the next
    // record worded without addresses would show this one's remote end.
    remoteFull_ = nullptr;
    hostName_.clear();
}

void TPacketLogText::FormatPacketRecord(const waldr::PacketLogRecord& record) {
    // A TCP record with only PSH set makes FormatTCPRecord return false before appending anything,
    // so the generic wording below starts cleanly and shows the flags as "P".
    if (record.IpProtocol == 6 && FormatTCPRecord(record)) return;
    if (record.IpProtocol == 1) {
        FormatPingRecord(record);
        return;
    }
    const auto ip = RemoteText(record);
    append_(TimeStamp() +
            LoadFmtStr(Received(record) ? kReceivedPacket : kSentPacket, {ip, store::ProtocolName(record.IpProtocol)}));
    const auto lp = decoder_.PortText(record.LocalPortLow);
    const auto rp = decoder_.PortText(record.RemotePortLow);
    if (record.IpProtocol == 6)
        append_(LoadFmtStr(kTcpDetail, {lp, rp, TProtocolDecoder::TCPFlagText(record.TcpFlags)}));
    else if (record.IpProtocol == 17)
        append_(LoadFmtStr(kUdpDetail, {lp, rp}));
    else
        append_("");
    AppendVerdict(record, kPacketPassed, kPacketBlocked);
    append_("");
}

// The order of the tests decides the event when several flags are set. FIN comes before ACK
// because closing packets usually carry both, and ACK before SYN so that SYN+ACK reads as an
// answer, not a new connection. RST is reached only when the other three are clear. In both
// directions, FIN and RST show the sender's port, ACK and SYN the receiver's.
bool TPacketLogText::FormatTCPRecord(const waldr::PacketLogRecord& record) {
    const std::uint8_t flags = record.TcpFlags;
    const auto ip = RemoteText(record);
    const auto fl = TProtocolDecoder::TCPFlagText(flags);
    // Only the port the chosen wording shows is looked up.
    auto lp = [&] { return decoder_.PortText(record.LocalPortLow); };
    auto rp = [&] { return decoder_.PortText(record.RemotePortLow); };
    std::string text;
    if (Received(record)) {
        if (flags & waldr::kTcpFin)
            text = LoadFmtStr(kRemoteFinishes, {ip, rp(), fl});
        else if (flags & waldr::kTcpAck)
            text = LoadFmtStr(kRemoteAnswers, {ip, lp(), fl});
        else if (flags & waldr::kTcpSyn)
            text = LoadFmtStr(kRemoteConnects, {ip, lp(), fl});
        else if (flags & waldr::kTcpRst)
            text = LoadFmtStr(kRemoteResets, {ip, rp(), fl});
        else
            return false;
    } else {
        // For FIN and RST the local port comes before the address here, unlike the received
        // wordings, so the arguments cannot be reordered to match.
        if (flags & waldr::kTcpFin)
            text = LoadFmtStr(kLocalFinishes, {lp(), ip, fl});
        else if (flags & waldr::kTcpAck)
            text = LoadFmtStr(kLocalAnswers, {ip, rp(), fl});
        else if (flags & waldr::kTcpSyn)
            text = LoadFmtStr(kLocalConnects, {ip, rp(), fl});
        else if (flags & waldr::kTcpRst)
            text = LoadFmtStr(kLocalResets, {lp(), ip, fl});
        else
            return false;
    }
    append_(TimeStamp() + text);
    AppendVerdict(record, kOperationAllowed, kOperationDenied);
    append_("");
    return true;
}

// Handles each ICMP record alike: neither direction nor ICMP type is looked at, and no ports are
// shown.
void TPacketLogText::FormatPingRecord(const waldr::PacketLogRecord& record) {
    append_(TimeStamp() + LoadFmtStr(kPingProbe, {RemoteText(record)}));
    AppendVerdict(record, kOperationAllowed, kOperationDenied);
    append_("");
}
