#include "platform/ndis/Ipv6.h"

#include <algorithm>
#include <cstring>

namespace ndis {
namespace {

enum : std::uint8_t {
    kHopByHop = 0,
    kTcp = 6,
    kUdp = 17,
    kRouting = 43,
    kFragment = 44,
    kAuthentication = 51,
    kIcmpv6 = 58,
    kNoNextHeader = 59,
    kDestinationOptions = 60,
    kIcmp = 1
};

constexpr std::size_t kMaxTransportBytes = 60;  // a TCP header with every option
constexpr int kMaxExtensionHeaders = 16;        // more is no packet a peer needs

std::uint8_t IcmpTypeFor(std::uint8_t type6, std::uint8_t& code) {
    switch (type6) {
        case 128: return 8;
        case 129: return 0;
        case 1: return 3;
        case 2: code = 4; return 3;
        case 3: return 11;
        case 4: return 12;
        default: return type6;
    }
}

}  // namespace

bool FindIpv6Transport(const std::uint8_t* ip, std::size_t size, Ipv6Transport& out) {
    if (ip == nullptr || size < kIpv6HeaderSize || (ip[0] >> 4) != 6) return false;
    std::uint8_t next = ip[6];
    std::size_t offset = kIpv6HeaderSize;
    for (int i = 0; i < kMaxExtensionHeaders; ++i) {
        switch (next) {
            case kHopByHop:
            case kRouting:
            case kDestinationOptions:
                if (size < offset + 8) return false;
                next = ip[offset];
                // The length byte counts 8-byte units beyond the first, so 1 means 16 bytes. The
                // new offset may pass `size`; the check on the next round or at the end catches
                // that.
                offset += (std::size_t(ip[offset + 1]) + 1) * 8;
                break;
            case kAuthentication:
                if (size < offset + 8) return false;
                next = ip[offset];
                // This header counts 4-byte units less two: a length byte of 4 gives (4 + 2) * 4 =
                // 24 bytes.
                offset += (std::size_t(ip[offset + 1]) + 2) * 4;
                break;
            case kFragment:
                if (size < offset + 8) return false;
                // The mask drops the three low flag bits, so a first fragment with more to follow
                // (0x0001) gives 0 and still has its transport header.
                out.laterFragment = ((ip[offset + 2] << 8 | ip[offset + 3]) & 0xFFF8) != 0;
                next = ip[offset];
                offset += 8;
                break;
            default:
                out.protocol = next;
                out.offset = offset;
                return offset <= size;
        }
    }
    return false;
}

std::size_t MapIpv6ForMatching(const std::uint8_t* ip, std::size_t size, std::uint8_t* out, std::size_t room) {
    if (ip == nullptr || size < 1 || (ip[0] >> 4) != 6 || room < 20) return 0;
    Ipv6Transport t;
    const bool found = FindIpv6Transport(ip, size, t) && !t.laterFragment;
    const std::uint8_t protocol =
        found ? (t.protocol == kIcmpv6 ? std::uint8_t(kIcmp) : t.protocol) : std::uint8_t(kNoNextHeader);
    // The subtraction cannot wrap, because a found header has offset <= size. With size 1280,
    // offset 40 and room 1500 the minimum of 1240, 60 and 1480 copies 60 bytes.
    const std::size_t transport = found ? std::min({size - t.offset, kMaxTransportBytes, room - 20}) : 0;
    std::memset(out, 0, 20);
    out[0] = 0x45;
    const std::size_t payload = size >= 6 ? std::size_t(ip[4] << 8 | ip[5]) : 0;
    // The total comes from the packet's own payload length, not from the bytes copied: 1240 gives
    // 1260, stored as 0x04 0xEC. The cap keeps large payloads within 16 bits.
    const std::size_t total = std::min<std::size_t>(20 + payload, 0xFFFF);
    out[2] = std::uint8_t(total >> 8);
    out[3] = std::uint8_t(total);
    out[8] = size >= 8 ? ip[7] : 64;
    out[9] = protocol;
    if (transport) std::memcpy(out + 20, ip + t.offset, transport);
    // The code is passed by reference because type 2 replaces it too: type 2 code 0 becomes type 3
    // code 4, while other types keep their code.
    if (protocol == kIcmp && transport >= 2) {
        std::uint8_t code = out[21];
        out[20] = IcmpTypeFor(out[20], code);
        out[21] = code;
    }
    return 20 + transport;
}

bool FindTransport(const std::uint8_t* ip, std::size_t size, std::size_t& offset, std::uint8_t& protocol) {
    if (ip == nullptr || size < 20) return false;
    if ((ip[0] >> 4) == 6) {
        Ipv6Transport t;
        if (!FindIpv6Transport(ip, size, t) || t.laterFragment) return false;
        offset = t.offset;
        protocol = t.protocol;
        return true;
    }
    if ((ip[0] >> 4) != 4) return false;
    offset = (ip[0] & 0x0F) * 4u;
    if (offset < 20 || size < offset) return false;
    if ((((ip[6] << 8) | ip[7]) & 0x1FFF) != 0) return false;  // later fragments carry no ports
    protocol = ip[9];
    return true;
}

namespace {
thread_local const std::uint8_t* currentIpv6Packet = nullptr;
}  // namespace

// Saving the previous pointer lets scopes nest: an inner one hides the outer packet and its
// destructor brings it back.
ScopedIpv6Packet::ScopedIpv6Packet(const std::uint8_t* ip) : previous_(currentIpv6Packet) { currentIpv6Packet = ip; }
ScopedIpv6Packet::~ScopedIpv6Packet() { currentIpv6Packet = previous_; }
const std::uint8_t* CurrentIpv6Packet() { return currentIpv6Packet; }

}  // namespace ndis
