// What naming an address costs the connect path: a table of 8192 learnt names,
// looked up for an address it holds and for one it does not, on one thread and
// on two at once.
#include <benchmark/benchmark.h>

#include "DnsWire.h"
#include "platform/dnsnames/DnsNames.h"

namespace {

using namespace dnsnames;
using namespace dnswire;

constexpr std::uint32_t kNames = 8192;

Address Nth(std::uint32_t i) {
    return V4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
}

DnsNames& FullTable() {
    static DnsNames* names = [] {
        auto* table = new DnsNames;
        for (std::uint32_t i = 0; i < kNames; ++i) {
            const std::uint16_t id = static_cast<std::uint16_t>(i);
            const std::string name = "host" + std::to_string(i) + ".example.com";
            table->NoteQuery(Flow(), Query(id, name));
            const Address a = Nth(i);
            table->NoteAnswer(Flow(), Answer(id, name, kTypeA, {A(name, 3600, a[12], a[13], a[14], a[15])}));
        }
        return table;
    }();
    return *names;
}

void BM_NameOfHit(benchmark::State& state) {
    DnsNames& names = FullTable();
    std::uint32_t i = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        auto name = names.NameOf(Nth(i++ % kNames));
        found += name.has_value();
        benchmark::DoNotOptimize(name);
    }
    state.counters["found"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NameOfHit)->Threads(1)->Threads(2);

void BM_NameOfMiss(benchmark::State& state) {
    DnsNames& names = FullTable();
    std::uint32_t i = 0;
    for (auto _ : state) {
        auto name = names.NameOf(V4(172, 16, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)));
        ++i;
        benchmark::DoNotOptimize(name);
    }
}
BENCHMARK(BM_NameOfMiss)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
