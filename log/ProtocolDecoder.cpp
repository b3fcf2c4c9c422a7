/*
 * Words ports and TCP flags for display. PortText asks LookupProtocol for a name in the borrowed
 * table and falls back to the number.
 */
#include "log/ProtocolDecoder.h"

#include "driver/shared/DriverRecords.h"

bool TProtocolDecoder::LookupProtocol(int protocol, int port, int third) {
    if (!table_ || !table_->Active() || table_->IsEmpty()) return false;
    const auto key = std::to_string(protocol) + "-" + std::to_string(port) + "-" + std::to_string(third);
    // For TCP port 80 the key is "6-80-0". A miss leaves foundName_ at its earlier value, so it
    // counts only after a true result.
    if (!table_->Locate("cProtocol", key, store::loCaseInsensitive)) return false;
    foundName_ = table_->FieldByName("cName").AsString();
    return true;
}

std::string TProtocolDecoder::PortText(std::uint16_t port) {
    if (LookupProtocol(6, port, 0)) return foundName_ + "[" + std::to_string(port) + "]";
    return std::to_string(port);
}

// SYN and ACK together give "SA"; no known bits give an empty string.
std::string TProtocolDecoder::TCPFlagText(std::uint8_t flags) {
    static constexpr struct {
        std::uint8_t bit;
        char letter;
    } kLetters[] = {{waldr::kTcpFin, 'F'}, {waldr::kTcpSyn, 'S'}, {waldr::kTcpRst, 'R'},
                    {waldr::kTcpAck, 'A'}, {waldr::kTcpPsh, 'P'}, {waldr::kTcpUrg, 'U'}};
    std::string text;
    for (const auto& l : kLetters)
        if (flags & l.bit) text += l.letter;
    return text;
}
