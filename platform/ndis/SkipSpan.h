// Which of a marked TCP connection's packets may pass in the kernel (the
// netfilter adapter's fast path), as its skip judge and the matcher's flow
// analysis both see it.
#pragma once

#include <cstdint>

namespace ndis {

enum class SkipSpan : std::uint8_t {
    Traffic,     // those without SYN, FIN or RST: its opening and end come to the queue
    Connection,  // all but a SYN without ACK, which opens another connection: its end too
};

}  // namespace ndis
