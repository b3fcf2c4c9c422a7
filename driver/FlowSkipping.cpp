#include "driver/FlowSkipping.h"

#include <cstring>

#include "platform/ndis/Ipv6.h"

namespace waldr {

namespace {

constexpr std::uint8_t kProtocolTcp = 6;

std::uint16_t Be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

// The flow as the matcher sees it; an IPv6 one has the addresses 0.0.0.0.
bool ViewOf(const ndis::QueuedPacket& packet, FlowView& flow) {
    std::size_t offset = 0;
    std::uint8_t protocol = 0;
    if (!ndis::FindTransport(packet.ip, packet.size, offset, protocol) || protocol != kProtocolTcp ||
        packet.size < offset + 4)
        return false;
    const std::uint8_t* ports = packet.ip + offset;
    const std::uint16_t source = Be16(ports), destination = Be16(ports + 2);
    flow = FlowView{protocol, {}, {}, packet.outgoing ? source : destination, packet.outgoing ? destination : source};
    if (packet.ip[0] >> 4 == 4) {
        std::memcpy((packet.outgoing ? flow.localAddr : flow.remoteAddr).bytes, packet.ip + 12, 4);
        std::memcpy((packet.outgoing ? flow.remoteAddr : flow.localAddr).bytes, packet.ip + 16, 4);
    }
    return true;
}

}  // namespace

// A port's answer may change while the flow is analysed: the ports are noted
// as relied on before the change counter is read again, so a change either
// shows in that counter (no mark) or finds them noted (a new generation).
bool FlowSkipping::MaySkip(const ndis::QueuedPacket& packet) {
    FlowView flow;
    if (!ViewOf(packet, flow)) return false;
    const std::uint64_t before = changes_.load();
    FlowAnalysis analysis;
    {
        std::lock_guard lock(driver_.FilterLock());
        analysis = driver_.Filter().AnalyseFlow(flow);
    }
    if (!analysis.canSkip) return false;
    if (!analysis.usesAuthorisedPorts) return true;
    {
        std::lock_guard lock(mu_);
        relied_.insert({flow.protocol, flow.localPort});
        relied_.insert({flow.protocol, flow.remotePort});
    }
    return changes_.load() == before;
}

bool FlowSkipping::AuthorisedPortChanged(std::uint8_t protocol, std::uint16_t port) {
    ++changes_;
    std::lock_guard lock(mu_);
    return relied_.count({protocol, port}) != 0;
}

void FlowSkipping::Forget() {
    std::lock_guard lock(mu_);
    relied_.clear();
}

}  // namespace waldr
