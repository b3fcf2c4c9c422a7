#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "FrameBuilder.h"
#include "driver/PacketFilter.h"

using namespace waldr;
using namespace filtertest;

namespace {

struct Loaded {
    std::unique_ptr<PacketFilter> filter = std::make_unique<PacketFilter>();
    FakePorts ports;

    explicit Loaded(const std::vector<FilterRecord>& table) {
        filter->Reset();
        filter->SetAuthorisedPorts(&ports);
        const Bytes bytes = TableBytes(table);
        filter->Load(bytes.data(), bytes.size());
        filter->SetEnabled(true);
    }
    std::size_t PendingLogs() {
        std::uint8_t buffer[kLogReadBufferSize];
        return filter->ReadLog(buffer, sizeof buffer) / kFilterRecordSize;
    }
    // The matcher's own judgement of one whole frame: passes without a log record.
    bool PassesQuietly(const Frame& frame) {
        const Bytes bytes = frame.Build();
        const bool pass = filter->Match(bytes.data(), bytes.size(), frame.direction) != kActionBlock;
        return PendingLogs() == 0 && pass;
    }
};

FlowView View(const Frame& f) {
    FlowView v{f.protocol, {}, {}, f.localPort, f.remotePort};
    v.localAddr.setRaw(Addr(f.local.c_str()));
    v.remoteAddr.setRaw(Addr(f.remote.c_str()));
    return v;
}

// Every packet of the flow that `span` lets skip the matcher, with the two
// flag bits the matcher ignores set at random.
template <typename Visit>
void ForEachSkippablePacket(Frame flow, SkipSpan span, std::mt19937& rng, Visit visit) {
    for (std::uint8_t direction : {kDirReceive, kDirSend}) {
        flow.direction = direction;
        const unsigned last = flow.protocol == kTcp ? 0x3F : 0;
        for (unsigned flags = 0; flags <= last; ++flags) {
            if (!MaySkipFlags(span, std::uint8_t(flags))) continue;
            flow.flags = std::uint8_t(flags | (rng() & 0xC0));
            visit(flow);
        }
    }
}

const char* const kAddresses[] = {"10.1.2.3", "10.9.9.9", "192.168.0.2", "172.16.5.5"};
const std::uint16_t kPorts[] = {0, 22, 80, 443, 5201, 40000, 0xFFFF};

Rule RandomRule(std::mt19937& rng) {
    auto pick = [&](auto& items) { return items[rng() % std::size(items)]; };
    Rule r = Rule().Protocol(rng() % 4 == 0 ? 0 : (rng() % 2 ? kTcp : kUdp));
    if (rng() % 3 == 0) r = r.Remote(pick(kAddresses), rng() % 2 ? "255.255.255.255" : "255.0.0.0");
    if (rng() % 4 == 0) r = r.Local(pick(kAddresses), "255.255.0.0");
    if (rng() % 2) {
        const std::uint16_t low = pick(kPorts);
        r = r.LocalPorts(low, low == 0xFFFF ? 0xFFFF : (rng() % 2 ? 0 : std::uint16_t(low + 1000)));
    }
    if (rng() % 3 == 0) r = r.RemotePorts(pick(kPorts), 0);
    // The two high bits are read by no test; a rule may still carry them.
    if (rng() % 3 == 0) r = r.Flags(std::uint8_t(rng() & (rng() % 8 ? 0x3F : 0xFF)));
    r = r.Dir(std::uint8_t(rng() % 3)).Action(std::uint8_t(rng() % 3));
    if (rng() % 4 == 0) r = r.Alert(kAlertLog);
    return r;
}

Frame RandomFlow(std::mt19937& rng) {
    Frame f;
    f.protocol = rng() % 2 ? kTcp : kUdp;
    f.remote = kAddresses[rng() % std::size(kAddresses)];
    f.local = kAddresses[rng() % std::size(kAddresses)];
    f.localPort = kPorts[1 + rng() % (std::size(kPorts) - 2)];
    f.remotePort = kPorts[1 + rng() % (std::size(kPorts) - 2)];
    return f;
}

// The analysis is exact against the matcher, for a connection's traffic and
// for the whole connection alike: a flow it lets skip has no skippable packet
// the matcher would block or log, and a flow it keeps has one.
class FlowAnalysisSpans : public testing::TestWithParam<SkipSpan> {};

TEST_P(FlowAnalysisSpans, AgreesWithTheMatcherOnRandomTablesAndFlows) {
    const SkipSpan span = GetParam();
    std::mt19937 rng(1213);
    int skipping = 0, kept = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<FilterRecord> table;
        for (int n = 1 + int(rng() % 8); n > 0; --n) table.push_back(RandomRule(rng));
        Loaded loaded(table);
        for (std::uint16_t port : {80, 5201, 40000}) loaded.ports.denied[{kTcp, port}] = rng() % 2;
        for (int i = 0; i < 8; ++i) {
            const Frame flow = RandomFlow(rng);
            const FlowAnalysis analysis = loaded.filter->AnalyseFlow(View(flow), span);
            ASSERT_EQ(loaded.PendingLogs(), 0u) << "the analysis wrote a log record";
            bool allQuiet = true;
            ForEachSkippablePacket(flow, span, rng,
                                   [&](const Frame& packet) { allQuiet &= loaded.PassesQuietly(packet); });
            ASSERT_EQ(analysis.canSkip, allQuiet) << "round " << round << " flow " << i;
            (analysis.canSkip ? skipping : kept)++;
        }
    }
    // Both answers occur often enough for the comparison to mean something.
    EXPECT_GT(skipping, 400);
    EXPECT_GT(kept, 400);
}

