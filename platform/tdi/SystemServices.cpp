/*
 * Keeps the process-wide state behind three hookable services: export registration, transport
 * lookup and protocol registration. Each accessor returns one function-local static DeviceService
 * whose initial procedure is defined here, so a call through Procedure() reaches installed hooks
 * first and the mutex-guarded map or the replaceable base last. Loader exports and transport
 * tables have separate locks, and direct functions such as VxdLdrGetExport work on the same maps
 * without passing through a hook.
 */
#include "platform/tdi/SystemServices.h"

#include <map>
#include <mutex>
#include <vector>

namespace vxd {
namespace {

struct LoaderState {
    std::mutex mu;
    std::map<std::string, std::map<std::string, ExportAddress>> modules;
};
LoaderState& Loader() {
    static LoaderState state;
    return state;
}

std::uint32_t LoaderRegisterExports(const char* moduleName, std::uint32_t count, const char* const* names,
                                    ExportAddress* addresses, const std::uint16_t*) {
    // A count of 0 is valid with null arrays and still creates the module's entry if there is
    // none.
    if (moduleName == nullptr || (count != 0 && (names == nullptr || addresses == nullptr))) return 0;
    std::lock_guard lock(Loader().mu);
    auto& exports = Loader().modules[moduleName];
    // Runs after any chained hook has rewritten `addresses`. A repeated name takes the newer
    // address, and the module's other exports stay.
    for (std::uint32_t i = 0; i < count; ++i) exports[names[i]] = addresses[i];
    return 1;
}

struct TransportState {
    std::mutex mu;
    std::map<std::string, tdi::TdiDispatchTable*> tables;
};
TransportState& Transports() {
    static TransportState state;
    return state;
}

tdi::TdiDispatchTable* LookupTransport(const char* name) {
    if (name == nullptr) return nullptr;
    std::lock_guard lock(Transports().mu);
    auto it = Transports().tables.find(name);
    return it == Transports().tables.end() ? nullptr : it->second;
}

void RegistrationUnavailable(std::uint32_t* status, std::uint32_t* protocolHandle, const ProtocolRegistration*) {
    if (status) *status = NDIS_STATUS_FAILURE;
    if (protocolHandle) *protocolHandle = 0;
}

std::atomic<NdisRegisterProtocolFn> ndisBase{RegistrationUnavailable};

// Stays in place as the service's innermost procedure and reads the base on each call, so
// SetNdisRegisterProtocol can swap the base without disturbing hooks that saved this pointer.
void NdisBaseRegister(std::uint32_t* status, std::uint32_t* protocolHandle, const ProtocolRegistration* r) {
    ndisBase.load(std::memory_order_acquire)(status, protocolHandle, r);
}

}  // namespace

DeviceService<RegisterExportsFn>& VxdLdrRegisterExports() {
    static DeviceService<RegisterExportsFn> service(LoaderRegisterExports);
    return service;
}

bool VxdLdrPresent() { return true; }

ExportAddress VxdLdrGetExport(const std::string& moduleName, const std::string& name) {
    std::lock_guard lock(Loader().mu);
    auto module = Loader().modules.find(moduleName);
    if (module == Loader().modules.end()) return nullptr;
    auto entry = module->second.find(name);
    return entry == module->second.end() ? nullptr : entry->second;
}

void VxdLdrForgetModule(const std::string& moduleName) {
    std::lock_guard lock(Loader().mu);
    Loader().modules.erase(moduleName);
}

DeviceService<VtdiGetInfoFn>& VtdiGetInfo() {
    static DeviceService<VtdiGetInfoFn> service(LookupTransport);
    return service;
}

// The map holds the pointer without owning it, so the table must outlive its registration.
void VtdiRegisterTransport(const std::string& name, tdi::TdiDispatchTable* table) {
    std::lock_guard lock(Transports().mu);
    if (table == nullptr)
        Transports().tables.erase(name);
    else
        Transports().tables[name] = table;
}

DeviceService<NdisRegisterProtocolFn>& NdisRegisterProtocolService() {
    static DeviceService<NdisRegisterProtocolFn> service(NdisBaseRegister);
    return service;
}

void SetNdisRegisterProtocol(NdisRegisterProtocolFn base) {
    ndisBase.store(base ? base : RegistrationUnavailable, std::memory_order_release);
}

}  // namespace vxd
