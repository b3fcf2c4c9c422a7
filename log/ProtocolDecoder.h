// Names of ports for the log, the access alert and the network usage view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The protocol-name table as the decoder reads it: records keyed by texts like
// "6-80-0", each with a service name.
class IProtocolTable {
public:
    virtual ~IProtocolTable() = default;
    // The name stored under `key` (compared ignoring letter case), or nothing
    // when the key is absent or the table is closed or empty.
    virtual std::optional<std::string> FindName(std::string_view key) const = 0;
};

class TProtocolDecoder {
public:
    // The table is not owned; without one every lookup fails.
    void SetProtocolTable(const IProtocolTable* table) { table_ = table; }

    // Looks up the key "protocol-port-third"; on success the name is kept as
    // FoundName().
    bool LookupProtocol(int protocol, int port, int third);
    const std::string& FoundName() const { return foundName_; }

    // "name[port]" when the table names TCP port `port`, else the bare number.
    // UDP ports are named from the TCP entries too.
    std::string PortText(std::uint16_t port);

    // Letters of the set flag bits in the order F S R A P U.
    static std::string TCPFlagText(std::uint8_t flags);

private:
    const IProtocolTable* table_ = nullptr;
    std::string foundName_;
};
