// The interception's state and its installation into the transport. The
// records live in TdiRecords.cpp, the patched entries in TdiHooks.cpp, what
// they register with clients in TdiClientEvents.cpp, the watchers for TCP/IP
// coming up in TdiWatchers.cpp and the tables given out in TdiTableExport.cpp.
#include "driver/TdiInterception.h"

#include "driver/TdiInterceptionState.h"

namespace waldr {

using namespace tdi;

namespace tdi_interception {
namespace {

// Entry by entry, each an atomic store, as callers may be calling through the table.
void PatchEntries(TdiDispatchTable& t, const TdiDispatchTable& from) {
    SetEntry(t.TdiOpenAddress, from.TdiOpenAddress);
    SetEntry(t.TdiCloseAddress, from.TdiCloseAddress);
    SetEntry(t.TdiOpenConnection, from.TdiOpenConnection);
    SetEntry(t.TdiCloseConnection, from.TdiCloseConnection);
    SetEntry(t.TdiAssociateAddress, from.TdiAssociateAddress);
    SetEntry(t.TdiDisAssociateAddress, from.TdiDisAssociateAddress);
    SetEntry(t.TdiConnect, from.TdiConnect);
    SetEntry(t.TdiDisconnect, from.TdiDisconnect);
    SetEntry(t.TdiListen, from.TdiListen);
    SetEntry(t.TdiAccept, from.TdiAccept);
    SetEntry(t.TdiReceive, from.TdiReceive);
    SetEntry(t.TdiSend, from.TdiSend);
    SetEntry(t.TdiSendDatagram, from.TdiSendDatagram);
    SetEntry(t.TdiReceiveDatagram, from.TdiReceiveDatagram);
    SetEntry(t.TdiSetEventHandler, from.TdiSetEventHandler);
}

}  // namespace

State& SharedState() {
    static State state;
    return state;
}

const TdiDispatchTable& Original() { return *SharedState().original.load(std::memory_order_acquire); }

TdiDriverServices& Services() { return *SharedState().services.load(std::memory_order_acquire); }

}  // namespace tdi_interception

using namespace tdi_interception;

TdiInterception& TdiInterception::Instance() {
    static TdiInterception instance;
    return instance;
}

void TdiInterception::SetServices(TdiDriverServices* services) {
    SharedState().services.store(services ? services : &SharedState().noServices, std::memory_order_release);
}

bool TdiInterception::Installed() const {
    std::lock_guard lock(SharedState().mu);
    return SharedState().installed;
}

void TdiInterception::PrepareForLaterTcpip() {
    Services().SetAppControl(false);
    {
        std::lock_guard lock(SharedState().mu);
        ClearTables();
    }
    WatchForTcpip();
}

bool TdiInterception::InstallTdiHooks() {
    if (Installed()) return true;
    Services().SetAppControl(false);
    std::lock_guard lock(SharedState().mu);
    State& s = SharedState();
    if (s.installed) return true;
    ClearTables();
    TdiDispatchTable* table = LookupBelowWatcher()(kTransportName);
    if (table == nullptr) return false;
    s.originals.push_back(*table);
    s.original.store(&s.originals.back(), std::memory_order_release);
    PatchEntries(*table, HookEntries());
    s.table = table;
    s.installed = true;
    return true;
}

void TdiInterception::RemoveTdiHooks() {
    StopWatching();
    std::lock_guard lock(SharedState().mu);
    State& s = SharedState();
    if (s.installed && s.table != nullptr) PatchEntries(*s.table, Original());
    s.installed = false;
    ClearTables();
}

}  // namespace waldr
