// Small text and address helpers shared by the log, the filter compiler and
// the rule and settings editors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace store {

// Short name of an IP protocol number; "UNKNOW" for numbers without one.
std::string ProtocolName(int protocol);

// Tidies an address text as typed into a masked edit: blanks removed, each
// dot-separated group rewritten as a decimal number (0 when empty or not a
// number). Group values are not range-checked and a trailing dot is kept.
std::string NormalizeIPText(std::string_view text);

// The class A/B/C mask of an address (255.255.255.255 for classes D and E);
// both in network byte order.
std::uint32_t ClassfulMask(std::uint32_t address);
// The same from and to dotted text; an address that does not parse gets
// 255.255.255.255.
std::string ClassfulMaskText(std::string_view address);

// An IPv4 address or mask (network order) as dotted decimal.
std::string DottedText(std::uint32_t networkOrder);
// The mask of a prefix length 0..32, in network order.
std::uint32_t PrefixMask(unsigned bits);
// A mask text (tidied first, as typed into a masked edit) that is a netmask:
// leading ones, at least one, then zeros. Nothing for any other text.
std::optional<std::uint32_t> ParseNetMask(std::string_view text);
// The mask a local-network address is matched with: its stored mask when
// that is a netmask, else the class mask of the address, the only one known
// for an address typed without its network's.
std::uint32_t LocalNetMaskOf(std::uint32_t address, std::string_view storedMask);

}  // namespace store
