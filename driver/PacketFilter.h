// The driver's packet filter: filter table, matcher and packet log ring.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "driver/shared/DriverRecords.h"
#include "platform/ndis/SkipSpan.h"

namespace waldr {

// Answers whether a local port was opened by a program that is not denied
// (the address objects the transport interception keeps).
class AuthorisedPortSource {
public:
    virtual bool IsAuthorisedPort(std::uint8_t protocol, std::uint16_t port) const = 0;

protected:
    ~AuthorisedPortSource() = default;
};

// A TCP or UDP flow as the matcher sees its packets: addresses as they stand
// in the record layout (0.0.0.0 for IPv6), ports in host order.
struct FlowView {
    std::uint8_t protocol;
    NetU32 localAddr;
    NetU32 remoteAddr;
    std::uint16_t localPort;
    std::uint16_t remotePort;
};

// TCP packets that carry none of these flags may pass in the kernel without
// a match once their flow is known to pass them all; the others always come
// to the matcher (they open and close connections).
constexpr std::uint8_t kFlagsAlwaysMatched = kTcpSyn | kTcpFin | kTcpRst;

using ndis::SkipSpan;
// Whether a packet with these flags may skip the matcher under `span`.
constexpr bool MaySkipFlags(SkipSpan span, std::uint8_t flags) {
    return span == SkipSpan::Traffic ? (flags & kFlagsAlwaysMatched) == 0 : (flags & (kTcpSyn | kTcpAck)) != kTcpSyn;
}

struct FlowAnalysis {
    // Every packet of the flow, both ways, with any flags the span lets
    // skip, passes without writing a log record.
    bool canSkip = false;
    // The verdict read the authorised-port state of the flow's ports.
    bool usesAuthorisedPorts = false;
};

class PacketFilter {
public:
    // Filter off, no records, log ring empty (W = 1, R = 0).
    void Reset();
    // Loads size / 34 records (at most 1000); a partial trailing record is ignored.
    void Load(const std::uint8_t* data, std::size_t size);
    void SetEnabled(bool on);
    bool Enabled() const;
    std::size_t Count() const;
    // Judges one frame (Ethernet header first). Returns the action: 0 drop, else pass.
    // `full` names the addresses of the packet the frame stands for when
    // the frame's own cannot (an IPv6 packet's); log records keep them.
    // Not reentrant: callers serialise matches.
    std::uint8_t Match(const std::uint8_t* frame, std::size_t size, std::uint8_t direction,
                       const PacketAddresses* full = nullptr);
    // Copies the unread log records, oldest first, never more than `size`
    // bytes; ReadLogAddressed follows each with its packet's full addresses.
    std::size_t ReadLog(std::uint8_t* out, std::size_t size);
    std::size_t ReadLogAddressed(std::uint8_t* out, std::size_t size);
    void SetAuthorisedPorts(const AuthorisedPortSource* source);
    // Judges, without logging anything, every packet the flow may carry
    // that `span` lets skip, under the loaded table, switch and
    // authorised-port state. Not reentrant with Match: callers hold the same lock.
    FlowAnalysis AnalyseFlow(const FlowView& flow, SkipSpan span = SkipSpan::Traffic);
    // The packet the last Match judged, in record layout (protocol, addresses, direction).
    const FilterRecord& CurrentPacket() const { return current_; }

private:
    enum class Outcome : std::uint8_t { NoMatch, Match, Unknown };
    struct PacketKey {
        std::uint32_t remote;
        std::uint32_t local;
        std::uint16_t etherType;
        std::uint8_t protocol;
        std::uint8_t direction;
    };

    void BuildIndex();
    void BuildFlagClasses();
    std::size_t FirstWithEtherType(std::uint16_t etherType) const;
    std::size_t FirstWithProtocol(std::uint8_t protocol, std::size_t from) const;
    void ParseIPv4(const std::uint8_t* frame, std::size_t size, std::uint8_t direction);
    std::uint8_t Decide();
    void SetCurrentFlowPacket(const FlowView& flow, std::uint8_t direction, std::uint8_t flags);
    std::uint8_t RunAddressRules(std::size_t from);
    std::uint8_t RunProtocolRules(std::size_t from);
    PacketKey CurrentKey() const;
    bool AddressesMatch(std::size_t index, const PacketKey& key) const;
    std::size_t GroupRunEnd(std::size_t index, const PacketKey& key) const;
    Outcome ProtocolTest(const FilterRecord& rule) const;
    Outcome PortTest(std::uint16_t low, std::uint16_t high, std::uint16_t port, std::uint8_t present) const;
    void WriteLog(const FilterRecord& rule);
    std::size_t DrainLog(std::uint8_t* out, std::size_t size, bool addressed);

    FilterRecord table_[kMaxFilterRecords] = {};
    std::size_t count_ = 0;
    // Switched by device calls on connection threads and read by anyone
    // asking for the state, not only under the filter lock.
    std::atomic<bool> enabled_{false};

    // Where each protocol's records lie, in table order (filled at load), and
    // the first record of each ether type: the group searches of a match use
    // these instead of walking the table.
    std::uint16_t byProtocol_[kMaxFilterRecords] = {};
    std::uint16_t protocolStart_[257] = {};
    std::uint16_t etherTypes_[kMaxFilterRecords] = {};
    std::uint16_t etherFirst_[kMaxFilterRecords] = {};
    std::size_t etherTypeCount_ = 0;
    // Per record: where its run of records with the same ether type and
    // protocol ends, and its addresses already masked, in aligned words.
    struct AddressTest {
        std::uint32_t remoteValue;
        std::uint32_t remoteMask;
        std::uint32_t localValue;
        std::uint32_t localMask;
    };
    std::uint16_t runEnd_[kMaxFilterRecords] = {};
    // For each value of the six TCP flag bits, the smallest value every rule
    // of the table tells apart from it no better: the flags are read by
    // nothing but the rules' flag tests, so one value of each class stands
    // for all in the flow analysis.
    std::uint8_t flagClass_[64] = {};
    AddressTest addressTests_[kMaxFilterRecords] = {};

    // The frame being judged, in record layout (bytes 0-21 are meaningful).
    FilterRecord current_ = {};
    // Which transport fields the frame being judged actually holds.
    std::uint8_t present_ = 0;

    const PacketAddresses* full_ = nullptr;  // of the frame being judged

    FilterRecord ring_[kLogRingSlots] = {};
    PacketAddresses ringAddresses_[kLogRingSlots] = {};
    std::size_t write_ = 1;
    std::size_t read_ = 0;

    const AuthorisedPortSource* ports_ = nullptr;

    // While a flow is analysed: log records are noted instead of written,
    // and reads of the authorised-port state are noted.
    bool analysing_ = false;
    bool wouldLog_ = false;
    mutable bool readAuthorisedPorts_ = false;
};

}  // namespace waldr
