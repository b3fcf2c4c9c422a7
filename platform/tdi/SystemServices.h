// System services other drivers can hook: the loader's export-table
// registration, the transport-table lookup and NDIS protocol registration.
// A hook replaces the service's procedure; the hook procedure chains to the
// previous one, which the hook call stores before the hook takes effect.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/tdi/Tdi.h"

namespace vxd {

template <typename Fn>
class DeviceService {
public:
    explicit DeviceService(Fn original) : current_(original) {}

    Fn Procedure() const { return current_.load(std::memory_order_acquire); }

    // Makes `hook` the service's procedure; `previous` (a Fn, or an atomic one
    // when other threads read it) receives the procedure it replaces before
    // the hook can be called.
    template <typename Cell>
    bool Hook(Fn hook, Cell* previous) {
        if (hook == nullptr || previous == nullptr) return false;
        Fn old = current_.load(std::memory_order_acquire);
        do {
            *previous = old;
        } while (!current_.compare_exchange_weak(old, hook, std::memory_order_acq_rel));
        return true;
    }

    // Removes `hook` when it is still the outermost procedure.
    bool Unhook(Fn hook, Fn previous) {
        Fn expected = hook;
        return current_.compare_exchange_strong(expected, previous, std::memory_order_acq_rel);
    }

private:
    std::atomic<Fn> current_;
};

using ExportAddress = void (*)();

// Loader: a module registers its export table. The procedure may rewrite
// entries of `addresses` before they are stored.
using RegisterExportsFn = std::uint32_t (*)(const char* moduleName, std::uint32_t count, const char* const* names,
                                            ExportAddress* addresses, const std::uint16_t* ordinals);
DeviceService<RegisterExportsFn>& VxdLdrRegisterExports();
// True when the loader answers its version query.
bool VxdLdrPresent();
// The address registered for `name` by `moduleName`; nullptr when unknown.
ExportAddress VxdLdrGetExport(const std::string& moduleName, const std::string& name);
void VxdLdrForgetModule(const std::string& moduleName);

// Transport lookup: the dispatch table of the transport named `name`.
using VtdiGetInfoFn = tdi::TdiDispatchTable* (*)(const char* name);
DeviceService<VtdiGetInfoFn>& VtdiGetInfo();
// Makes a transport findable by the lookup (`table` nullptr removes it).
void VtdiRegisterTransport(const std::string& name, tdi::TdiDispatchTable* table);

// NDIS protocol registration. `characteristics` is the protocol's
// characteristics record (byte 0 major, byte 1 minor version); `name` the
// bytes of its name string (ANSI for NDIS 3.10, UTF-16LE for later versions).
struct ProtocolRegistration {
    const std::uint8_t* characteristics;
    std::uint32_t characteristicsLength;
    const std::uint8_t* name;
    std::uint32_t nameLength;
};
using NdisRegisterProtocolFn = void (*)(std::uint32_t* status, std::uint32_t* protocolHandle,
                                        const ProtocolRegistration* registration);
DeviceService<NdisRegisterProtocolFn>& NdisRegisterProtocolService();
// The procedure under every hook (the NDIS model's registration); until one is
// set, registration fails with NDIS_STATUS_FAILURE.
void SetNdisRegisterProtocol(NdisRegisterProtocolFn base);
constexpr std::uint32_t NDIS_STATUS_FAILURE = 0xC0000001;

}  // namespace vxd
