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

}  // namespace platform
