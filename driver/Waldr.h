// The daemon's driver assembled from its parts: the driver frame, the packet
// interception on the NDIS model fed by netfilter, the transport interception
// on the model transport, and the device socket the program talks through.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/DaemonSettings.h"
#include "driver/Driver.h"
#include "driver/FlowSkipping.h"
#include "driver/NdisInterception.h"
#include "driver/TdiInterception.h"
#include "platform/StateFolder.h"
#include "driver/history/HistoryRecorder.h"
#include "platform/dnsnames/DnsNames.h"
#include "platform/identity/SocketCallers.h"
#include "platform/ndis/ModelProtocol.h"
#include "platform/ndis/Ndis.h"
#include "platform/ndis/NetfilterAdapter.h"
#include "platform/socketmon/SocketMonitor.h"
#include "platform/vxd/DeviceSocket.h"

namespace waldr {

class Waldr {
public:
    explicit Waldr(const DaemonSettings& settings);
    ~Waldr();
    Waldr(const Waldr&) = delete;
    Waldr& operator=(const Waldr&) = delete;

    // Loads the driver, starts the packet path and serves the device. False
    // with `error` (everything stopped again) when the packet path cannot
    // start or the device cannot be served: a daemon that judges nothing
    // must not look as if it did.
    bool Start(std::string& error);
    // Installs again whatever of the netfilter chain is gone (a firewall
    // manager's reload); what the watch does every second, at once.
    void CheckChains();
    // Stops serving, removes the netfilter rules and unloads the driver.
    void Stop();

private:
    class Services;

    // What the application table now answers the process `pid` for `act`;
    // nullopt when it leaves that to a person.
    std::optional<bool> Settled(std::uint32_t pid, socketmon::SocketMonitor::Act act, std::uint16_t port) const;
    // The tables kept in the state folder, when there is one and they read cleanly.
    void ApplyKeptTables();
    std::optional<std::vector<std::uint8_t>> ReadKept(const std::string& name, const char* what,
                                                      bool (*parse)(std::string_view, std::vector<std::uint8_t>&,
                                                                    std::string&),
                                                      bool& damaged) const;
    void RefuseUntilATableIsLoaded(const char* why);
    // Keeps the table loaded as `serial`, unless a later one was kept already.
    void KeepTable(const std::uint8_t* records, std::size_t size, std::uint64_t serial);
    // The same for the application table; size 0: it was cleared.
    void KeepAppTable(const std::uint8_t* bytes, std::size_t size, std::uint64_t serial);
    void Keep(const char* name, std::string bytes, std::uint64_t serial, std::uint64_t& kept);
    bool StartPacketPath(std::string& error);
    // Marks of connections that skip the queue go stale; the chain queues
    // nothing when neither the filter nor per-program control needs a packet.
    void JudgeAgain();
    // Brings connection bytes and counters up to date with what skipped the queue.
    void CountSkipped();
    // The socket hooks, where they load and the settings want them; else null
    // (said once on stderr), and owners are found by walking /proc.
    void AttachIdentityHooks();

    DaemonSettings settings_;
    ndis::Ndis model_;
    ndis::ModelProtocol mstcp_;
    Driver driver_;
    NdisInterception packets_;
    FlowSkipping skipping_{driver_};
    std::unique_ptr<Services> services_;
    std::unique_ptr<ndis::NetfilterAdapter> netfilter_;
    std::unique_ptr<identity::SocketCallers> callers_;  // outlives monitor_
    dnsnames::DnsNames hostNames_;                      // outlives monitor_
    // Turns real sockets into calls through the hooked transport; sees every
    // queued packet before its verdict.
    std::unique_ptr<socketmon::SocketMonitor> monitor_;
    std::thread netfilterThread_;
    std::unique_ptr<vxd::DeviceSocket> device_;
    // With a state folder: made before the packet path (which counts refusals into it), kept until the end.
    std::unique_ptr<history::HistoryRecorder> history_;
    bool loaded_ = false;
    std::optional<platform::StateFolder> state_;  // none: no state kept
    std::mutex keepMutex_;
    std::uint64_t keptSerial_ = 0;     // under keepMutex_
    std::uint64_t keptAppSerial_ = 0;  // under keepMutex_
};

}  // namespace waldr
