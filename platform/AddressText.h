// Addresses of 16 bytes in network order (IPv6; an IPv4 address as
// ::ffff:a.b.c.d), the form the daemon hands over, as people write them.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// a.b.c.d for an IPv4 address, else IPv6's text form (2001:db8::1).
std::string AddressText(const std::uint8_t* address16);

}  // namespace platform