INSTANTIATE_TEST_SUITE_P(Spans, FlowAnalysisSpans, testing::Values(SkipSpan::Traffic, SkipSpan::Connection),
                         [](const auto& info) { return info.param == SkipSpan::Traffic ? "Traffic" : "Connection"; });

// A whole connection skips only what the kernel's rule lets pass: every
// packet but a SYN without ACK, whatever else it carries.
TEST(FlowAnalysis, AConnectionsEndSkipsButNoSynWithoutAck) {
    struct Case {
        std::uint8_t flags;
        bool traffic, connection;
    };
    const Case cases[] = {
        {kTcpAck, true, true},
        {kTcpAck | kTcpPsh | kTcpUrg, true, true},
        {kTcpSyn | kTcpAck, false, true},
        {kTcpFin | kTcpAck, false, true},
        {kTcpRst, false, true},
        {kTcpRst | kTcpAck, false, true},
        {kTcpSyn, false, false},
        {kTcpSyn | kTcpPsh, false, false},
        {kTcpSyn | kTcpFin, false, false},
        {kTcpSyn | kTcpRst, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MaySkipFlags(SkipSpan::Traffic, c.flags), c.traffic) << int(c.flags);
        EXPECT_EQ(MaySkipFlags(SkipSpan::Connection, c.flags), c.connection) << int(c.flags);
    }
}

const FilterRecord kAuthorisedIn =
    Rule().Protocol(kTcp).LocalPorts(0xFFFF, 0xFFFF).Dir(kDirReceive).Action(kActionPass);
const FilterRecord kSynInLogged = Rule().Protocol(kTcp).Flags(kTcpSyn).Dir(kDirReceive).Alert(kAlertLog);

struct AnalysisCase {
    const char* name;
    std::vector<FilterRecord> table;
    Frame flow;
    bool canSkip;
    bool usesAuthorisedPorts;
    // The whole connection, its end too; as canSkip where the case says nothing else.
    std::optional<bool> connectionCanSkip = std::nullopt;
};

class FlowAnalysisCases : public testing::TestWithParam<AnalysisCase> {};

