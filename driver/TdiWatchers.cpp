// Watching for TCP/IP coming up after the driver: the loader's export
// registration (tcpip.dll's TdiOpenAddress), NDIS protocol registration
// ("MSTCP") and, once that is seen, the transport lookup. Whichever sees the
// transport first installs the hooks.
#include <cstring>
#include <string_view>

#include "driver/TdiInterceptionState.h"

namespace waldr::tdi_interception {

using namespace tdi;

namespace {

constexpr const char* kTcpipModule = "tcpip.dll";

// One hooked service. The procedure the watcher replaced is kept after
// unhooking: a call that entered the watcher just before still forwards
// through it. `hooked` says whether the watcher is in the service's chain.
template <typename Fn>
class Watch {
public:
    // The watcher goes in once: a second hook would chain it to itself.
    void HookOnce(vxd::DeviceService<Fn>& service, Fn watcher) {
        if (!hooked_.exchange(true)) service.Hook(watcher, &previous_);
    }
    // A driver that hooked the service later holds on to our watcher, which
    // then stays in the chain, still hooked, and forwards as before.
    void Unhook(vxd::DeviceService<Fn>& service, Fn watcher) {
        if (hooked_.load() && service.Unhook(watcher, previous_.load())) hooked_.store(false);
    }
    bool Hooked() const { return hooked_.load(); }
    Fn Previous() const { return previous_.load(); }

private:
    std::atomic<bool> hooked_{false};
    std::atomic<Fn> previous_{nullptr};
};

struct Watches {
    Watch<vxd::RegisterExportsFn> exports;
    Watch<vxd::NdisRegisterProtocolFn> registration;
    Watch<vxd::VtdiGetInfoFn> lookup;
    // The transport's own TdiOpenAddress, taken from its export table.
    std::atomic<decltype(TdiDispatchTable::TdiOpenAddress)> tcpipOpenAddress{nullptr};
};

Watches& W() {
    static Watches watches;
    return watches;
}

void InstallOnce() {
    if (!TdiInterception::Instance().Installed()) TdiInterception::Instance().InstallTdiHooks();
}

TdiDispatchTable* InstalledTable() {
    std::lock_guard lock(SharedState().mu);
    return SharedState().table;
}

bool EqualsIgnoringAsciiCase(const char* a, std::string_view b) {
    std::size_t i = 0;
    for (; a[i] != 0; ++i) {
        if (i >= b.size()) return false;
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = char(x - 32);
        if (y >= 'a' && y <= 'z') y = char(y - 32);
        if (x != y) return false;
    }
    return i == b.size();
}

// A call that entered before the watcher was unhooked only forwards: the
// hooks it would install could outlive the driver.
TdiDispatchTable* LookupWatcher(const char* name) {
    TdiDispatchTable* result = W().lookup.Previous()(name);
    if (name == nullptr || !EqualsIgnoringAsciiCase(name, kTransportName) || !W().lookup.Hooked()) return result;
    if (result != nullptr) InstallOnce();
    return InstalledTable();
}

// Names are compared exactly; a counted name may include its terminating zero.
bool NameIs(const std::uint8_t* name, std::uint32_t length, const std::uint8_t* expect, std::uint32_t expectLength,
            std::uint32_t terminator) {
    if (length == expectLength + terminator) {
        for (std::uint32_t i = expectLength; i < length; ++i)
            if (name[i] != 0) return false;
    } else if (length != expectLength) {
        return false;
    }
    return std::memcmp(name, expect, expectLength) == 0;
}

bool IsTcpipProtocol(const vxd::ProtocolRegistration* r) {
    if (r == nullptr || r->characteristics == nullptr || r->characteristicsLength < 2 || r->name == nullptr)
        return false;
    bool ndis310 = r->characteristics[0] == 3 && r->characteristics[1] == 10;
    if (ndis310) return NameIs(r->name, r->nameLength, reinterpret_cast<const std::uint8_t*>("MSTCP"), 5, 1);
    static const std::uint8_t wide[10] = {'M', 0, 'S', 0, 'T', 0, 'C', 0, 'P', 0};
    return NameIs(r->name, r->nameLength, wide, sizeof wide, 2);
}

void RegistrationWatcher(std::uint32_t* status, std::uint32_t* protocolHandle,
                         const vxd::ProtocolRegistration* registration) {
    if (IsTcpipProtocol(registration)) W().lookup.HookOnce(vxd::VtdiGetInfo(), LookupWatcher);
    W().registration.Previous()(status, protocolHandle, registration);
}

TdiStatus OpenAddressReplacement(TdiRequest* request, TaIpAddress* address, std::uint32_t protocol,
                                 const void* options) {
    InstallOnce();
    return W().tcpipOpenAddress.load()(request, address, protocol, options);
}

std::uint32_t ExportWatcher(const char* moduleName, std::uint32_t count, const char* const* names,
                            vxd::ExportAddress* addresses, const std::uint16_t* ordinals) {
    if (moduleName != nullptr && names != nullptr && addresses != nullptr &&
        std::strcmp(moduleName, kTcpipModule) == 0) {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (names[i] == nullptr || std::strcmp(names[i], "TdiOpenAddress") != 0) continue;
            W().tcpipOpenAddress = reinterpret_cast<decltype(TdiDispatchTable::TdiOpenAddress)>(addresses[i]);
            addresses[i] = reinterpret_cast<vxd::ExportAddress>(OpenAddressReplacement);
            break;
        }
    }
    return W().exports.Previous()(moduleName, count, names, addresses, ordinals);
}

}  // namespace

void WatchForTcpip() {
    if (vxd::VxdLdrPresent()) W().exports.HookOnce(vxd::VxdLdrRegisterExports(), ExportWatcher);
    W().registration.HookOnce(vxd::NdisRegisterProtocolService(), RegistrationWatcher);
}

void StopWatching() {
    W().lookup.Unhook(vxd::VtdiGetInfo(), LookupWatcher);
    W().registration.Unhook(vxd::NdisRegisterProtocolService(), RegistrationWatcher);
    W().exports.Unhook(vxd::VxdLdrRegisterExports(), ExportWatcher);
}

vxd::VtdiGetInfoFn LookupBelowWatcher() {
    // The service's procedure is read first: once it is our watcher, the
    // procedure below it was stored before, and is found here.
    vxd::VtdiGetInfoFn current = vxd::VtdiGetInfo().Procedure();
    vxd::VtdiGetInfoFn below = W().lookup.Previous();
    return W().lookup.Hooked() && below != nullptr ? below : current;
}

}  // namespace waldr::tdi_interception
