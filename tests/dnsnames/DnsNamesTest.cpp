// Names learnt from answers to the machine's own queries, and nothing from any
// other answer a peer may send.
#include "platform/dnsnames/DnsNames.h"

#include <gtest/gtest.h>
#include <resolv.h>

#include <atomic>
#include <thread>

#include "DnsWire.h"

using namespace dnsnames;
using namespace dnswire;
using namespace std::chrono_literals;

namespace {

// Each test hands DnsNames a query through NoteQuery and an answer through NoteAnswer, then asks
// NameOf which name an address got. The query has to come first: an answer counts only while a
// query with the same flow, id and question is waiting, and it uses that query up. NoteAnswer
// returns how many addresses it named, so 0 means the answer taught nothing. Tests about lifetimes
// move this clock by hand instead of sleeping.
struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    // The returned function keeps a pointer to this object, so the clock must outlive the DnsNames
    // that uses it. The tests declare the clock first, which makes it the last to be destroyed.
    DnsNames::Clock Get() {
        return [this] { return now; };
    }
};

const Address kWeb = V4(93, 184, 216, 34);

// The capital E matters: the question must repeat the query's letters exactly, while NameOf gives
// the name in lower case.
Bytes WebAnswer(std::uint16_t id = 0x1234, std::uint32_t ttl = 300) {
    return Answer(id, "www.Example.com", kTypeA, {A("www.Example.com", ttl, 93, 184, 216, 34)});
}

TEST(DnsNames, AnswerToOwnQueryNamesTheAddressOverUdpAndTcp) {
    for (std::uint8_t protocol : {std::uint8_t{IPPROTO_UDP}, std::uint8_t{IPPROTO_TCP}}) {
        SCOPED_TRACE(int{protocol});
        // Over TCP each message carries its length prefix; over UDP the bytes go as they are.
        auto wire = [&](const Bytes& m) { return protocol == IPPROTO_TCP ? OverTcp(m) : m; };
        DnsNames names;
        EXPECT_EQ(names.NoteQuery(Flow(protocol), wire(Query(0x1234, "www.Example.com"))), 1u);
        EXPECT_EQ(names.NoteAnswer(Flow(protocol), wire(WebAnswer())), 1u);
        EXPECT_EQ(names.NameOf(kWeb), "www.example.com");

        const Address v6 = V6(0x2606, 0x1946);
        names.NoteQuery(Flow(protocol), wire(Query(7, "ipv6.example.com", kTypeAaaa)));
        names.NoteAnswer(Flow(protocol), wire(Answer(7, "ipv6.example.com", kTypeAaaa, {Aaaa("ipv6.example.com", 60, v6)})));
        EXPECT_EQ(names.NameOf(v6), "ipv6.example.com");
        EXPECT_EQ(names.NameOf(V4(1, 1, 1, 1)), std::nullopt);
        // Both queries were used up by their answers.
        EXPECT_EQ(names.PendingCount(), 0u);
    }
}

TEST(DnsNames, QueryMadeByLibresolvIsMatched) {
    unsigned char query[NS_PACKETSZ];
    const int length = res_mkquery(ns_o_query, "host.example.org", ns_c_in, ns_t_a, nullptr, 0, nullptr, query,
                                   sizeof query);
    // res_mkquery returns -1 on failure, which the cast to size_t below would turn into a huge
    // length.
    ASSERT_GT(length, 0);
    // The library picks the id, so it is read back from the first two bytes, high byte first: 0x12
    // 0x34 gives 0x1234.
    const std::uint16_t id = static_cast<std::uint16_t>(query[0] << 8 | query[1]);
    DnsNames names;
    // Only the bytes written are passed on; the rest of the buffer is uninitialised.
    ASSERT_EQ(names.NoteQuery(Flow(), std::span(query, static_cast<std::size_t>(length))), 1u);
    names.NoteAnswer(Flow(), Answer(id, "host.example.org", kTypeA, {A("host.example.org", 60, 192, 0, 2, 7)}));
    EXPECT_EQ(names.NameOf(V4(192, 0, 2, 7)), "host.example.org");
}