TEST_P(FlowAnalysisCases, Judges) {
    const AnalysisCase& c = GetParam();
    Loaded loaded(c.table);
    loaded.ports.denied[{kTcp, 5201}] = false;
    const FlowAnalysis a = loaded.filter->AnalyseFlow(View(c.flow));
    EXPECT_EQ(a.canSkip, c.canSkip);
    EXPECT_EQ(a.usesAuthorisedPorts, c.usesAuthorisedPorts);
    EXPECT_EQ(loaded.filter->AnalyseFlow(View(c.flow), SkipSpan::Connection).canSkip,
              c.connectionCanSkip.value_or(c.canSkip));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, FlowAnalysisCases,
    testing::Values(
        // The middle level's pair: a program's own connection is never opened
        // from outside, so only a bare SYN could be blocked, and SYNs are always matched.
        AnalysisCase{"ClientFlowUnderSynBlock", {kAuthorisedIn, kSynInLogged}, Frame().Tcp(40000), true, true},
        AnalysisCase{"ServerFlowOnAuthorisedPort", {kAuthorisedIn, kSynInLogged}, Frame().Tcp(5201), true, true},
        AnalysisCase{"AckRuleBlocks", {Rule().Protocol(kTcp).Flags(kTcpAck)}, Frame().Tcp(80), false, false},
        AnalysisCase{"FinRuleKeepsOnlyTheEnd", {Rule().Protocol(kTcp).Flags(kTcpFin | kTcpAck)}, Frame().Tcp(80),
                     true, false, false},
        AnalysisCase{"LoggedResetKeepsOnlyTheEnd",
                     {Rule().Protocol(kTcp).Flags(kTcpRst).Action(kActionPass).Alert(kAlertLog)},
                     Frame().Tcp(80),
                     true,
                     false,
                     false},
        AnalysisCase{"LoggedPassKeepsTheFlow",
                     {Rule().Protocol(kTcp).Action(kActionPass).Alert(kAlertLog)},
                     Frame().Tcp(80),
                     false,
                     false},
        AnalysisCase{"BlockedOneWay", {Rule().Protocol(kTcp).Dir(kDirSend)}, Frame().Tcp(80), false, false},
        AnalysisCase{"OtherProtocolRulesOnly", {Rule().Protocol(kUdp)}, Frame().Tcp(80), true, false},
        AnalysisCase{"UdpBlockedByPort", {Rule().Protocol(kUdp).LocalPorts(1, 1023)}, Frame().Udp(53), false, false},
        // Only broadcasts pass the matcher unjudged; no connection has one.
        AnalysisCase{"UnicastEndingIn255IsJudged", {Rule()}, Frame().To("192.168.0.255"), false, false}),
    [](const auto& info) { return info.param.name; });

TEST(FlowAnalysis, OffSwitchOrEmptyTableLetsEveryFlowSkip) {
    Loaded loaded({Rule()});
    loaded.filter->SetEnabled(false);
    EXPECT_TRUE(loaded.filter->AnalyseFlow(View(Frame().Tcp(80))).canSkip);
    Loaded empty({});
    EXPECT_TRUE(empty.filter->AnalyseFlow(View(Frame().Tcp(80))).canSkip);
}

// Frames of other ether types are judged on the fields the last real frame
// left; an analysis in between must not change them.
TEST(FlowAnalysis, LeavesTheLastFrameForOtherEtherTypes) {
    Loaded loaded({Rule().Ether(0x0806).Protocol(kTcp).LocalPorts(139, 0)});
    const Bytes real = Frame().Tcp(139).Build();
    loaded.filter->Match(real.data(), real.size(), kDirReceive);
    loaded.filter->AnalyseFlow(View(Frame().Tcp(80)));
    Frame arp;
    arp.etherType = 0x0806;
    const Bytes other = arp.Build();
    EXPECT_EQ(loaded.filter->Match(other.data(), other.size(), kDirReceive), kActionBlock);
}

}  // namespace
