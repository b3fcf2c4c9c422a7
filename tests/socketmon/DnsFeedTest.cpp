// What the socket monitor's verdicts let the host-name table learn.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <vector>

#include "../dnsnames/DnsWire.h"
#include "platform/socketmon/DnsFeed.h"

namespace {

using dnswire::Bytes;
using ndis::Decision;

constexpr std::uint8_t kLocal[4] = {10, 0, 0, 1}, kServer[4] = {10, 0, 0, 53};

// An IPv4 UDP packet between the local port 40000 and the server's port 53.
Bytes Datagram(bool outgoing, const Bytes& payload) {
    Bytes b(28, 0);
    b[0] = 0x45;
    b[2] = static_cast<std::uint8_t>((28 + payload.size()) >> 8);
    b[3] = static_cast<std::uint8_t>(28 + payload.size());
    b[8] = 64;
    b[9] = IPPROTO_UDP;
    std::copy_n(outgoing ? kLocal : kServer, 4, b.begin() + 12);
    std::copy_n(outgoing ? kServer : kLocal, 4, b.begin() + 16);
    const std::uint16_t local = 40000, server = 53;
    const std::uint16_t from = outgoing ? local : server, to = outgoing ? server : local;
    b[20] = from >> 8, b[21] = from & 0xFF, b[22] = to >> 8, b[23] = to & 0xFF;
    b[25] = static_cast<std::uint8_t>(8 + payload.size());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Hands the feed a packet with the reader's verdict and, for a held one, the
// worker's, in either order.
struct Verdicts {
    Decision reader;
    std::optional<Decision> worker;  // for a held packet
    bool workerFirst = false;
};

void Pass(socketmon::DnsFeed& feed, std::uint32_t id, const Bytes& packet, bool outgoing, Verdicts v) {
    const ndis::QueuedPacket q{id, outgoing, 2, packet.data(), packet.size(), packet.size(), true};
    socketmon::ParsedPacket p;
    ASSERT_EQ(socketmon::ParsePacket(q, p), socketmon::ParseResult::Parsed);
    if (v.worker && v.workerFirst) feed.Decided(p, id, *v.worker);
    feed.Observed(q, p, v.reader);
    if (v.worker && !v.workerFirst) feed.Decided(p, id, *v.worker);
}

// A name is learnt from a query and its answer that both pass, whether each
// passed at once or after a question, and whichever of a held packet's
// filing and its worker's verdict came first; never from one refused.
TEST(DnsFeed, NamesComeOnlyFromQueriesAndAnswersThatPass) {
    const Verdicts passed{Decision::Accept, std::nullopt}, held{Decision::Hold, Decision::Accept},
        heldDecidedFirst{Decision::Hold, Decision::Accept, true}, dropped{Decision::Drop, std::nullopt},
        heldThenDropped{Decision::Hold, Decision::Drop}, heldDroppedFirst{Decision::Hold, Decision::Drop, true};
    const struct {
        const char* what;
        Verdicts query, answer;
        bool named;
    } cases[] = {
        {"both pass", passed, passed, true},
        {"the query held, then accepted", held, passed, true},
        {"the query's verdict before its filing", heldDecidedFirst, passed, true},
        {"the answer held, then accepted", passed, held, true},
        {"the answer's verdict before its filing", passed, heldDecidedFirst, true},
        {"the answer dropped", passed, dropped, false},
        {"the answer held, then dropped", passed, heldThenDropped, false},
        {"the query dropped before its filing", heldDroppedFirst, passed, false},
    };
    std::uint32_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dnsnames::DnsNames names;
        socketmon::DnsFeed feed(&names);
        Pass(feed, id++, Datagram(true, dnswire::Query(0x4242, "web.example.test")), true, c.query);
        Pass(feed, id++,
             Datagram(false, dnswire::Message(0x4242, 0x8180, "web.example.test", dnsnames::kTypeA,
                                              {dnswire::A("web.example.test", 60, 192, 0, 2, 7)})),
             false, c.answer);
        dnsnames::Address web{};
        web[10] = web[11] = 0xFF, web[12] = 192, web[14] = 2, web[15] = 7;
        EXPECT_EQ(names.NameOf(web), c.named ? std::optional<std::string>("web.example.test") : std::nullopt);
    }
}

}  // namespace
