#include "platform/ndis/InterfaceAdapters.h"

#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/ndis/Ipv6.h"

namespace ndis {

InterfaceAdapters::InterfaceAdapters(Ndis& ndis, ModelProtocol& protocol)
    : ndis_(ndis), protocol_(protocol), frame_(kMaxFrameSize) {}

void InterfaceAdapters::SetBindingsChanged(std::function<void()> changed) { bindingsChanged_ = std::move(changed); }

void InterfaceAdapters::AddPresent() {
    loopback_ = if_nametoindex("lo");
    if (struct if_nameindex* names = if_nameindex()) {
        for (const struct if_nameindex* n = names; n->if_index != 0; ++n)
            if (std::strcmp(n->if_name, "lo") != 0 && !adapters_.count(n->if_index)) Add(n->if_index);
        if_freenameindex(names);
    }
    if (bindingsChanged_) bindingsChanged_();
}

NdisHandle InterfaceAdapters::AdapterFor(std::uint32_t ifindex) {
    auto it = adapters_.find(ifindex);
    if (it != adapters_.end()) return it->second;
    const NdisHandle adapter = Add(ifindex);
    if (bindingsChanged_) bindingsChanged_();
    return adapter;
}

// The adapter of an interface that went away serves the next new one, so
// there are never more adapters than interfaces seen at once (veth pairs of
// containers come and go all day); it keeps the name it was made with.
NdisHandle InterfaceAdapters::Add(std::uint32_t ifindex) {
    char name[IF_NAMESIZE + 8] = {};
    for (auto it = adapters_.begin(); it != adapters_.end(); ++it) {
        if (if_indextoname(it->first, name)) continue;
        const NdisHandle adapter = it->second;
        adapters_.erase(it);
        adapters_[ifindex] = adapter;
        return adapter;
    }
    if (!if_indextoname(ifindex, name)) std::snprintf(name, sizeof name, "if%u", ifindex);
    // The model protocol binds the new adapter as NDIS offers it.
    const NdisHandle adapter = ndis_.AddAdapter({.name = name, .keepFrames = false});
    adapters_[ifindex] = adapter;
    return adapter;
}

// A received broadcast goes up in an Ethernet broadcast frame, as a card
// hands it over; everything else carries no addresses.
bool InterfaceAdapters::Pass(bool outgoing, bool broadcast, std::uint32_t ifindex, const std::uint8_t* ip,
                             std::size_t size) {
    const NdisHandle adapter = AdapterFor(ifindex);
    if (adapter == 0) return true;
    std::fill(frame_.begin(), frame_.begin() + 12, 0);
    if (broadcast) std::fill(frame_.begin(), frame_.begin() + 6, 0xFF);
    frame_[12] = 0x08;
    frame_[13] = 0x00;
    std::uint8_t* const frameIp = frame_.data() + kEthernetHeaderSize;
    const std::size_t room = kMaxFrameSize - kEthernetHeaderSize;
    std::size_t n;
    const bool ipv6 = size >= kIpv6HeaderSize && ip[0] >> 4 == 6;
    if (size > 0 && ip[0] >> 4 == 6) {
        n = MapIpv6ForMatching(ip, size, frameIp, room);
    } else {
        n = std::min<std::size_t>(size, room);
        std::memcpy(frameIp, ip, n);
    }
    const std::size_t frameSize = kEthernetHeaderSize + n;
    const ScopedIpv6Packet original(ipv6 ? ip : nullptr);
    // A send that a filter drops comes back "not accepted"; one that reaches
    // the adapter comes back with the adapter's success.
    if (outgoing) return protocol_.Send(adapter, frame_.data(), frameSize) == kStatusSuccess;
    return protocol_.IndicateReceive(adapter, frame_.data(), frameSize);
}

}  // namespace ndis