// Each answer below comes from someone who did not see the query exactly; the
// genuine answer that follows must still be believed.
TEST(DnsNames, SpoofedOrUnsolicitedAnswersPlantNothing) {
    const Address planted = V4(6, 6, 6, 6);
    // The defaults match the genuine query, so a case departs from it only in what it passes.
    auto spoof = [](std::uint16_t id, const std::string& qname = "www.Example.com", std::uint16_t qtype = kTypeA) {
        return Answer(id, qname, qtype, {A(qname, 300, 6, 6, 6, 6)});
    };
    DnsFlow thirdAddress = Flow();
    thirdAddress.server = V4(10, 0, 0, 66);
    DnsFlow otherServerPort = Flow();
    otherServerPort.serverPort = 5353;
    // The row over the other transport is framed for TCP, so it is the flow that rules it out and
    // not broken framing. The last row has the right id and question but lacks the response flag.
    struct Case {
        const char* what;
        DnsFlow flow;
        Bytes answer;
    } cases[] = {
        {"wrong id", Flow(), spoof(0x1235)},
        {"from a third address", thirdAddress, spoof(0x1234)},
        {"from another server port", otherServerPort, spoof(0x1234)},
        {"to another local port", Flow(IPPROTO_UDP, 40001), spoof(0x1234)},
        {"over the other transport", Flow(IPPROTO_TCP), OverTcp(spoof(0x1234))},
        {"to another question", Flow(), spoof(0x1234, "bank.example.com")},
        {"question in other case", Flow(), spoof(0x1234, "www.example.com")},
        {"to another type", Flow(), Answer(0x1234, "www.Example.com", kTypeAaaa, {Aaaa("www.Example.com", 300, planted)})},
        {"a query, not an answer", Flow(), Message(0x1234, 0x0100, "www.Example.com", kTypeA, {A("www.Example.com", 300, 6, 6, 6, 6)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DnsNames names;
        names.NoteQuery(Flow(), Query(0x1234, "www.Example.com"));
        EXPECT_EQ(names.NoteAnswer(c.flow, c.answer), 0u);
        EXPECT_EQ(names.NameOf(planted), std::nullopt);
        // A refused answer must leave the query waiting; otherwise a stray packet could keep the
        // real name from being learnt.
        EXPECT_EQ(names.NoteAnswer(Flow(), WebAnswer()), 1u);
        EXPECT_EQ(names.NameOf(kWeb), "www.example.com");
    }
}

TEST(DnsNames, EachQueryIsAnsweredOnceAndNotAfterItLapses) {
    FakeClock clock;
    DnsNames names({}, clock.Get());
    EXPECT_EQ(names.NoteAnswer(Flow(), WebAnswer()), 0u) << "nobody asked";
    EXPECT_EQ(names.NameOf(kWeb), std::nullopt);

    names.NoteQuery(Flow(), Query(0x1234, "www.Example.com"));
    EXPECT_EQ(names.NoteAnswer(Flow(), WebAnswer()), 1u);
    const Bytes second = Answer(0x1234, "www.Example.com", kTypeA, {A("www.Example.com", 300, 6, 6, 6, 6)});
    // The first answer used the query up, so the same id, flow and question now match nothing.
    EXPECT_EQ(names.NoteAnswer(Flow(), second), 0u) << "a second answer to the same query";
    EXPECT_EQ(names.NameOf(V4(6, 6, 6, 6)), std::nullopt);

    names.NoteQuery(Flow(), Query(0x4321, "late.example.com"));
    clock.now += DnsNamesLimits{}.queryLifetime + 1s;
    EXPECT_EQ(names.NoteAnswer(Flow(), Answer(0x4321, "late.example.com", kTypeA, {A("late.example.com", 60, 1, 2, 3, 4)})), 0u);
    // The lapsed query is dropped and not merely passed over.
    EXPECT_EQ(names.PendingCount(), 0u);
}

TEST(DnsNames, AnErrorAnswerUsesUpItsQueryAndNamesNothing) {
    DnsNames names;
    names.NoteQuery(Flow(), Query(9, "www.Example.com"));
    // 0x8183 is the usual answer flags with response code 3, no such name.
    EXPECT_EQ(names.NoteAnswer(Flow(), Message(9, 0x8183, "www.Example.com", kTypeA)), 0u);
    // This answer would have matched, but the error has already used up the query.
    EXPECT_EQ(names.NoteAnswer(Flow(), WebAnswer(9)), 0u);
    EXPECT_EQ(names.NameOf(kWeb), std::nullopt);
}

TEST(DnsNames, AliasChainGivesTheAskedNameWithTheShortestTtl) {
    FakeClock clock;
    DnsNames names({}, clock.Get());
    names.NoteQuery(Flow(), Query(1, "www.shop.example"));
    const Bytes answer = Answer(1, "www.shop.example", kTypeA,
                                {Cname("www.shop.example", 3600, "shop.cdn.example"),
                                 Cname("SHOP.cdn.example", 40, "edge7.cdn.example"),
                                 A("edge7.cdn.example", 600, 198, 51, 100, 7),
                                 A("edge7.cdn.example", 600, 198, 51, 100, 8),
                                 // Not on the chain: an extra record a server may not vouch for.
                                 A("bank.example", 600, 198, 51, 100, 66),
                                 // A loop back to the start must end the walk.
                                 Cname("edge7.cdn.example", 600, "www.shop.example")});
    EXPECT_EQ(names.NoteAnswer(Flow(), answer), 2u);
    EXPECT_EQ(names.NameOf(V4(198, 51, 100, 7)), "www.shop.example");
    EXPECT_EQ(names.NameOf(V4(198, 51, 100, 8)), "www.shop.example");
    EXPECT_EQ(names.NameOf(V4(198, 51, 100, 66)), std::nullopt);
    // 39 s is still within the 40; the 2 s added below make it 41.
    clock.now += 39s;
    EXPECT_EQ(names.NameOf(V4(198, 51, 100, 7)), "www.shop.example");
    clock.now += 2s;
    EXPECT_EQ(names.NameOf(V4(198, 51, 100, 7)), std::nullopt) << "the alias's 40 s bound the chain";
}

TEST(DnsNames, AliasChainsLongerThanResolversFollowNameNothing) {
    // 16 links are the most that are followed: 15 and 16 name the address, 40 does not.
    for (std::size_t links : {15u, 16u, 40u}) {
        SCOPED_TRACE(links);
        std::vector<Record> records;
        // Listed from the far end, so the walk meets each alias last.
        for (std::size_t i = links; i-- > 0;)
            records.push_back(Cname("n" + std::to_string(i) + ".example", 60, "n" + std::to_string(i + 1) + ".example"));
        // The address belongs to the last name, so it is reached only after every link has been
        // followed.
        records.push_back(A("n" + std::to_string(links) + ".example", 60, 192, 0, 2, 50));
        DnsNames names;
        names.NoteQuery(Flow(), Query(1, "n0.example"));
        EXPECT_EQ(names.NoteAnswer(Flow(), Answer(1, "n0.example", kTypeA, records)), links <= 16 ? 1u : 0u);
    }
}

TEST(DnsNames, TtlExpiryForgetsAndTheNewestNameWins) {
    FakeClock clock;
    DnsNames names({}, clock.Get());
    names.NoteQuery(Flow(), Query(1, "www.Example.com"));
    names.NoteAnswer(Flow(), WebAnswer(1, 60));
    clock.now += 59s;
    EXPECT_EQ(names.NameOf(kWeb), "www.example.com");
    clock.now += 2s;
    EXPECT_EQ(names.NameOf(kWeb), std::nullopt);

    names.NoteQuery(Flow(), Query(2, "www.Example.com"));
    names.NoteAnswer(Flow(), WebAnswer(2, 600));
    names.NoteQuery(Flow(), Query(3, "other.example.net"));
    // The same address gets a second name with a shorter TTL. It replaces the first outright, so
    // when its 30 s are over the older name does not return, although that answer's 600 s are
    // still running.
    names.NoteAnswer(Flow(), Answer(3, "other.example.net", kTypeA, {A("other.example.net", 30, 93, 184, 216, 34)}));
    EXPECT_EQ(names.NameOf(kWeb), "other.example.net");
    clock.now += 31s;
    EXPECT_EQ(names.NameOf(kWeb), std::nullopt) << "the newest answer's TTL rules";

    // A zero TTL still names the connect that follows at once.
    names.NoteQuery(Flow(), Query(4, "www.Example.com"));
    names.NoteAnswer(Flow(), WebAnswer(4, 0));
    EXPECT_EQ(names.NameOf(kWeb), "www.example.com");
    // The hold ends exactly at shortestHold: at that instant the name is already gone.
    clock.now += DnsNamesLimits{}.shortestHold;
    EXPECT_EQ(names.NameOf(kWeb), std::nullopt);
}

TEST(DnsNames, HundredThousandAnswersKeepMemoryBounded) {
    // This clock is never moved, so no entry expires and only the size limits can hold the memory
    // down.
    FakeClock clock;
    DnsNames names({}, clock.Get());
    const std::string longName = std::string(60, 'x') + "." + std::string(60, 'y') + ".example.com";
    for (std::uint32_t i = 0; i < 100000; ++i) {
        const std::uint16_t id = static_cast<std::uint16_t>(i);
        // The ports run from 1024 to 61023, which fits 16 bits, while the id wraps after 65535.
        const DnsFlow flow = Flow(IPPROTO_UDP, static_cast<std::uint16_t>(1024 + i % 60000));
        names.NoteQuery(flow, Query(id, longName));
        names.NoteAnswer(flow, Answer(id, longName, kTypeA,
                                      {A(longName, 3600, 10, static_cast<std::uint8_t>(i >> 16),
                                         static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i))}));
        // Queries nobody answers stay bounded too.
        names.NoteQuery(flow, Query(static_cast<std::uint16_t>(id + 1), "unanswered.example"));
    }
    EXPECT_LE(names.NameCount(), DnsNamesLimits{}.names);
    // Making room must not throw away most of the table.
    EXPECT_GT(names.NameCount(), DnsNamesLimits{}.names / 2);
    EXPECT_LE(names.PendingCount(), DnsNamesLimits{}.pendingQueries);
    // 8192 times 512 bytes is 4 MiB.
    EXPECT_LT(names.ApproxBytes(), 8192u * 512u) << names.ApproxBytes();
    // The last i is 99999, or 0x1869F, which the loop spreads over the address as 10.1.0x86.0x9F.
    EXPECT_EQ(names.NameOf(V4(10, 1, 0x86, 0x9F)), longName) << "the newest is kept";
    EXPECT_EQ(names.NameOf(V4(10, 0, 0, 1)), std::nullopt) << "the oldest made room";
}

TEST(DnsNames, LookupsRunAlongsideLearning) {
    DnsNames names;
    std::atomic<bool> done{false};
    std::atomic<std::size_t> hits{0};
    std::thread reader([&] {
        while (!done) hits += names.NameOf(V4(10, 9, 0, 1)).has_value();
    });
    // The address the reader looks up is learnt at i = 1, so its lookups run both before and after
    // the name is there.
    for (std::uint16_t i = 0; i < 5000; ++i) {
        names.NoteQuery(Flow(), Query(i, "busy.example"));
        names.NoteAnswer(Flow(), Answer(i, "busy.example", kTypeA,
                                        {A("busy.example", 60, 10, 9, static_cast<std::uint8_t>(i >> 8),
                                           static_cast<std::uint8_t>(i))}));
    }
    // The reader loops until this is set, so it has to come before the join.
    done = true;
    reader.join();
    // The real clock runs here, so the 5000 rounds must finish within the record's 60 s.
    EXPECT_EQ(names.NameOf(V4(10, 9, 0, 1)), "busy.example");
}

}  // namespace
