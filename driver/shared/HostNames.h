// Reading CTL_READ_HOST_NAMES on either side of the device: any number of
// addresses, asked kMaxHostNameQueries at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/shared/DriverRecords.h"

namespace waldr {

using Address16 = std::array<std::uint8_t, kAddressSize>;

// `call(in, inSize, out, outSize)` makes one CTL_READ_HOST_NAMES call and
// returns whether it gave all `outSize` bytes; `in` is a copy of its own (the
// device calls take their input as writable). One name per address, empty
// where none is known; a failed call leaves its addresses and the rest unnamed.
template <typename Call>
std::vector<std::string> ReadHostNames(const std::vector<Address16>& addresses, Call call) {
    std::vector<std::string> names(addresses.size());
    std::vector<Address16> asked(kMaxHostNameQueries);
    std::vector<char> fields(kMaxHostNameQueries * kHostNameSize);
    for (std::size_t first = 0; first < addresses.size(); first += kMaxHostNameQueries) {
        const std::size_t count = std::min(addresses.size() - first, kMaxHostNameQueries);
        std::copy_n(addresses.begin() + static_cast<std::ptrdiff_t>(first), count, asked.begin());
        if (!call(asked.front().data(), count * kAddressSize, fields.data(), count * kHostNameSize)) break;
        for (std::size_t i = 0; i < count; ++i) {
            const char* field = fields.data() + i * kHostNameSize;
            names[first + i].assign(field, ::strnlen(field, kHostNameSize));
        }
    }
    return names;
}

}  // namespace waldr
