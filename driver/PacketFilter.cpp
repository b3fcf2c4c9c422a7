#include "driver/PacketFilter.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace waldr {

namespace {

constexpr std::size_t kEthernetHeaderSize = 14;
constexpr std::size_t kIPv4FixedHeaderSize = 20;
constexpr std::uint16_t kLargestLengthField = 1500;
constexpr std::uint8_t kIcmpAny = 255;
constexpr std::uint16_t kAuthorisedPorts = 0xFFFF;
constexpr std::uint8_t kTcpFlagBits = 0x3F;

constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;

// Transport fields a frame may lack when it is cut short or its header length
// points past its end.
enum : std::uint8_t {
    kHasRemotePort = 0x01,
    kHasLocalPort = 0x02,
    kHasTcpFlags = 0x04,
    kHasIcmpType = 0x08,
    kHasIcmpCode = 0x10,
    kAllTransportFields = 0x1F,
};

std::uint16_t BigEndian16(std::uint8_t high, std::uint8_t low) { return std::uint16_t((high << 8) | low); }

bool AppliesTo(const FilterRecord& rule, std::uint8_t direction) {
    return rule.Direction == direction || rule.Direction == kDirBoth;
}

// A rule's TCP flags name a kind of segment. SYN, ACK, FIN and RST say what
// the segment is and must be exactly the rule's; PSH and URG only say how its
// payload is to be handed on, so they must be set when the rule names them
// and are free otherwise. A SYN-only rule thus matches every segment the
// kernel takes as a connection request (SYN without ACK, FIN or RST: a
// listener opens a connection for SYN+PSH, SYN+URG and both alike) and never
// SYN+ACK. ECE and CWR (ECN's SYN+ECE+CWR is a connection request too) lie
// outside the six bits read. Log records keep the packet's own six bits.
constexpr std::uint8_t kSegmentKind = kTcpSyn | kTcpAck | kTcpFin | kTcpRst;
constexpr std::uint8_t kDeliveryHints = kTcpPsh | kTcpUrg;

bool FlagsMatch(std::uint8_t rule, std::uint8_t packet) {
    return ((rule ^ packet) & kSegmentKind) == 0 && (rule & packet & kDeliveryHints) == (rule & kDeliveryHints);
}

// Broadcasts are never judged nor logged: a frame to the limited broadcast
// address, and one received in an Ethernet broadcast frame. The adapter
// under the matcher gives a frame the broadcast destination exactly when the
// kernel routes its packet as a broadcast (the interface's broadcast
// address); a unicast address that happens to end in .255 is judged.
bool IsBroadcast(const std::uint8_t* frame, const FilterRecord& packet, std::uint8_t direction) {
    constexpr std::uint8_t kAllOnes[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return packet.LocalAddr.raw() == 0xFFFFFFFFu || (direction == kDirReceive && std::memcmp(frame, kAllOnes, 6) == 0);
}

}  // namespace

void PacketFilter::Reset() {
    enabled_ = false;
    count_ = 0;
    BuildIndex();
    current_ = {};
    present_ = 0;
    std::fill(std::begin(ring_), std::end(ring_), FilterRecord{});
    write_ = 1;
    read_ = 0;
}

void PacketFilter::Load(const std::uint8_t* data, std::size_t size) {
    count_ = 0;
    // Inputs longer than the table load its first kMaxFilterRecords records.
    const std::size_t records = data ? std::min(size / kFilterRecordSize, kMaxFilterRecords) : 0;
    if (records) std::memcpy(table_, data, records * kFilterRecordSize);
    count_ = records;
    BuildIndex();
}

void PacketFilter::SetEnabled(bool on) { enabled_ = on; }

bool PacketFilter::Enabled() const { return enabled_; }

std::size_t PacketFilter::Count() const { return count_; }

void PacketFilter::SetAuthorisedPorts(const AuthorisedPortSource* source) { ports_ = source; }

// The group searches of a match ("first record of this ether type", "first
// record of this protocol from here on") are answered from these indexes, so a
// match costs the rules it runs and not the length of the table before them.
// The searches keep their exact meaning on tables that are not grouped.
void PacketFilter::BuildIndex() {
    std::uint16_t perProtocol[256] = {};
    for (std::size_t i = 0; i < count_; ++i) ++perProtocol[table_[i].IpProtocol];
    protocolStart_[0] = 0;
    for (std::size_t p = 0; p < 256; ++p) protocolStart_[p + 1] = std::uint16_t(protocolStart_[p] + perProtocol[p]);
    std::uint16_t next[256];
    std::copy(protocolStart_, protocolStart_ + 256, next);
    for (std::size_t i = 0; i < count_; ++i) byProtocol_[next[table_[i].IpProtocol]++] = std::uint16_t(i);

    for (std::size_t i = count_; i-- > 0;) {
        const FilterRecord& rule = table_[i];
        const bool sameAsNext =
            i + 1 < count_ && table_[i + 1].EtherType == rule.EtherType && table_[i + 1].IpProtocol == rule.IpProtocol;
        runEnd_[i] = sameAsNext ? runEnd_[i + 1] : std::uint16_t(i + 1);
        const std::uint32_t remoteMask = rule.RemoteMask.raw();
        const std::uint32_t localMask = rule.LocalMask.raw();
        addressTests_[i] = {rule.RemoteAddr.raw() & remoteMask, remoteMask, rule.LocalAddr.raw() & localMask,
                            localMask};
    }

    etherTypeCount_ = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        const std::uint16_t etherType = table_[i].EtherType.raw();
        if (i > 0 && table_[i - 1].EtherType.raw() == etherType) continue;
        if (std::find(etherTypes_, etherTypes_ + etherTypeCount_, etherType) != etherTypes_ + etherTypeCount_) continue;
        etherTypes_[etherTypeCount_] = etherType;
        etherFirst_[etherTypeCount_] = std::uint16_t(i);
        ++etherTypeCount_;
    }
    BuildFlagClasses();
}

