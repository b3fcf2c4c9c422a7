// Addresses of 16 bytes in network order (IPv6; an IPv4 address as
// ::ffff:a.b.c.d), the form the daemon hands over, as people write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// a.b.c.d for an IPv4 address, else IPv6's text form (2001:db8::1).
std::string AddressText(const std::uint8_t* address16);

// Longest host name shown beside an address; a longer one keeps its start and
// its end (where the domain is) around an ellipsis.
constexpr std::size_t kShownHostName = 48;

// "93.184.216.34 (example.com)": an address's text with the host name a
// program looked up for it; the address text alone when the name is empty.
std::string NamedAddress(const std::string& addressText, const std::string& hostName);

}  // namespace platform
