/*
 * Runs the packet filter against hand-written frames and rule tables, and compares both the action
 * it returns and the log records it queues. A small wrapper owns one filter, loads tables as raw
 * bytes and drains the log ring after a match, so the tests see the verdict first and then the
 * records it caused. Most groups are parameterised tables in which each case carries its rules, a
 * frame and the expected outcome. The rest trace state that lasts from one frame to the next:
 * packet fields left by earlier frames, unread log records and the loaded table. The last test
 * feeds random tables and frames to the filter and to a plain-scan reference, which must see the
 * same frames in the same order.
 */
#include "driver/PacketFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <utility>

#include "FrameBuilder.h"
#include "ReferenceMatcher.h"

using namespace waldr;
using namespace filtertest;

namespace {

// What one frame produced: the returned action and the number of records drained from the ring
// afterwards.
struct Verdict {
    std::uint8_t action;
    std::size_t logs;
};

// Holds the filter on the heap and adds the steps the tests share. Its own Load also switches
// matching on, whereas calls made through the arrow operator reach the filter directly and skip
// that step.
class Filter {
public:
    Filter() : f_(std::make_unique<PacketFilter>()) { f_->Reset(); }
    // Delegates to the default constructor first, so the filter has been reset before the table
    // goes in.
    explicit Filter(const std::vector<FilterRecord>& table) : Filter() { Load(table); }

