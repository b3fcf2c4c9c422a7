// Fixed-layout integer fields for byte records: the daemon's and the program's
// shared records, the transport's addresses. Each field is stored as raw bytes,
// so a record has no padding and the same byte image on every host, whatever
// its own byte order.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace byteorder {

// Little-endian unsigned integer of N bytes (ports, counters, ids).
template <typename T>
struct LittleEndian {
    std::uint8_t bytes[sizeof(T)];

    constexpr T get() const {
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= T(T(bytes[i]) << (8 * i));
        return v;
    }
    constexpr void set(T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = std::uint8_t(v >> (8 * i));
    }
    constexpr operator T() const { return get(); }
    constexpr LittleEndian& operator=(T v) {
        set(v);
        return *this;
    }
};

// Value kept in network order exactly as it appears in the packet (IPv4
// addresses, the ether type). `raw()` is the in-memory image, comparable and
// maskable without conversion; `host()` is the numeric value.
template <typename T>
struct NetworkOrder {
    std::uint8_t bytes[sizeof(T)];

    T raw() const {
        T v;
        std::memcpy(&v, bytes, sizeof(T));
        return v;
    }
    void setRaw(T v) { std::memcpy(bytes, &v, sizeof(T)); }
    constexpr T host() const {
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v = T((v << 8) | bytes[i]);
        return v;
    }
    constexpr void setHost(T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i) bytes[sizeof(T) - 1 - i] = std::uint8_t(v >> (8 * i));
    }
    bool operator==(const NetworkOrder& o) const { return raw() == o.raw(); }
};

// Records of varying length (the application table, the history's rows):
// `v` appended little-endian, and read back from `p`.
template <typename T>
void AppendLe(std::vector<std::uint8_t>& out, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(std::uint8_t(std::uint64_t(v) >> (8 * i)));
}
template <typename T>
T ReadLe(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t(p[i]) << (8 * i);
    return static_cast<T>(v);
}

using LeU16 = LittleEndian<std::uint16_t>;
using LeU32 = LittleEndian<std::uint32_t>;
using LeU64 = LittleEndian<std::uint64_t>;
using NetU16 = NetworkOrder<std::uint16_t>;
using NetU32 = NetworkOrder<std::uint32_t>;

// An IPv4 address (network order, as it lies in memory) as the 16 bytes of
// its IPv6 form ::ffff:a.b.c.d, the form full addresses travel in.
inline std::array<std::uint8_t, 16> MappedIpv4(std::uint32_t networkOrder) {
    std::array<std::uint8_t, 16> a{};
    a[10] = a[11] = 0xFF;
    std::memcpy(a.data() + 12, &networkOrder, 4);
    return a;
}

static_assert(sizeof(LeU16) == 2 && sizeof(LeU32) == 4 && sizeof(LeU64) == 8 && sizeof(NetU16) == 2 &&
              sizeof(NetU32) == 4);

}  // namespace byteorder
