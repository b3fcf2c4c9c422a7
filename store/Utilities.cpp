/*
 * Converts IPv4 addresses, masks and protocol numbers to and from text. Typed text passes through
 * NormalizeIPText before inet_pton sees it, so ParseNetMask and ClassfulMaskText accept blanks and
 * empty groups. Addresses and masks enter and leave in network byte order; host order is used only
 * inside, for the bit tests and shifts. No state is kept between calls.
 */
#include "store/Utilities.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace store {

std::string ProtocolName(int protocol) {
    switch (protocol) {
        case 0: return "IP";
        case 1: return "ICMP";
        case 2: return "IGMP";
        case 3: return "GGP";
        case 6: return "TCP";
        case 12: return "PUP";
        case 17: return "UDP";
        case 22: return "IDP";
        case 77: return "ND";
        case 255: return "RAW";
        default: return "UNKNOW";
    }
}

namespace {

// Decimal value of a whole piece, 0 when it is not a number that fits.
long long PieceValue(std::string_view piece) {
    // from_chars takes a minus sign but no plus, so a plus is dropped first. The whole piece must
    // be consumed: 80x gives 0, and so does 2147483648, which does not fit an int.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (piece.empty() || error != std::errc() || end != piece.data() + piece.size()) return 0;
    return value;
}

std::string_view TrimControls(std::string_view s) {
    const auto control = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!s.empty() && control(s.front())) s.remove_prefix(1);
    while (!s.empty() && control(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string NormalizeIPText(std::string_view typed) {
    std::string text;
    for (char c : typed)
        if (c != ' ') text.push_back(c);
    if (text.empty()) text = "0.0.0.0";

    std::string result;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t dot = rest.find('.');
        if (dot == std::string_view::npos) {
            result += std::to_string(PieceValue(rest));
            break;
        }
        const std::string_view piece = TrimControls(rest.substr(0, dot));
        result += piece.empty() ? "0" : std::to_string(PieceValue(piece));
        rest.remove_prefix(dot + 1);
        result += '.';
    }
    return result;
}

std::uint32_t ClassfulMask(std::uint32_t address) {
    const std::uint32_t host = ntohl(address);
    std::uint32_t mask = 0xFFFFFFFF;
    if ((host & 0x80000000u) == 0)
        mask = 0xFF000000;
    else if ((host & 0xC0000000u) == 0x80000000u)
        mask = 0xFFFF0000;
    else if ((host & 0xE0000000u) == 0xC0000000u)
        mask = 0xFFFFFF00;
    return htonl(mask);
}

std::string ClassfulMaskText(std::string_view address) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, NormalizeIPText(address).c_str(), &parsed) != 1) return "255.255.255.255";
    return DottedText(ClassfulMask(parsed.s_addr));
}

std::string DottedText(std::uint32_t networkOrder) {
    const in_addr address{networkOrder};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::uint32_t PrefixMask(unsigned bits) {
    // Shifting a 32-bit value by 32 is undefined, so 0 is answered apart. For 24 the shift is 8,
    // giving 0xFFFFFF00 in host order.
    return bits == 0 ? 0 : htonl(~std::uint32_t(0) << (32 - std::min(bits, 32u)));
}

std::optional<std::uint32_t> ParseNetMask(std::string_view text) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, NormalizeIPText(text).c_str(), &parsed) != 1) return std::nullopt;
    const std::uint32_t host = ntohl(parsed.s_addr);
    // Leading ones then zeros: the complement plus one is a power of two.
    const std::uint32_t hostPart = ~host;
    if (host == 0 || (hostPart & (hostPart + 1)) != 0) return std::nullopt;
    return parsed.s_addr;
}

std::uint32_t LocalNetMaskOf(std::uint32_t address, std::string_view storedMask) {
    return ParseNetMask(storedMask).value_or(ClassfulMask(address));
}

}  // namespace store