void PacketFilter::BuildFlagClasses() {
    // The flag values rules test, as bits; a rule's bits above the six are
    // read by no test, so a rule of those alone tests the value 0.
    std::uint64_t ruleFlags = 0;
    for (std::size_t i = 0; i < count_; ++i)
        if (table_[i].TcpFlags != 0) ruleFlags |= 1ull << (table_[i].TcpFlags & kTcpFlagBits);
    auto signature = [&](std::uint8_t flags) {
        std::uint64_t matched = 0;
        for (unsigned rule = 0; rule <= kTcpFlagBits; ++rule)
            if ((ruleFlags >> rule & 1) && FlagsMatch(std::uint8_t(rule), flags)) matched |= 1ull << rule;
        return matched;
    };
    std::uint64_t signatures[64];
    for (unsigned flags = 0; flags <= kTcpFlagBits; ++flags) {
        signatures[flags] = signature(std::uint8_t(flags));
        flagClass_[flags] = std::uint8_t(flags);
        for (unsigned earlier = 0; earlier < flags; ++earlier)
            if (signatures[earlier] == signatures[flags]) {
                flagClass_[flags] = flagClass_[earlier];
                break;
            }
    }
}

std::size_t PacketFilter::FirstWithEtherType(std::uint16_t etherType) const {
    for (std::size_t k = 0; k < etherTypeCount_; ++k)
        if (etherTypes_[k] == etherType) return etherFirst_[k];
    return count_;
}

std::size_t PacketFilter::FirstWithProtocol(std::uint8_t protocol, std::size_t from) const {
    const std::uint16_t* begin = byProtocol_ + protocolStart_[protocol];
    const std::uint16_t* end = byProtocol_ + protocolStart_[protocol + 1];
    const std::uint16_t* found = std::lower_bound(begin, end, from);
    return found == end ? count_ : *found;
}

// Reads only what the frame holds: a field beyond its end is left as the
// previous frame set it, exactly like a field that does not apply to this
// protocol, and transport fields are marked present only when read.
void PacketFilter::ParseIPv4(const std::uint8_t* frame, std::size_t size, std::uint8_t direction) {
    const std::uint8_t* ip = frame + kEthernetHeaderSize;
    const std::size_t ipSize = size - kEthernetHeaderSize;
    const bool sent = direction == kDirSend;
    NetU32& sourceAddr = sent ? current_.LocalAddr : current_.RemoteAddr;
    NetU32& destinationAddr = sent ? current_.RemoteAddr : current_.LocalAddr;
    if (ipSize > 9) current_.IpProtocol = ip[9];
    if (ipSize >= 16) std::memcpy(sourceAddr.bytes, ip + 12, 4);
    if (ipSize >= 20) std::memcpy(destinationAddr.bytes, ip + 16, 4);
    if (ipSize <= 9) return;

    const std::size_t offset = 4 * std::size_t(ip[0] & 0x0F);
    auto has = [&](std::size_t at) { return offset + at < ipSize; };
    auto transport = [&](std::size_t at) { return ip[offset + at]; };
    switch (current_.IpProtocol) {
        case kProtocolIcmp:
            if (has(0)) {
                current_.LocalPortLow.bytes[0] = transport(0);
                present_ |= kHasIcmpType;
            }
            if (has(1)) {
                current_.LocalPortLow.bytes[1] = transport(1);
                present_ |= kHasIcmpCode;
            }
            break;
        case kProtocolTcp:
        case kProtocolUdp: {
            LeU16& sourcePort = sent ? current_.LocalPortLow : current_.RemotePortLow;
            LeU16& destinationPort = sent ? current_.RemotePortLow : current_.LocalPortLow;
            const std::uint8_t sourceBit = sent ? kHasLocalPort : kHasRemotePort;
            const std::uint8_t destinationBit = sent ? kHasRemotePort : kHasLocalPort;
            if (has(1)) {
                sourcePort = BigEndian16(transport(0), transport(1));
                present_ |= sourceBit;
            }
            if (has(3)) {
                destinationPort = BigEndian16(transport(2), transport(3));
                present_ |= destinationBit;
            }
            if (current_.IpProtocol == kProtocolTcp && has(13)) {
                current_.TcpFlags = transport(13) & kTcpFlagBits;
                present_ |= kHasTcpFlags;
            }
            break;
        }
        default: break;
    }
}

