// Names of ports for the log, the access alert and the network usage view.
#pragma once

#include <cstdint>
#include <string>

#include "store/MemData.h"

class TProtocolDecoder {
public:
    // The port-name table (TDM's tblProtocol), not owned; without one, or
    // while it is closed or empty, every lookup fails.
    void SetProtocolTable(store::TdxMemData* table) { table_ = table; }

    // Locates the key "protocol-port-third" (letter case ignored), which moves
    // the table's cursor; on success the record's cName is kept as FoundName().
    bool LookupProtocol(int protocol, int port, int third);
    const std::string& FoundName() const { return foundName_; }

    // "name[port]" when the table names TCP port `port`, else the bare number.
    // UDP ports are named from the TCP entries too.
    std::string PortText(std::uint16_t port);

    // Letters of the set flag bits in the order F S R A P U.
    static std::string TCPFlagText(std::uint8_t flags);

private:
    store::TdxMemData* table_ = nullptr;
    std::string foundName_;
};
