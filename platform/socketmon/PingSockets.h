// The kernel's ICMP echo sockets ("ping" sockets any user in
// net.ipv4.ping_group_range may open), which sock_diag does not list.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/socketmon/SockDiag.h"

namespace socketmon {

// The echo socket whose identifier is `id`, from /proc/net/icmp (icmp6 for
// IPv6) of this network namespace; nullopt when none has it (a raw socket's
// echo, or the kernel's).
std::optional<SocketEntry> FindPingSocket(bool ipv6, std::uint16_t id);
// Every echo socket of both families, for the reconcile.
std::vector<SocketEntry> PingSockets();
// The sockets a table's text lists, as those files hold it.
std::vector<SocketEntry> PingSocketsIn(std::string_view table, bool ipv6);

}  // namespace socketmon
