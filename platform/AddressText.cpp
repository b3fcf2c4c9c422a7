#include "platform/AddressText.h"

#include <arpa/inet.h>

#include <cstring>

namespace platform {

std::string AddressText(const std::uint8_t* address16) {
    in6_addr v6{};
    std::memcpy(&v6, address16, sizeof v6);
    char text[INET6_ADDRSTRLEN] = {};
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    in_addr v4{};
    std::memcpy(&v4.s_addr, &v6.s6_addr[12], sizeof v4.s_addr);
    return ::inet_ntop(AF_INET, &v4, text, sizeof text);
}

std::string NamedAddress(const std::string& addressText, const std::string& hostName) {
    if (hostName.empty()) return addressText;
    if (hostName.size() <= kShownHostName) return addressText + " (" + hostName + ")";
    // Names are ASCII (the daemon writes other bytes as \DDD), so cutting by byte splits no character.
    const std::size_t tail = kShownHostName / 2, head = kShownHostName - tail - 1;
    return addressText + " (" + hostName.substr(0, head) + "\u2026" + hostName.substr(hostName.size() - tail) + ")";
}

}  // namespace platform