// A frame the matcher cannot classify passes. That covers a frame too short
// for its Ethernet header or for the IPv4 addresses, and a frame whose
// transport header is cut short: when a rule's verdict would depend on a
// field the frame does not hold (a port, the TCP flags, the ICMP type or
// code), the match ends there with pass; log records written before stay.
std::uint8_t PacketFilter::Match(const std::uint8_t* frame, std::size_t size, std::uint8_t direction,
                                 const PacketAddresses* full) {
    if (!enabled_ || count_ == 0) return kActionPass;
    full_ = full;
    if (!frame || size < kEthernetHeaderSize) return kActionPass;

    std::memcpy(current_.EtherType.bytes, frame + 12, 2);
    current_.Direction = direction;
    const std::uint16_t etherType = current_.EtherType.host();
    if (etherType <= kLargestLengthField) return kActionPass;
    if (etherType == kEtherTypeIPv4) {
        present_ = 0;
        ParseIPv4(frame, size, direction);
        if (size < kEthernetHeaderSize + kIPv4FixedHeaderSize) return kActionPass;
        if (IsBroadcast(frame, current_, direction)) return kActionPass;
    } else {
        // Other ether types are judged on the fields an earlier frame left,
        // as they always were; only IPv4 frames are read beyond the ether type.
        present_ = kAllTransportFields;
    }
    return Decide();
}

// The rules' verdict on the packet in current_, whose fields present_ names.
std::uint8_t PacketFilter::Decide() {
    const std::size_t groupStart = FirstWithEtherType(current_.EtherType.raw());
    if (groupStart == count_) return kActionPass;

    std::uint8_t result = kActionPass;
    std::size_t protocolSearchStart = 0;
    const std::size_t addressRules = FirstWithProtocol(0, groupStart);
    if (addressRules < count_) {
        result = RunAddressRules(addressRules);
        if (result != kActionContinue) return result;
        protocolSearchStart = addressRules;
    }
    const std::size_t protocolRules = FirstWithProtocol(current_.IpProtocol, protocolSearchStart);
    if (protocolRules == count_) return result;
    return RunProtocolRules(protocolRules);
}

inline PacketFilter::PacketKey PacketFilter::CurrentKey() const {
    return {current_.RemoteAddr.raw(), current_.LocalAddr.raw(), current_.EtherType.raw(), current_.IpProtocol,
            current_.Direction};
}

// Scans copy the packet's fields into a key first, and inside a run of
// records of the packet's own group test only direction and addresses (from
// the aligned copies made at load), the costs that remain per record.
inline bool PacketFilter::AddressesMatch(std::size_t index, const PacketKey& key) const {
    const AddressTest& t = addressTests_[index];
    return (key.remote & t.remoteMask) == t.remoteValue && (key.local & t.localMask) == t.localValue;
}

// A scan ends at the first record that applies to the packet's direction and
// belongs to another group. Returns the end of the packet's group run that
// begins at the first applicable record from `index`, or `index` itself
// when that record (or the table's end) ends the scan.
inline std::size_t PacketFilter::GroupRunEnd(std::size_t index, const PacketKey& key) const {
    while (index < count_ && !AppliesTo(table_[index], key.direction)) ++index;
    if (index == count_) return count_;
    const FilterRecord& rule = table_[index];
    if (rule.EtherType.raw() != key.etherType || rule.IpProtocol != key.protocol) return index;
    return runEnd_[index];
}

