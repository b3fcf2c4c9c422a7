// Crafted and damaged DNS messages, every cut and thousands of seeded byte
// changes, through the reader and through the whole learning path over UDP and
// TCP. The sanitizer build runs this again; here a damaged answer may only ever
// name an address after the question a query of ours asked.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "DnsWire.h"
#include "platform/dnsnames/DnsNames.h"

using namespace dnsnames;
using namespace dnswire;

namespace {

std::vector<Bytes> Seeds() {
    const Address v6 = V6(0x2001, 0xdb8);
    Bytes compressed = Answer(5, "c.example", kTypeA, {});
    // An answer whose owner and alias both point back into the question.
    compressed[7] = 2;
    // Offset 12 is where the question name starts, right after the header, and 14 skips the label
    // "c" to reach "example". This record therefore makes c.example an alias of d.example.
    compressed.insert(compressed.end(), {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 4, 1, 'd', 0xC0, 14});
    compressed.insert(compressed.end(), {1, 'd', 0xC0, 14, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 9});
    return {
        Query(1, "a.example"),
        Query(2, "v6.example", kTypeAaaa),
        Answer(1, "a.example", kTypeA, {A("a.example", 60, 192, 0, 2, 1)}),
        Answer(2, "v6.example", kTypeAaaa, {Aaaa("v6.example", 60, v6), Aaaa("v6.example", 60, V6(0x2001, 1))}),
        Answer(3, "www.a.example", kTypeA,
               {Cname("www.a.example", 60, "b.example"), Cname("b.example", 60, "www.a.example"),
                A("b.example", 60, 192, 0, 2, 2), A("x.example", 60, 192, 0, 2, 3)}),
        Message(4, 0x8183, "nx.example", kTypeA),
        compressed,
    };
}

// The question names of the corpus's queries: anything else named is a leak.
std::set<std::string> AskedNames() {
    std::set<std::string> asked;
    for (const Bytes& seed : Seeds())
        if (auto m = ParseDnsMessage(seed); m && !m->response) asked.insert(m->qname);
    // These two are asked by Feed itself but occur in the seeds only as questions of answers,
    // which the loop above skips. Names such as b.example and d.example stay out, so learning one
    // of them fails the test.
    asked.insert("www.a.example");
    asked.insert("c.example");
    return asked;
}

void Feed(const Bytes& wire, std::set<std::string>& named) {
    for (std::uint8_t protocol : {std::uint8_t{IPPROTO_UDP}, std::uint8_t{IPPROTO_TCP}}) {
        // A fresh table for each protocol and message keeps names learned from one message from
        // explaining the result of another.
        DnsNames names;
        const Bytes framed = protocol == IPPROTO_TCP ? OverTcp(wire) : wire;
        // Each id gets all four questions, so an answer whose id was damaged into another value
        // from 1 to 5 still meets a pending query and goes deeper into the learning path.
        for (std::uint16_t id = 1; id <= 5; ++id) {
            names.NoteQuery(Flow(protocol), protocol == IPPROTO_TCP ? OverTcp(Query(id, "a.example")) : Query(id, "a.example"));
            names.NoteQuery(Flow(protocol), protocol == IPPROTO_TCP ? OverTcp(Query(id, "www.a.example")) : Query(id, "www.a.example"));
            names.NoteQuery(Flow(protocol), protocol == IPPROTO_TCP ? OverTcp(Query(id, "c.example")) : Query(id, "c.example"));
            names.NoteQuery(Flow(protocol), protocol == IPPROTO_TCP ? OverTcp(Query(id, "v6.example", kTypeAaaa))
                                                                    : Query(id, "v6.example", kTypeAaaa));
        }
        // The message is offered both as a query and as an answer, because damage may have turned
        // one into the other.
        names.NoteQuery(Flow(protocol), framed);
        names.NoteAnswer(Flow(protocol), framed);
        // These are the addresses the seeds carry, including the unrelated 192.0.2.3.
        for (const Address& a : {V4(192, 0, 2, 1), V4(192, 0, 2, 2), V4(192, 0, 2, 3), V4(192, 0, 2, 9),
                                 V6(0x2001, 0xdb8), V6(0x2001, 1)})
            if (auto name = names.NameOf(a)) named.insert(*name);
    }
}

TEST(DnsCorpus, DamagedMessagesNeverCrashNorNameWhatNobodyAsked) {
    const std::set<std::string> asked = AskedNames();
    std::set<std::string> named;
    std::mt19937 random(20261214);
    std::size_t parsed = 0;
    for (const Bytes& seed : Seeds()) {
        ASSERT_TRUE(ParseDnsMessage(seed));
        // Cuts run from the empty message to the whole one. The last, undamaged cut lets real
        // names be learned, which the final check needs.
        for (std::size_t cut = 0; cut <= seed.size(); ++cut) Feed(Bytes(seed.begin(), seed.begin() + static_cast<long>(cut)), named);
        for (int round = 0; round < 1500; ++round) {
            Bytes damaged = seed;
            // One to four changes, which may hit the same byte or put back its old value, so a few
            // messages may come out unchanged.
            const int changes = 1 + static_cast<int>(random() % 4);
            for (int c = 0; c < changes; ++c) {
                const std::size_t at = random() % damaged.size();
                switch (random() % 3) {
                case 0: damaged[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
                case 1: damaged[at] = static_cast<std::uint8_t>(random()); break;
                default: damaged[at] = 0xC0; break;  // a compression pointer where none belongs
                }
            }
            parsed += ParseDnsMessage(damaged).has_value();
            Feed(damaged, named);
        }
    }
    for (int round = 0; round < 2000; ++round) {
        Bytes noise(random() % 600);
        for (auto& b : noise) b = static_cast<std::uint8_t>(random());
        Feed(noise, named);
    }
    EXPECT_GT(parsed, 0u) << "some damage leaves a readable message";
    for (const std::string& name : named) EXPECT_TRUE(asked.count(name)) << name;
    // With nothing learned, the loop above would pass without checking a single name.
    EXPECT_FALSE(named.empty());
}

}  // namespace