    void Load(const std::vector<FilterRecord>& table) {
        const Bytes bytes = TableBytes(table);
        f_->Load(bytes.data(), bytes.size());
        // Enabling after each load means a test that wants the filter off must call
        // SetEnabled(false) after loading, not before.
        f_->SetEnabled(true);
    }
    // Matches a copy of exactly the frame's bytes, so a read past its end is an
    // out-of-bounds read the sanitizer build reports.
    std::uint8_t Match(const Bytes& frame, std::uint8_t direction) {
        auto copy = std::make_unique<std::uint8_t[]>(frame.size());
        // An empty frame may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!frame.empty()) std::memcpy(copy.get(), frame.data(), frame.size());
        return f_->Match(copy.get(), frame.size(), direction);
    }
    std::uint8_t Match(const Frame& frame) { return Match(frame.Build(), frame.direction); }
    // Takes the unread records out of the ring, so a second call without a match in between
    // returns nothing. Tests that look at several frames' records together must therefore call it
    // once, after the last frame.
    std::vector<FilterRecord> Logs() {
        std::uint8_t buffer[kLogReadBufferSize];
        const std::size_t n = f_->ReadLog(buffer, sizeof buffer);
        // ReadLog reports bytes, so the count is divided by the record size: 68 bytes read become
        // two records.
        std::vector<FilterRecord> out(n / kFilterRecordSize);
        if (n) std::memcpy(out.data(), buffer, n);
        return out;
    }
    // Matches before draining, because the records exist only once the frame has been judged.
    // Records left unread by earlier frames would be counted too.
    Verdict Judge(const Frame& frame) {
        const std::uint8_t action = Match(frame);
        return {action, Logs().size()};
    }
    PacketFilter& operator*() { return *f_; }
    PacketFilter* operator->() { return f_.get(); }

private:
    std::unique_ptr<PacketFilter> f_;
};

const Frame kIn{};

struct VerdictCase {
    const char* name;
    std::vector<FilterRecord> table;
    Frame frame;
    std::uint8_t action;
    std::size_t logs;
};

// Sets no protocol, address or action, so it sits in the address-only group and blocks every
// received IPv4 frame that is judged. Cases add an alert to get a log record as well.
const Rule kBlockAllIn = Rule().Dir(kDirReceive);

class MatchVerdicts : public testing::TestWithParam<VerdictCase> {};

// Each case gets a new filter, so the log count belongs to this one frame and no packet fields
// carry over from another case.
TEST_P(MatchVerdicts, GivesActionAndLogCount) {
    const VerdictCase& c = GetParam();
    Filter filter(c.table);
    const Verdict v = filter.Judge(c.frame);
    EXPECT_EQ(v.action, c.action);
    EXPECT_EQ(v.logs, c.logs);
}

// A high port of 0 makes the low port a single value, so this covers 139 alone.
const Rule kTcp139In = Rule().Protocol(kTcp).LocalPorts(139, 0).Dir(kDirReceive);
// Has no protocol and so is an address-only rule. Placed in a table it decides whether the
// protocol rules are reached at all.
const Rule kNet10Both = Rule().Remote("10.0.0.0", "255.0.0.0").Dir(kDirBoth);

// The log counts separate the two groups. A continue in the address-only group leaves no record
// even with an alert set, so ContinueLogsOnlyTheDecidingRule expects 1. In the protocol group each
// matching rule with an alert is logged, so two continues and a block give 3. Case names become
// test names and must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Tables, MatchVerdicts,
    testing::Values(
        VerdictCase{"EmptyTablePasses", {}, kIn, kActionPass, 0},
        VerdictCase{"BlockAllBlocksReceived", {kBlockAllIn.Alert(1)}, kIn, kActionBlock, 1},
        VerdictCase{"BlockAllPassesSent", {kBlockAllIn.Alert(1)}, Frame(kIn).Sent(), kActionPass, 0},
        // Broadcasts pass unjudged; a unicast address ending in .255 (a /16
        // to /23 network has them) is judged like any other.
        VerdictCase{"LimitedBroadcastNeverJudged",
                    {kBlockAllIn.Alert(1)},
                    Frame(kIn).Udp(67).To("255.255.255.255"),
                    kActionPass,
                    0},
        VerdictCase{"SubnetBroadcastNeverJudged",
                    {kBlockAllIn.Alert(1)},
                    Frame(kIn).Udp(137).To("192.168.1.255").LinkBroadcast(),
                    kActionPass,
                    0},
        VerdictCase{"UnicastEndingIn255IsJudged",
                    {kBlockAllIn.Alert(1)},
                    Frame(kIn).Tcp(22, kTcpSyn).To("10.20.1.255"),
                    kActionBlock,
                    1},
        VerdictCase{"SentInBroadcastFrameIsJudged",
                    {Rule().Dir(kDirSend)},
                    Frame(kIn).To("192.168.1.255").LinkBroadcast().Sent(),
                    kActionBlock,
                    0},
        VerdictCase{"SentToBroadcastRemoteIsJudged",
                    {Rule().Dir(kDirSend)},
                    Frame(kIn).From("192.168.1.255").Sent(),
                    kActionBlock,
                    0},
        VerdictCase{"ReceivedUdpBlocked", {kBlockAllIn}, Frame(kIn).Udp(53), kActionBlock, 0},
        VerdictCase{"LengthFieldFramePasses",
                    {kBlockAllIn},
                    [] {
                        Frame f;
                        // 1500 is the largest value taken as a length instead of an ether type, so
                        // this sits on the boundary and passes even under a block-all rule.
                        f.etherType = 1500;
                        return f;
                    }(),
                    kActionPass,
                    0},
        VerdictCase{"OtherEtherTypeWithoutRulesPasses",
                    {kBlockAllIn},
                    [] {
                        Frame f;
                        // The block-all rule belongs to ether type 0x0800, so the table has no
                        // group for this frame and it passes.
                        f.etherType = 0x0806;
                        return f;
                    }(),
                    kActionPass,
                    0},
        VerdictCase{"OtherEtherTypeWithItsOwnRule",
                    {kBlockAllIn.Ether(0x0806)},
                    [] {
                        Frame f;
                        // With a rule for the same ether type the frame is judged. Nothing past
                        // the ether type is read, and the rule sets no address condition, so it
                        // matches.
                        f.etherType = 0x0806;
                        return f;
                    }(),
                    kActionBlock,
                    0},
        // Unmatched address-only rules end the judgement: protocol rules are not consulted.
        VerdictCase{"AddressRulesShadowProtocolRules", {kNet10Both, kTcp139In}, Frame(kIn).Tcp(139), kActionPass, 0},
        VerdictCase{"ProtocolRulesWithoutAddressRules", {kTcp139In}, Frame(kIn).Tcp(139), kActionBlock, 0},
        VerdictCase{
            "AddressRuleMatchDecides", {kNet10Both, kTcp139In}, Frame(kIn).Tcp(139).From("10.9.8.7"), kActionBlock, 0},
        VerdictCase{"ContinueLogsOnlyTheDecidingRule",
                    {Rule().Dir(kDirBoth).Action(kActionContinue).Alert(1),
                     Rule().Protocol(kTcp).LocalPorts(80, 0).Dir(kDirReceive).Action(kActionPass).Alert(1)},
                    Frame(kIn).Tcp(80),
                    kActionPass,
                    1},
        VerdictCase{"ContinueWithoutProtocolGroupGivesTwo",
                    {Rule().Dir(kDirBoth).Action(kActionContinue)},
                    Frame(kIn).Udp(53),
                    kActionContinue,
                    0},
        VerdictCase{"ProtocolContinueLogsEachMatch",
                    {Rule().Protocol(kTcp).Dir(kDirBoth).Action(kActionContinue).Alert(1),
                     Rule().Protocol(kTcp).Dir(kDirBoth).Action(kActionContinue).Alert(4),
                     Rule().Protocol(kTcp).LocalPorts(80, 0).Dir(kDirBoth).Action(kActionBlock).Alert(8)},
                    Frame(kIn).Tcp(80),
                    kActionBlock,
                    3},
        VerdictCase{"ProtocolContinueToEndGivesTwo",
                    {Rule().Protocol(kTcp).Dir(kDirBoth).Action(kActionContinue)},
                    Frame(kIn).Tcp(80),
                    kActionContinue,
                    0},
        VerdictCase{"ProtocolScanStopsAtNextProtocol",
                    {Rule().Protocol(kTcp).LocalPorts(1, 0), Rule().Protocol(kUdp)},
                    Frame(kIn).Tcp(80),
                    kActionPass,
                    0},
        VerdictCase{"SendRuleIgnoresReceived", {Rule().Dir(kDirSend)}, kIn, kActionPass, 0},
        VerdictCase{"SendRuleJudgesSent", {Rule().Dir(kDirSend)}, Frame(kIn).Sent(), kActionBlock, 0},
        VerdictCase{"BothRuleJudgesReceived", {Rule().Dir(kDirBoth)}, kIn, kActionBlock, 0},
        VerdictCase{"BothRuleJudgesSent", {Rule().Dir(kDirBoth)}, Frame(kIn).Sent(), kActionBlock, 0},
        VerdictCase{"LocalAddressCondition", {Rule().Local("192.168.0.2", "255.255.255.255")}, kIn, kActionBlock, 0},
        VerdictCase{"LocalAddressMismatch", {Rule().Local("192.168.0.3", "255.255.255.255")}, kIn, kActionPass, 0},
        VerdictCase{"SentRemoteIsDestination",
                    {Rule().Remote("8.8.8.8", "255.255.255.255").Dir(kDirSend)},
                    Frame(kIn).From("8.8.8.8").Sent(),
                    kActionBlock,
                    0},
        VerdictCase{"SentRemotePortIsDestination",
                    {Rule().Protocol(kTcp).RemotePorts(443, 0).Dir(kDirSend)},
                    Frame(kIn).Tcp(50000).RemotePort(443).Sent(),
                    kActionBlock,
                    0},
        VerdictCase{"ReceivedRemotePortIsSource",
                    {Rule().Protocol(kTcp).RemotePorts(443, 0)},
                    Frame(kIn).Tcp(50000).RemotePort(443),
                    kActionBlock,
                    0},
        VerdictCase{"UdpRuleIgnoresFlags", {Rule().Protocol(kUdp).Flags(0x12)}, Frame(kIn).Udp(53), kActionBlock, 0},
        VerdictCase{"OtherProtocolJudgedByAddress",
                    {Rule().Protocol(47).Remote("192.168.0.5", "255.255.255.255")},
                    [] {
                        Frame f;
                        // Protocol 47 has no port, flag or ICMP tests, so once the protocol agrees
                        // the address alone decides.
                        f.protocol = 47;
                        return f;
                    }(),
                    kActionBlock,
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

// One low and high pair from a rule, the port the frame carries, and whether the two should match.
struct PortCase {
    std::uint16_t low, high, port;
    bool match;
};

class PortTest : public testing::TestWithParam<PortCase> {};

// Applies each range to the local and then the remote side, for both protocols, since all four
// combinations must follow the same range rules.
TEST_P(PortTest, LocalAndRemoteTcpAndUdp) {
    const PortCase& c = GetParam();
    const std::uint8_t expected = c.match ? kActionBlock : kActionPass;
    for (std::uint8_t protocol : {kTcp, kUdp}) {
        Filter local({Rule().Protocol(protocol).LocalPorts(c.low, c.high)});
        // The port is set through the TCP helper and the protocol replaced afterwards, because
        // both protocols carry their ports at the same offsets.
        Frame f = Frame(kIn).Tcp(c.port);
        f.protocol = protocol;
        EXPECT_EQ(local.Match(f), expected) << "local, protocol " << int(protocol);
        Filter remote({Rule().Protocol(protocol).RemotePorts(c.low, c.high)});
        // The frame's local port stays set as well, but the remote rule leaves its local range at
        // 0, which accepts any port, so only the remote port can decide.
        EXPECT_EQ(remote.Match(Frame(f).RemotePort(c.port)), expected) << "remote, protocol " << int(protocol);
    }
}

// Both ends are inclusive. A low of 0 means any port whatever the high is, so 0 to 5 matches 7. A
// high of 0 means exactly the low port. Only the pair 65535, 65535 asks the port source; 65535 to
// 65534 is an ordinary range that no port can satisfy.
INSTANTIATE_TEST_SUITE_P(Ranges, PortTest,
                         testing::Values(PortCase{1000, 2000, 1000, true}, PortCase{1000, 2000, 2000, true},
                                         PortCase{1000, 2000, 999, false}, PortCase{1000, 2000, 2001, false},
                                         PortCase{1000, 0, 1000, true}, PortCase{1000, 0, 1001, false},
                                         PortCase{0, 5, 7, true}, PortCase{0, 0, 65535, true},
                                         PortCase{65535, 0, 65535, true}, PortCase{65535, 0, 80, false},
                                         PortCase{65535, 65534, 65535, false}));

struct AuthorisedCase {
    const char* name;
    std::uint8_t protocol;
    // Keyed by protocol and port. False means the port is open to the program and true means it is
    // denied; a pair that is absent has no listener. Both of the last two keep the rule from
    // matching.
    std::map<std::pair<std::uint8_t, std::uint16_t>, bool> objects;
    bool match;
};

class AuthorisedPorts : public testing::TestWithParam<AuthorisedCase> {};

// The first rule passes authorised ports and the second blocks the rest of the protocol, so a pass
// proves that the first rule matched and a block proves that it was skipped.
TEST_P(AuthorisedPorts, FollowPerProgramDecision) {
    const AuthorisedCase& c = GetParam();
    // Declared before the filter, which is handed a pointer to it, so it is destroyed after the
    // filter.
    FakePorts ports;
    ports.denied = c.objects;
    Filter filter({Rule().Protocol(c.protocol).LocalPorts(0xFFFF, 0xFFFF).Action(kActionPass).Dir(kDirReceive),
                   Rule().Protocol(c.protocol).Dir(kDirReceive)});
    filter->SetAuthorisedPorts(&ports);
    Frame f = Frame(kIn).Tcp(21);
    f.protocol = c.protocol;
    EXPECT_EQ(filter.Match(f), c.match ? kActionPass : kActionBlock);
}

INSTANTIATE_TEST_SUITE_P(Objects, AuthorisedPorts,
                         testing::Values(AuthorisedCase{"AllowedOrNotAsked", kTcp, {{{kTcp, 21}, false}}, true},
                                         AuthorisedCase{"Denied", kTcp, {{{kTcp, 21}, true}}, false},
                                         AuthorisedCase{"NothingListens", kTcp, {}, false},
                                         AuthorisedCase{"OtherProtocolListens", kTcp, {{{kUdp, 21}, false}}, false},
                                         AuthorisedCase{"UdpForm", kUdp, {{{kUdp, 21}, false}}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The rule would block on a match, so the pass shows that a filter with no port source treats the
// port test as failed.
TEST(PacketFilter, AuthorisedPortsWithoutSourceNeverMatch) {
    Filter filter({Rule().Protocol(kTcp).LocalPorts(0xFFFF, 0xFFFF)});
    EXPECT_EQ(filter.Match(Frame(kIn).Tcp(21)), kActionPass);
}

// A single rule and frame. The rules leave the action at its default of block, so a match shows as
// block and a mismatch as pass.
struct FieldCase {
    const char* name;
    Rule rule;
    Frame frame;
    bool match;
};

class FieldTest : public testing::TestWithParam<FieldCase> {};

TEST_P(FieldTest, Matches) {
    const FieldCase& c = GetParam();
    Filter filter({c.rule});
    EXPECT_EQ(filter.Match(c.frame), c.match ? kActionBlock : kActionPass);
}

// ICMP type and code occupy the two bytes of the local port's low field, with 255 as the wildcard
// for either. That is why LocalPorts(0xFFFF, 80) still means any type and code. For TCP, 0xEA
// masked with 0x3F is 0x2A; of that, only the bits in 0x17 must be equal, leaving 0x02, so the SYN
// rule matches. PSH and URG (0x28) count only when the rule names them.
INSTANTIATE_TEST_SUITE_P(
    IcmpAndFlags, FieldTest,
    testing::Values(
        FieldCase{"EchoAnyCode", Rule().Protocol(kIcmp).IcmpTypeCode(8, 255), Frame(kIn).Icmp(8, 3), true},
        FieldCase{"EchoRuleReply", Rule().Protocol(kIcmp).IcmpTypeCode(8, 255), Frame(kIn).Icmp(0, 0), false},
        FieldCase{"AnyIcmp", Rule().Protocol(kIcmp).IcmpTypeCode(255, 255), Frame(kIn).Icmp(13, 7), true},
        FieldCase{"ExactCode", Rule().Protocol(kIcmp).IcmpTypeCode(3, 3), Frame(kIn).Icmp(3, 3), true},
        FieldCase{"WrongCode", Rule().Protocol(kIcmp).IcmpTypeCode(3, 3), Frame(kIn).Icmp(3, 1), false},
        FieldCase{"AnyTypeGivenCode", Rule().Protocol(kIcmp).IcmpTypeCode(255, 4), Frame(kIn).Icmp(3, 4), true},
        FieldCase{"IcmpIgnoresPortHigh", Rule().Protocol(kIcmp).IcmpTypeCode(255, 255).LocalPorts(0xFFFF, 80),
                  Frame(kIn).Icmp(8, 0), true},
        FieldCase{"SynOnly", Rule().Protocol(kTcp).Flags(kTcpSyn), Frame(kIn).Tcp(22, kTcpSyn), true},
        FieldCase{"SynAck", Rule().Protocol(kTcp).Flags(kTcpSyn), Frame(kIn).Tcp(22, kTcpSyn | kTcpAck), false},
        // The two high flag bits (ECN) are not part of the comparison.
        FieldCase{"SynWithEcn", Rule().Protocol(kTcp).Flags(kTcpSyn), Frame(kIn).Tcp(22, 0xC2), true},
        // A SYN-only rule matches what a listener takes as a connection
        // request: PSH and URG do not change that, ACK, FIN and RST do.
        FieldCase{"SynPsh", Rule().Protocol(kTcp).Flags(kTcpSyn), Frame(kIn).Tcp(22, kTcpSyn | kTcpPsh), true},
        FieldCase{"SynUrg", Rule().Protocol(kTcp).Flags(kTcpSyn), Frame(kIn).Tcp(22, kTcpSyn | kTcpUrg), true},
        FieldCase{"SynPshUrgEcn", Rule().Protocol(kTcp).Flags(kTcpSyn), Frame(kIn).Tcp(22, 0xEA), true},
        FieldCase{"SynFin", Rule().Protocol(kTcp).Flags(kTcpSyn), Frame(kIn).Tcp(22, kTcpSyn | kTcpFin), false},
        FieldCase{"SynRst", Rule().Protocol(kTcp).Flags(kTcpSyn), Frame(kIn).Tcp(22, kTcpSyn | kTcpRst), false},
        FieldCase{"SynAckPsh", Rule().Protocol(kTcp).Flags(kTcpSyn), Frame(kIn).Tcp(22, kTcpSyn | kTcpAck | kTcpPsh),
                  false},
        // A hint the rule names must be there.
        FieldCase{"AckPshRuleOnAck", Rule().Protocol(kTcp).Flags(kTcpAck | kTcpPsh), Frame(kIn).Tcp(22, kTcpAck),
                  false},
        FieldCase{"AckRuleOnAckPsh", Rule().Protocol(kTcp).Flags(kTcpAck), Frame(kIn).Tcp(22, kTcpAck | kTcpPsh),
                  true},
        FieldCase{"NoFlagCondition", Rule().Protocol(kTcp), Frame(kIn).Tcp(22, kTcpFin | kTcpRst), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketFilter, SwitchedOffOrEmptyPassesWithoutLogging) {
    Filter filter({kBlockAllIn.Alert(1)});
    filter->SetEnabled(false);
    // Judging also drains the ring, so the log count taken below cannot include anything from this
    // frame.
    EXPECT_EQ(filter.Judge(kIn).action, kActionPass);
    // The wrapper's Load turns matching back on, so from here it is the empty table, not the
    // switch, that lets frames pass.
    filter.Load({});
    EXPECT_TRUE(filter->Enabled());
    EXPECT_EQ(filter.Judge(kIn).logs, 0u);
    EXPECT_EQ(filter.Match(kIn), kActionPass);
    filter->Reset();
    EXPECT_FALSE(filter->Enabled());
    EXPECT_EQ(filter->Count(), 0u);
}

TEST(PacketFilter, LoadCountsWholeRecordsUpToTheTable) {
    Filter filter;
    // Records of any content: only the size decides how many are taken.
    std::vector<std::uint8_t> bytes(36000, 0xA5);
    // Each pair is a byte size and the expected record count, at 34 bytes a record. A partial
    // record is ignored, so 35 gives 1 and 33 gives 0. The table stops at 1000, so 34034 bytes,
    // which hold 1001 records, still give 1000.
    const std::pair<std::size_t, std::size_t> cases[] = {{35, 1},       {33, 0},       {0, 0},
                                                         {34000, 1000}, {34034, 1000}, {36000, 1000}};
    for (auto [size, count] : cases) {
        filter->Load(bytes.data(), size);
        EXPECT_EQ(filter->Count(), count) << size;
    }
    // The loop leaves 1000 records loaded, so a count of 0 shows that a null pointer empties the
    // table instead of keeping the old one.
    filter->Load(nullptr, 34);
    EXPECT_EQ(filter->Count(), 0u);
}

TEST(PacketFilter, OverlongLoadKeepsTheFirstThousandRecords) {
    // The filler rules want port 1 and never match the port 80 frame, so the verdict depends on
    // the last two entries alone.
    std::vector<FilterRecord> table(1001, Rule().Protocol(kTcp).LocalPorts(1, 0).Action(kActionBlock));
    // Index 999 is the last record that fits. It continues, so a following record that had been
    // kept would be consulted and turn the verdict into block.
    table[999] = Rule().Protocol(kTcp).LocalPorts(80, 0).Action(kActionContinue).Alert(1);
    table[1000] = Rule().Protocol(kTcp).LocalPorts(80, 0).Action(kActionBlock);
    Filter filter(table);
    EXPECT_EQ(filter->Count(), 1000u);
    EXPECT_EQ(filter.Judge(Frame(kIn).Tcp(80)).action, kActionContinue);
}

TEST(PacketFilter, LogRecordIsTheCurrentPacketWithTheRulesActionAndAlert) {
    // The action and alert differ from zero so that both can be recognised in the record's bytes.
    Filter filter({Rule().Protocol(kTcp).LocalPorts(80, 0).Dir(kDirBoth).Action(kActionPass).Alert(0x0D)});
    ASSERT_EQ(filter.Match(Frame(kIn).Tcp(80, 0xD2).From("10.1.2.3").To("10.9.9.9").RemotePort(0x1234)), kActionPass);
    const auto logs = filter.Logs();
    ASSERT_EQ(logs.size(), 1u);
    // The whole record layout, byte for byte: the ether type is big-endian, the local address
    // comes before the remote one, and ports are little-endian, so 0x1234 appears as 0x34, 0x12.
    // Flags 0xD2 lose their two high bits and become 0x12. The rule's action is at offset 19, its
    // alert at 20, and the tail is zero.
    const std::uint8_t expected[34] = {0x08, 0x00, 0, 0,    6, 10, 9, 9, 9, 10, 1, 2, 3, 80, 0, 0x34, 0x12,
                                       0x12, 0,    1, 0x0D, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0,    0};
    EXPECT_EQ(0, std::memcmp(&logs[0], expected, sizeof expected));
}

// Fields the packet's protocol does not carry keep what an earlier packet left.
TEST(PacketFilter, FieldsThatDoNotApplyKeepEarlierValues) {
    Filter filter({Rule().Protocol(kTcp).Dir(kDirBoth).Action(kActionPass).Alert(1),
                   Rule().Protocol(kIcmp).IcmpTypeCode(255, 255).Dir(kDirBoth).Action(kActionPass).Alert(1)});
    // Must come first: it leaves the remote port 5555 and the SYN flag behind for the ICMP frame's
    // record to show.
    filter.Match(Frame(kIn).Tcp(443, kTcpSyn).RemotePort(5555));
    filter.Match(Frame(kIn).Icmp(8, 0));
    const auto logs = filter.Logs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1].IpProtocol, kIcmp);
    EXPECT_EQ(logs[1].IcmpType(), 8);
    EXPECT_EQ(logs[1].IcmpCode(), 0);
    // An ICMP frame overwrites the local port bytes with its type and code but writes neither the
    // remote port nor the flags, so these two still hold the TCP frame's values.
    EXPECT_EQ(logs[1].RemotePortLow.get(), 5555);
    EXPECT_EQ(logs[1].TcpFlags, kTcpSyn);
}

// A connection request with hints is logged with its own flags, not the rule's.
TEST(PacketFilter, LogRecordKeepsThePacketsFlags) {
    // The frame carries 0x2A and the rule names 0x02. They match because PSH and URG are ignored
    // when the rule leaves them out, so the record can show which of the two values was stored.
    Filter filter({Rule().Protocol(kTcp).Flags(kTcpSyn).Dir(kDirReceive).Alert(1)});
    EXPECT_EQ(filter.Match(Frame(kIn).Tcp(9000, kTcpSyn | kTcpPsh | kTcpUrg)), kActionBlock);
    const auto logs = filter.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].TcpFlags, kTcpSyn | kTcpPsh | kTcpUrg);
}

TEST(PacketFilter, RingKeepsFortyEightUnreadRecords) {
    Filter filter({kBlockAllIn.Alert(1)});
    // The last octet numbers the frames from 1 to 49, which lets the records be told apart below.
    for (int i = 0; i < 49; ++i) filter.Match(Frame(kIn).From("10.0.0." + std::to_string(i + 1)));
    std::uint8_t buffer[kLogReadBufferSize];
    ASSERT_EQ(filter->ReadLog(buffer, sizeof buffer), 48 * kFilterRecordSize);
    // The remote address starts at offset 9 of a record, so offset 12 is its last octet.
    EXPECT_EQ(buffer[9 + 3], 1);                         // oldest first
    EXPECT_EQ(buffer[47 * kFilterRecordSize + 12], 48);  // the 49th was dropped
    // The first read took all the records out, so nothing is left.
    EXPECT_EQ(filter->ReadLog(buffer, sizeof buffer), 0u);
}

TEST(PacketFilter, RingWrapsInOrderAndShortBuffersLoseNothing) {
    Filter filter({kBlockAllIn.Alert(1)});
    int sent = 0, received = 0;
    std::uint8_t buffer[kLogReadBufferSize];
    // Five rounds of 30 push 150 records through a ring that holds 48, so it has to wrap, while no
    // more than 30 are unread at once and none is dropped.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 30; ++i) filter.Match(Frame(kIn).From("10.0.0." + std::to_string(++sent % 250 + 1)));
        // Two whole records fit in 100 bytes; the rest stays for the next read.
        ASSERT_EQ(filter->ReadLog(buffer, 100), 2 * kFilterRecordSize);
        std::size_t n = 2 * kFilterRecordSize;
        // Appends the remaining 28 records behind the first two, so the order check covers the
        // join between the two reads.
        n += filter->ReadLog(buffer + n, sizeof buffer - n);
        ASSERT_EQ(n, 30 * kFilterRecordSize);
        for (std::size_t k = 0; k < 30; ++k) EXPECT_EQ(buffer[k * kFilterRecordSize + 12], ++received % 250 + 1);
    }
    EXPECT_EQ(filter->ReadLog(buffer, 33), 0u);
    EXPECT_EQ(filter->ReadLog(nullptr, 1700), 0u);
}

TEST(PacketFilter, LogRingSurvivesTableLoads) {
    Filter filter({kBlockAllIn.Alert(1)});
    filter.Match(kIn);
    // The record is left unread across this load, which must replace the rules and leave the ring
    // alone.
    filter.Load({});
    EXPECT_EQ(filter.Logs().size(), 1u);
}

// Frames cut short or with a header length pointing past their end are read
// only as far as they go; a rule that needs a missing field makes the frame pass.
struct ShortFrameCase {
    const char* name;
    std::vector<FilterRecord> table;
    Frame frame;
    std::size_t keep;  // bytes of the frame handed to the matcher
    std::uint8_t action;
};

class ShortFrames : public testing::TestWithParam<ShortFrameCase> {};

TEST_P(ShortFrames, Verdict) {
    const ShortFrameCase& c = GetParam();
    Filter filter(c.table);
    Bytes frame = c.frame.Build();
    // Taking the smaller size keeps resize from growing the frame with zero bytes. A keep of 1000
    // therefore means the whole frame.
    frame.resize(std::min(frame.size(), c.keep));
    EXPECT_EQ(filter.Match(frame, c.frame.direction), c.action);
}

const Frame kSyn22 = Frame(kIn).Tcp(22, kTcpSyn);
const Rule kSynRule = Rule().Protocol(kTcp).Flags(kTcpSyn);
// Its TCP header claims 60 bytes, options included.
const Frame kLongHeader22 = [] {
    Frame f = Frame(kIn).Tcp(22);
    // Fifteen words make the IPv4 header 60 bytes long, so the transport header starts at 14 + 60
    // = 74 and the local port of a received frame ends at byte 77.
    f.headerWords = 15;
    return f;
}();

// With a plain 20-byte IPv4 header the addresses end at byte 33, the remote port is at 34 and 35,
// the local port at 36 and 37, and the TCP flags at 47. Hence 37 bytes lack the local port and 38
// hold it, and 47 lack the flags and 48 hold them. A present field that fails skips the rule even
// if another field is absent. Otherwise an absent field the rule needs ends the match with pass,
// and later rules are not tried.
INSTANTIATE_TEST_SUITE_P(
    Truncated, ShortFrames,
    testing::Values(
        ShortFrameCase{"NoEtherType", {kBlockAllIn}, kIn, 13, kActionPass},
        ShortFrameCase{"EthernetOnly", {kBlockAllIn}, kIn, 14, kActionPass},
        ShortFrameCase{"NoDestinationAddress", {kBlockAllIn}, kIn, 33, kActionPass},
        ShortFrameCase{"AddressesOnly", {kBlockAllIn}, kIn, 34, kActionBlock},
        ShortFrameCase{"AnyPortRuleNeedsNoPort", {Rule().Protocol(kTcp)}, kSyn22, 34, kActionBlock},
        ShortFrameCase{"PortRuleWithoutPorts", {Rule().Protocol(kTcp).LocalPorts(22, 0)}, kSyn22, 34, kActionPass},
        ShortFrameCase{
            "RemotePortPresentLocalMissing", {Rule().Protocol(kTcp).RemotePorts(40000, 0)}, kSyn22, 36, kActionBlock},
        ShortFrameCase{"LocalPortMissing", {Rule().Protocol(kTcp).LocalPorts(22, 0)}, kSyn22, 37, kActionPass},
        ShortFrameCase{"PortsPresent", {Rule().Protocol(kTcp).LocalPorts(22, 0)}, kSyn22, 38, kActionBlock},
        ShortFrameCase{"FlagsMissing", {kSynRule}, kSyn22, 47, kActionPass},
        ShortFrameCase{"FlagsPresent", {kSynRule}, kSyn22, 48, kActionBlock},
        // A field the frame holds already rules the first rule out, so the next decides.
        ShortFrameCase{
            "PresentFieldFailsFirst", {kSynRule.LocalPorts(23, 0), Rule().Protocol(kTcp).Action(7)}, kSyn22, 40, 7},
        ShortFrameCase{"MissingFieldStopsBeforeLaterRules", {kSynRule, Rule().Protocol(kTcp)}, kSyn22, 40, kActionPass},
        ShortFrameCase{
            "IcmpTypeMissing", {Rule().Protocol(kIcmp).IcmpTypeCode(8, 255)}, Frame(kIn).Icmp(8, 0), 34, kActionPass},
        ShortFrameCase{
            "IcmpCodeMissing", {Rule().Protocol(kIcmp).IcmpTypeCode(8, 0)}, Frame(kIn).Icmp(8, 0), 35, kActionPass},
        ShortFrameCase{"IcmpAnyCodeNeedsOnlyType",
                       {Rule().Protocol(kIcmp).IcmpTypeCode(8, 255)},
                       Frame(kIn).Icmp(8, 0),
                       35,
                       kActionBlock},
        ShortFrameCase{
            "HeaderLengthPastEnd", {Rule().Protocol(kTcp).LocalPorts(22, 0)}, kLongHeader22, 60, kActionPass},
        ShortFrameCase{
            "HeaderWithOptions", {Rule().Protocol(kTcp).LocalPorts(22, 0)}, kLongHeader22, 1000, kActionBlock}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketFilter, ShortFrameLogsKeepEarlierPortsAndLogsBeforeTheGapStay) {
    // The first rule logs and continues for any TCP frame. The second needs the local port, which
    // is the field the cut frame lacks.
    Filter filter({Rule().Protocol(kTcp).Dir(kDirBoth).Action(kActionContinue).Alert(1),
                   Rule().Protocol(kTcp).LocalPorts(22, 0).Dir(kDirBoth).Action(kActionBlock).Alert(1)});
    // Leaves 8080 and 1111 in the packet fields and one record in the ring. The port 22 rule does
    // not match it.
    filter.Match(Frame(kIn).Tcp(8080).RemotePort(1111));
    Bytes cut = Frame(kIn).Tcp(22).RemotePort(2222).Build();
    cut.resize(36);  // source (remote) port only
    // The first rule has already logged when the second stops at the absent port. The verdict
    // becomes pass, but that record stays.
    EXPECT_EQ(filter.Match(cut, kDirReceive), kActionPass);
    const auto logs = filter.Logs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1].RemotePortLow.get(), 2222);
    // The cut frame supplied its remote port but not its local one, so its record combines the new
    // 2222 with the earlier 8080.
    EXPECT_EQ(logs[1].LocalPortLow.get(), 8080);
}

// The indexed group searches against plain scans, on random, also ungrouped, tables.
TEST(PacketFilter, IndexedSearchesAgreeWithPlainScans) {
    // The fixed seed makes each run of a build repeat the same tables, so the round and frame in a
    // failure message can be reproduced.
    std::mt19937 rng(20261213);
    // Picks by remainder, so a value listed more than once is drawn more often: in {0, 0, 1, 6, 6,
    // 17} both 0 and 6 have twice the weight of 1.
    auto pick = [&](std::initializer_list<int> values) { return *(values.begin() + rng() % values.size()); };
    FakePorts ports;
    // Port 21 over TCP is authorised, port 53 over UDP is denied, and other pairs have no
    // listener, so each answer of the port source can occur.
    ports.denied = {{{kTcp, 21}, false}, {{kUdp, 53}, true}};
    for (int round = 0; round < 300; ++round) {
        // At most 39 rules, each logged no more than once per frame. With the ring drained after
        // each frame, its 48 places cannot run out and hide a difference.
        std::vector<FilterRecord> table(rng() % 40);
        for (auto& r : table) {
            Rule rule =
                Rule()
                    .Ether(std::uint16_t(pick({0x0800, 0x0800, 0x0800, 0x0806})))
                    .Protocol(std::uint8_t(pick({0, 0, 1, 6, 6, 17})))
                    .Dir(std::uint8_t(pick({0, 1, 2})))
                    .Action(std::uint8_t(pick({0, 1, 2, 2})))
                    .Alert(std::uint8_t(pick({0, 1})))
                    .LocalPorts(std::uint16_t(pick({0, 22, 80, 0xFFFF})), std::uint16_t(pick({0, 0, 100, 0xFFFF})))
                    .Flags(std::uint8_t(pick({0, 0, kTcpSyn})));
            if (rng() % 3 == 0) rule = rule.Remote("10.0.0.0", "255.0.0.0");
            // Has to follow the port choice above, because type and code share the bytes of the
            // local port's low value and would otherwise be overwritten.
            if (rule.r.IpProtocol == kIcmp) rule = rule.IcmpTypeCode(std::uint8_t(pick({8, 255})), 255);
            r = rule;
        }
        // About half of the tables are sorted into groups by ether type and protocol. The others
        // stay mixed, and the filter must give the same answer as the plain scan there too.
        if (rng() % 2)
            std::sort(table.begin(), table.end(), [](const FilterRecord& a, const FilterRecord& b) {
                return std::pair(a.EtherType.host(), a.IpProtocol) < std::pair(b.EtherType.host(), b.IpProtocol);
            });
        Filter filter(table);
        filter->SetAuthorisedPorts(&ports);
        // One reader per filter, created outside the frame loop, because fields that a frame lacks
        // keep earlier values on both sides. A new reader for each frame would produce different
        // log records.
        ReferenceReader reader;
        for (int k = 0; k < 10; ++k) {
            Frame f;
            f.etherType = std::uint16_t(pick({0x0800, 0x0800, 0x0800, 0x0806}));
            f.protocol = std::uint8_t(pick({1, 6, 17, 47}));
            f.remote = pick({0, 1}) ? "10.1.1.1" : "192.168.0.9";
            f.localPort = std::uint16_t(pick({21, 22, 53, 80}));
            f.flags = std::uint8_t(pick({kTcpSyn, kTcpAck}));
            f.icmpType = std::uint8_t(pick({0, 8}));
            f.direction = std::uint8_t(pick({0, 1}));
            const Bytes bytes = f.Build();
            const std::uint8_t got = filter.Match(bytes, f.direction);
            // Drained after each frame so that the comparison covers this frame's records alone.
            const std::vector<FilterRecord> gotLogs = filter.Logs();
            // Read also updates the reader's packet, so it must run for each frame in order. It
            // returns true here since the frames are whole and neither broadcast nor length-typed.
            ASSERT_TRUE(reader.Read(bytes, f.direction));
            std::vector<FilterRecord> wantLogs;
            const std::uint8_t want = ReferenceMatch(table, reader.Packet(), reader.Held(), ports, wantLogs);
            ASSERT_EQ(got, want) << "round " << round << " frame " << k;
            // The sizes must agree before the loop below, which indexes both vectors by the
            // filter's count.
            ASSERT_EQ(gotLogs.size(), wantLogs.size()) << "round " << round << " frame " << k;
            for (std::size_t n = 0; n < gotLogs.size(); ++n)
                EXPECT_EQ(0, std::memcmp(&gotLogs[n], &wantLogs[n], kFilterRecordSize))
                    << "round " << round << " log " << n;
        }
    }
}

}  // namespace
