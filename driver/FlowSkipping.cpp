#include "driver/FlowSkipping.h"

#include <netinet/in.h>

#include "platform/socketmon/PacketHeaders.h"

namespace waldr {

namespace {

// The flow as the matcher sees it; an IPv6 one has the addresses 0.0.0.0.
bool ViewOf(const ndis::QueuedPacket& packet, FlowView& flow) {
    socketmon::ParsedPacket p;
    if (socketmon::ParsePacket(packet, p) != socketmon::ParseResult::Parsed || p.protocol != IPPROTO_TCP) return false;
    flow = FlowView{p.protocol, {}, {}, p.localPort, p.remotePort};
    flow.localAddr.setRaw(p.localAddr);
    flow.remoteAddr.setRaw(p.remoteAddr);
    return true;
}

}  // namespace

// A port's answer may change while the flow is analysed: the ports are noted
// as relied on before the change counter is read again, so a change either
// shows in that counter (no mark) or finds them noted (a new generation).
bool FlowSkipping::MaySkip(const ndis::QueuedPacket& packet, ndis::SkipSpan span) {
    FlowView flow;
    if (!ViewOf(packet, flow)) return false;
    const std::uint64_t before = changes_.load();
    FlowAnalysis analysis;
    {
        std::lock_guard lock(driver_.FilterLock());
        analysis = driver_.Filter().AnalyseFlow(flow, span);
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