// An address-only rule that matches decides, unless its action is continue;
// once the group's address-only rules are over without a decision, the
// protocol rules are consulted only after a continue.
std::uint8_t PacketFilter::RunAddressRules(std::size_t from) {
    PacketKey key = CurrentKey();
    key.protocol = 0;
    std::uint8_t result = kActionPass;
    for (std::size_t i = from, end; (end = GroupRunEnd(i, key)) > i; i = end) {
        for (; i < end; ++i) {
            const FilterRecord& rule = table_[i];
            if (!AppliesTo(rule, key.direction) || !AddressesMatch(i, key)) continue;
            result = rule.Action;
            if (result != kActionContinue) {
                if (rule.AlertType != 0) WriteLog(rule);
                return result;
            }
        }
    }
    return result;
}

std::uint8_t PacketFilter::RunProtocolRules(std::size_t from) {
    const PacketKey key = CurrentKey();
    std::uint8_t result = kActionPass;
    for (std::size_t i = from, end; (end = GroupRunEnd(i, key)) > i; i = end) {
        for (; i < end; ++i) {
            const FilterRecord& rule = table_[i];
            if (!AppliesTo(rule, key.direction) || !AddressesMatch(i, key)) continue;
            const Outcome outcome = ProtocolTest(rule);
            if (outcome == Outcome::Unknown) return kActionPass;
            if (outcome == Outcome::NoMatch) continue;
            if (rule.AlertType != 0) WriteLog(rule);
            result = rule.Action;
            if (result != kActionContinue) return result;
        }
    }
    return result;
}

// Three-valued: a condition the frame's own fields already fail makes the rule
// not match, even when another condition is on a field the frame lacks.
// The addresses are tested by the caller.
inline PacketFilter::Outcome PacketFilter::ProtocolTest(const FilterRecord& rule) const {
    Outcome outcome = Outcome::Match;
    auto require = [&outcome](Outcome part) {
        if (part == Outcome::NoMatch) return false;
        if (part == Outcome::Unknown) outcome = Outcome::Unknown;
        return true;
    };
    auto equal = [this](std::uint8_t ruleValue, std::uint8_t packetValue, std::uint8_t bit) {
        if (!(present_ & bit)) return Outcome::Unknown;
        return ruleValue == packetValue ? Outcome::Match : Outcome::NoMatch;
    };
    auto flags = [this](std::uint8_t ruleFlags) {
        if (!(present_ & kHasTcpFlags)) return Outcome::Unknown;
        return FlagsMatch(ruleFlags, current_.TcpFlags) ? Outcome::Match : Outcome::NoMatch;
    };
    switch (current_.IpProtocol) {
        case kProtocolIcmp:
            if (rule.IcmpType() != kIcmpAny && !require(equal(rule.IcmpType(), current_.IcmpType(), kHasIcmpType)))
                return Outcome::NoMatch;
            if (rule.IcmpCode() != kIcmpAny && !require(equal(rule.IcmpCode(), current_.IcmpCode(), kHasIcmpCode)))
                return Outcome::NoMatch;
            return outcome;
        case kProtocolTcp:
        case kProtocolUdp:
            if (!require(PortTest(rule.RemotePortLow, rule.RemotePortHigh, current_.RemotePortLow, kHasRemotePort)))
                return Outcome::NoMatch;
            if (!require(PortTest(rule.LocalPortLow, rule.LocalPortHigh, current_.LocalPortLow, kHasLocalPort)))
                return Outcome::NoMatch;
            if (current_.IpProtocol == kProtocolTcp && rule.TcpFlags != 0 &&
                !require(flags(rule.TcpFlags)))
                return Outcome::NoMatch;
            return outcome;
        default: return outcome;
    }
}

// Low = high = 0xFFFF names the ports opened by programs that are not denied;
// otherwise low 0 is any port, high 0 a single port, else an inclusive range.
inline PacketFilter::Outcome PacketFilter::PortTest(std::uint16_t low, std::uint16_t high, std::uint16_t port,
                                                    std::uint8_t present) const {
    const bool authorised = low == kAuthorisedPorts && high == kAuthorisedPorts;
    if (!authorised && low == 0) return Outcome::Match;
    if (!(present_ & present)) return Outcome::Unknown;
    bool match;
    if (authorised) {
        readAuthorisedPorts_ = true;
        match = ports_ && ports_->IsAuthorisedPort(current_.IpProtocol, port);
    } else if (high == 0)
        match = port == low;
    else
        match = low <= port && port <= high;
    return match ? Outcome::Match : Outcome::NoMatch;
}

