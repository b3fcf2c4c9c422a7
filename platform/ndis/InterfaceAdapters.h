// One NDIS adapter per network interface, bound by the model protocol as it
// is made, and the frames that stand for queued packets passed through those
// bindings: an IPv4 packet behind a 14-byte Ethernet header, an IPv6 packet
// as the IPv4 packet that stands for it (platform/ndis/Ipv6.h). Loopback has
// no adapter: its packets are never judged by the IP rules. The queue
// reader's alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/ndis/ModelProtocol.h"
#include "platform/ndis/Ndis.h"

namespace ndis {

class InterfaceAdapters {
public:
    InterfaceAdapters(Ndis& ndis, ModelProtocol& protocol);

    // Called after new adapters were bound: bindings made after the driver
    // hooked NDIS send unjudged until it hooks them too.
    void SetBindingsChanged(std::function<void()> changed);
    // An adapter for every interface there is but loopback.
    void AddPresent();
    bool IsLoopback(std::uint32_t ifindex) const { return ifindex == loopback_; }
    // Whether the packet's frame reaches the end of its chain on its
    // interface's binding: a send its adapter's send handler, a receive the
    // protocol's receive handler. Makes the adapter of an interface seen
    // for the first time.
    bool Pass(bool outgoing, bool broadcast, std::uint32_t ifindex, const std::uint8_t* ip, std::size_t size);
    std::size_t Count() const { return adapters_.size(); }

private:
    NdisHandle AdapterFor(std::uint32_t ifindex);
    NdisHandle Add(std::uint32_t ifindex);

    Ndis& ndis_;
    ModelProtocol& protocol_;
    std::function<void()> bindingsChanged_;
    std::uint32_t loopback_ = 0;
    std::map<std::uint32_t, NdisHandle> adapters_;  // by interface index
    std::vector<std::uint8_t> frame_;
};

}  // namespace ndis
