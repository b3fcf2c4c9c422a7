// Cost of judging one frame with the packet filter.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/PacketFilter.h"
#include "driverlink/FilterCreator.h"
#include "store/TDM.h"
#include "tests/filter/FrameBuilder.h"

using namespace waldr;
using namespace filtertest;

namespace {

// Two vectors read with one index: entry i of directions belongs to frame i of bytes. Add pushes
// to both, so they keep the same length, which RunMatches relies on.
struct Frames {
    std::vector<Bytes> bytes;
    std::vector<std::uint8_t> directions;
    void Add(const Frame& f) {
        bytes.push_back(f.Build());
        directions.push_back(f.direction);
    }
};

// Answers yes for local port 8080 whatever the first argument is. In TrafficMix the SYN to 8080 is
// the frame that uses this port, beside the SYNs to 445 and 22.
class ListeningPorts : public AuthorisedPortSource {
public:
    bool IsAuthorisedPort(std::uint8_t, std::uint16_t port) const override { return port == 8080; }
};

// A typical mix of a workstation's traffic: mostly TCP both ways, some UDP
// name look-ups, a little ICMP.
Frames TrafficMix() {
    Frames m;
    m.Add(Frame().Tcp(50312, kTcpAck).From("93.184.216.34").RemotePort(443));
    m.Add(Frame().Tcp(50312, kTcpAck | kTcpPsh).From("93.184.216.34").RemotePort(443).Sent());
    m.Add(Frame().Tcp(50313, kTcpSyn).From("140.82.112.3").RemotePort(443).Sent());
    m.Add(Frame().Tcp(445, kTcpSyn).From("192.168.0.7"));
    m.Add(Frame().Tcp(22, kTcpSyn).From("203.0.113.9"));
    m.Add(Frame().Tcp(8080, kTcpSyn).From("192.168.0.7"));
    m.Add(Frame().Udp(53000).From("192.168.0.1").RemotePort(53));
    m.Add(Frame().Udp(53000).From("192.168.0.1").RemotePort(53).Sent());
    m.Add(Frame().Udp(137).From("192.168.0.7"));
    m.Add(Frame().Icmp(8, 0).From("203.0.113.9"));
    m.Add(Frame().Icmp(0, 0).From("192.168.0.1"));
    m.Add(Frame().Icmp(8, 0).From("192.168.0.1").Sent());
    return m;
}

// The middle level as the program loads it: the shipped default rules of the
// program folder compiled for a workstation on 192.168.0.0/24.
std::vector<FilterRecord> CompiledMiddleTable() {
    // Declared before the creator and so destroyed after it: the creator gets pointers to dm's
    // table, lan and masks, and its callback holds dm by reference.
    store::TDM dm(PAVISE_PROGRAM_DIR);
    const std::vector<std::string> lan = {"192.168.0.2"}, masks = {"255.255.255.0"};
    pavise::TFilterCreator creator;
    creator.SetDefaultIPRules(&dm.tblDefaultIPRules, [&dm] { dm.OpenDefaultIPRules(); });
    creator.SetLocalNetIP(&lan);
    creator.SetLocalNetMask(&masks);
    creator.SetFilterLevel(store::slMiddle);
    std::vector<FilterRecord> table(creator.RecordCount());
    // Copies the records out, since the creator ends with this function. The byte count holds only
    // while a FilterRecord takes exactly kFilterRecordSize bytes in memory.
    std::memcpy(table.data(), creator.Records(), table.size() * kFilterRecordSize);
    return table;
}

// Judges the frames in turn, starting again after the last. There must be at least one frame, as
// the first is read before the index is checked.
void RunMatches(benchmark::State& state, PacketFilter& filter, const Frames& frames) {
    std::uint8_t log[kLogReadBufferSize];
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.Match(frames.bytes[i].data(), frames.bytes[i].size(), frames.directions[i]));
        // The log is read once per pass, inside the timed loop. With the 12 frames of TrafficMix
        // that is every twelfth match; with a single frame it is every match, so its cost weighs
        // more there.
        if (++i == frames.bytes.size()) {
            i = 0;
            filter.ReadLog(log, sizeof log);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Returns a filter ready to judge: reset first, then loaded with the records as bytes, and enabled
// once the table is in.
std::unique_ptr<PacketFilter> Loaded(const std::vector<FilterRecord>& table) {
    auto filter = std::make_unique<PacketFilter>();
    filter->Reset();
    const Bytes bytes = TableBytes(table);
    filter->Load(bytes.data(), bytes.size());
    filter->SetEnabled(true);
    return filter;
}

void BM_MiddleLevelMix(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles the number
    // of iterations; the rules are then compiled only once.
    static const ListeningPorts ports;
    static const std::vector<FilterRecord> table = CompiledMiddleTable();
    if (table.empty()) {
        state.SkipWithError("no shipped default rules in " PAVISE_PROGRAM_DIR);
        return;
    }
    auto filter = Loaded(table);
    filter->SetAuthorisedPorts(&ports);
    RunMatches(state, *filter, TrafficMix());
}
BENCHMARK(BM_MiddleLevelMix);

// 1000 TCP rules for single remote addresses the frame does not come from;
// only the last rule, for any address, matches.
void BM_ThousandRulesLastMatches(benchmark::State& state) {
    std::vector<FilterRecord> table;
    for (int i = 0; i < 999; ++i) {
        const std::string addr = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        table.push_back(Rule().Protocol(kTcp).Remote(addr.c_str(), "255.255.255.255").LocalPorts(80, 0).Dir(kDirBoth));
    }
    table.push_back(Rule().Protocol(kTcp).Dir(kDirBoth).Action(kActionPass));
    auto filter = Loaded(table);
    Frames frames;
    // TCP on port 80 like the 999 rules, so the remote address is what sets it apart from them.
    frames.Add(Frame().Tcp(80, kTcpAck).From("172.16.5.5"));
    RunMatches(state, *filter, frames);
}
BENCHMARK(BM_ThousandRulesLastMatches);

}  // namespace

BENCHMARK_MAIN();