// The ring keeps one slot free, so it holds at most kLogRingSlots - 2 unread
// records; a record that finds it full is dropped.
void PacketFilter::WriteLog(const FilterRecord& rule) {
    if (analysing_) {
        wouldLog_ = true;
        return;
    }
    const std::size_t next = (write_ + 1) % kLogRingSlots;
    if (next == read_) return;
    current_.Action = rule.Action;
    current_.AlertType = rule.AlertType;
    ring_[write_] = FilterRecord{};
    std::memcpy(&ring_[write_], &current_, kCurrentPacketSize);
    PacketAddresses& addresses = ringAddresses_[write_];
    if (full_ != nullptr) {
        addresses = *full_;
    } else {
        std::memcpy(addresses.local, byteorder::MappedIpv4(current_.LocalAddr.raw()).data(), kAddressSize);
        std::memcpy(addresses.remote, byteorder::MappedIpv4(current_.RemoteAddr.raw()).data(), kAddressSize);
    }
    write_ = next;
}

// The packet as ParseIPv4 would leave it for a whole IPv4 frame of the flow.
void PacketFilter::SetCurrentFlowPacket(const FlowView& flow, std::uint8_t direction, std::uint8_t flags) {
    current_.EtherType.setHost(kEtherTypeIPv4);
    current_.Direction = direction;
    current_.IpProtocol = flow.protocol;
    current_.LocalAddr = flow.localAddr;
    current_.RemoteAddr = flow.remoteAddr;
    current_.LocalPortLow = flow.localPort;
    current_.RemotePortLow = flow.remotePort;
    current_.TcpFlags = flags;
    present_ = kHasLocalPort | kHasRemotePort | (flow.protocol == kProtocolTcp ? kHasTcpFlags : 0);
}

// Runs the match itself over the flow's packets: both directions and, for
// TCP, every combination of the flags the matcher reads (the two high bits
// are not) that may skip it. The frame state of the last real match is put
// back, since frames of other ether types are judged on what it left.
FlowAnalysis PacketFilter::AnalyseFlow(const FlowView& flow, SkipSpan span) {
    if (!enabled_ || count_ == 0) return {true, false};
    if (flow.protocol != kProtocolTcp && flow.protocol != kProtocolUdp) return {};
    const FilterRecord savedPacket = current_;
    const std::uint8_t savedPresent = present_;
    analysing_ = true;
    wouldLog_ = false;
    readAuthorisedPorts_ = false;
    bool pass = true;
    const std::uint8_t lastFlags = flow.protocol == kProtocolTcp ? kTcpFlagBits : 0;
    for (std::uint8_t direction : {kDirReceive, kDirSend}) {
        std::uint64_t judged = 0;  // flag classes
        for (unsigned flags = 0; flags <= lastFlags && pass && !wouldLog_; ++flags) {
            if (!MaySkipFlags(span, std::uint8_t(flags)) || (judged >> flagClass_[flags] & 1)) continue;
            judged |= 1ull << flagClass_[flags];
            SetCurrentFlowPacket(flow, direction, std::uint8_t(flags));
            pass = Decide() != kActionBlock;
        }
    }
    const FlowAnalysis result{pass && !wouldLog_, readAuthorisedPorts_};
    analysing_ = false;
    current_ = savedPacket;
    present_ = savedPresent;
    return result;
}

// Copies whole records only, as many as `size` holds; records that do not fit
// stay unread for the next call.
std::size_t PacketFilter::ReadLog(std::uint8_t* out, std::size_t size) { return DrainLog(out, size, false); }

std::size_t PacketFilter::ReadLogAddressed(std::uint8_t* out, std::size_t size) {
    return DrainLog(out, size, true);
}

std::size_t PacketFilter::DrainLog(std::uint8_t* out, std::size_t size, bool addressed) {
    if (!out) return 0;
    const std::size_t stride = addressed ? kLogAddressedRecordSize : kFilterRecordSize;
    std::size_t copied = 0;
    for (std::size_t slot = (read_ + 1) % kLogRingSlots; slot != write_ && copied + stride <= size;
         slot = (slot + 1) % kLogRingSlots) {
        std::memcpy(out + copied, &ring_[slot], kFilterRecordSize);
        if (addressed) std::memcpy(out + copied + kFilterRecordSize, &ringAddresses_[slot], sizeof(PacketAddresses));
        copied += stride;
        read_ = slot;
    }
    return copied;
}

}  // namespace waldr
