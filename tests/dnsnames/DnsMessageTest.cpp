// What the libresolv reading accepts and refuses, and how TCP segments split.
#include "platform/dnsnames/DnsMessage.h"

#include <gtest/gtest.h>

#include "DnsWire.h"

using namespace dnsnames;
using namespace dnswire;

namespace {

// Hand-built wire bytes go through ParseDnsMessage and TcpMessages, and the tests check what comes
// back. A well-formed answer yields its id, its question and its address and alias records; a
// damaged one yields nothing rather than a partial reading. Several refusal cases start from one
// message known to parse and then spoil it. A TCP segment is split at its two-byte length
// prefixes, and an incomplete message at the end is dropped.
TEST(DnsMessage, ReadsQuestionAliasesAndAddresses) {
    const Address v6 = V6(0x2001, 0xdb8);
    // The TTLs 10, 20, 30 and 5 differ, so a value read from the wrong record would show. Type 16
    // is TXT, here one string of three bytes.
    auto m = ParseDnsMessage(Answer(0xBEEF, "a.example", kTypeA,
                                    {Cname("a.example", 10, "b.example"), A("b.example", 20, 192, 0, 2, 1),
                                     Aaaa("b.example", 30, v6), Record{"b.example", 16, 5, {3, 'a', 'b', 'c'}}}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 0xBEEF);
    EXPECT_TRUE(m->response);
    EXPECT_EQ(m->qname, "a.example");
    EXPECT_EQ(m->qtype, kTypeA);
    ASSERT_EQ(m->answers.size(), 3u) << "the TXT record is passed over";
    EXPECT_EQ(m->answers[0].target, "b.example");
    EXPECT_EQ(m->answers[1].address, V4(192, 0, 2, 1));
    EXPECT_EQ(m->answers[1].ttl, 20u);
    EXPECT_EQ(m->answers[2].address, v6);
}

TEST(DnsMessage, UnprintableBytesInNamesComeOutEscaped) {
    // PutName copies the newline and escape bytes raw into the label, so making them printable is
    // left to the parser.
    auto m = ParseDnsMessage(Query(1, std::string("evil\n\x1b[31m") + ".example"));
    ASSERT_TRUE(m);
    for (char c : m->qname) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << m->qname;
}

// Works on a copy, which must hold at least 8 bytes, and leaves the body alone, so a count can
// promise more or fewer entries than are there.
Bytes WithCounts(Bytes b, std::uint16_t qd, std::uint16_t an) {
    b[4] = static_cast<std::uint8_t>(qd >> 8);
    b[5] = static_cast<std::uint8_t>(qd);
    b[6] = static_cast<std::uint8_t>(an >> 8);
    b[7] = static_cast<std::uint8_t>(an);
    return b;
}

TEST(DnsMessage, DamagedMessagesAreRefused) {
    const Bytes good = Answer(1, "a.example", kTypeA, {A("a.example", 60, 192, 0, 2, 1)});
    // The cases cut or altered from this message prove something only if it parses whole.
    ASSERT_TRUE(ParseDnsMessage(good));
    Bytes header(good.begin(), good.begin() + 12);

    // The question's name points at itself, and at a pointer that points back.
    Bytes selfLoop = header;
    selfLoop[5] = 1, selfLoop[7] = 0;
    // The header is 12 bytes long, so the pointer 0xC0 0x0C written at offset 12 leads to itself.
    selfLoop.insert(selfLoop.end(), {0xC0, 12, 0, 1, 0, 1});
    Bytes twoStepLoop = header;
    twoStepLoop[5] = 1, twoStepLoop[7] = 0;
    // The label 'a' sits at offset 12, a pointer to 16 at offset 14 and a pointer back to 12 at
    // offset 16, so each lap would add another label without end.
    twoStepLoop.insert(twoStepLoop.end(), {1, 'a', 0xC0, 16, 0xC0, 12, 0, 1, 0, 1});
    Bytes pastTheEnd = header;
    pastTheEnd[5] = 1, pastTheEnd[7] = 0;
    // The pointer asks for offset 255 in a message of 18 bytes.
    pastTheEnd.insert(pastTheEnd.end(), {0xC0, 0xFF, 0, 1, 0, 1});

    // The length field agrees with the data here, so only the size is wrong for the type.
    Bytes shortA = Answer(1, "a.example", kTypeA, {Record{"a.example", kTypeA, 60, {1, 2, 3}}});
    Bytes longAaaa = Answer(1, "a.example", kTypeAaaa, {Record{"a.example", kTypeAaaa, 60, Bytes(17, 1)}});
    // The alias's name runs on past its own data into the next record.
    Record spill = Cname("a.example", 60, "b.example");
    // Leaves the length byte 1 and 'b' with no closing zero. A reader that ignored the record's
    // length would run on into the next owner and read b.a.example.
    spill.data.resize(2);
    Bytes aliasSpills = Answer(1, "a.example", kTypeA, {spill, A("a.example", 60, 1, 2, 3, 4)});
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes labelTooLong = Query(1, std::string(64, 'a') + ".example");
    std::string longName;
    // Five labels of 60 bytes keep within the limit of 63 each but take 305 bytes with their
    // length bytes, so only the whole name is too long.
    for (int i = 0; i < 5; ++i) longName += std::string(60, 'a' + i) + ".";
    Bytes nameTooLong = Query(1, longName + "example");

    struct Case {
        const char* what;
        Bytes wire;
    } cases[] = {
        {"empty", {}},
        {"header cut", Bytes(good.begin(), good.begin() + 11)},
        {"question cut", Bytes(good.begin(), good.begin() + 20)},
        {"answer cut", Bytes(good.begin(), good.end() - 1)},
        {"no question", WithCounts(good, 0, 1)},
        {"two questions", WithCounts(good, 2, 1)},
        {"huge answer count", WithCounts(good, 1, 0xFFFF)},
        {"huge question count", WithCounts(good, 0xFFFF, 1)},
        {"compression loop on itself", selfLoop},
        {"compression loop over two pointers", twoStepLoop},
        {"pointer past the end", pastTheEnd},
        {"A of three bytes", shortA},
        {"AAAA of seventeen bytes", longAaaa},
        {"alias beyond its data", aliasSpills},
        {"trailing bytes", trailing},
        {"label over 63 bytes", labelTooLong},
        {"name over 255 bytes", nameTooLong},
        {"root as the question", Query(1, "")},
        {"over 64 KiB", Bytes(70000, 0)},
    };
    for (const Case& c : cases) EXPECT_FALSE(ParseDnsMessage(c.wire)) << c.what;
}

TEST(DnsMessage, TcpSegmentsYieldOnlyWholeMessages) {
    const Bytes one = Query(1, "a.example"), two = Query(2, "b.example");
    Bytes both = OverTcp(one);
    const Bytes second = OverTcp(two);
    both.insert(both.end(), second.begin(), second.end());
    auto messages = TcpMessages(both);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(std::equal(messages[1].begin(), messages[1].end(), two.begin(), two.end()));

    Bytes cut = both;
    cut.pop_back();
    EXPECT_EQ(TcpMessages(cut).size(), 1u) << "the cut second message is left out";
    EXPECT_TRUE(TcpMessages(Bytes{0x00}).empty());
    // A zero length yields no message, and the length 5 after it has no bytes behind it.
    EXPECT_TRUE(TcpMessages(Bytes{0x00, 0x00, 0x00, 0x05}).empty());
    EXPECT_TRUE(TcpMessages(Bytes{0xFF, 0xFF, 1, 2, 3}).empty());
}

}  // namespace
