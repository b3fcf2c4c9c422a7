// Cost of one frame through the NDIS model and the driver's hooks: the part
// of the per-packet work the queue reader adds on top of the kernel round trip.
#include <benchmark/benchmark.h>

#include <vector>

#include "driver/NdisInterception.h"
#include "platform/ndis/ModelProtocol.h"
#include "platform/ndis/Ndis.h"

namespace {

std::vector<std::uint8_t> Frame(std::size_t size) {
    std::vector<std::uint8_t> f(size, 0);
    f[12] = 0x08;
    f[14] = 0x45;
    f[23] = 6;
    return f;
}

void BM_FrameThroughHooks(benchmark::State& state) {
    const bool send = state.range(0) != 0;
    ndis::Ndis model(ndis::MakeVersion(5, 0));
    ndis::ModelProtocol mstcp(model, {.name = "MSTCP", .major = 4, .keepFrames = false});
    waldr::NdisInterception driver(model,
                                   [](const std::uint8_t*, std::size_t, std::uint8_t) -> std::uint8_t { return 1; });
    driver.Setup();
    const auto adapter = model.AddAdapter({.name = "eth0", .keepFrames = false});
    driver.HookAllBoundProtocols();
    const auto frame = Frame(static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        if (send)
            mstcp.Send(adapter, frame.data(), frame.size());
        else
            model.IndicateReceive(adapter, frame.data(), frame.size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameThroughHooks)->ArgNames({"send", "bytes"})->ArgsProduct({{0, 1}, {14 + 256, 1514}});

}  // namespace

BENCHMARK_MAIN();
