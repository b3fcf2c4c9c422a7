// Feeds the traffic history from the daemon's own counts: every second it
// takes what the transport's records carried per process and names each
// process (path and user); every flush interval it brings the fast path's
// counts in and writes the hour's aggregate. Nothing here runs on the packet
// path but NoteRefusedPacket, a counter for packets the IP rules refused.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "driver/DaemonSettings.h"
#include "driver/TdiInterception.h"
#include "driver/history/TrafficHistory.h"
#include "platform/identity/ProcessIdentity.h"
#include "platform/vxd/Vmm.h"

namespace waldr::history {

struct HistoryRecorderOptions {
    TrafficHistoryOptions store;
    std::chrono::seconds flushEvery{60};
    // What the transport's records carried since the last call.
    std::function<std::vector<ProcessTraffic>()> take;
    // Brings the fast path's bytes into the transport's counts.
    std::function<void()> countSkipped;
    // A process's identity now; identity::Establish unless a test gives another.
    std::function<std::optional<identity::ProcessIdentity>(std::uint32_t pid)> establish;
};

class HistoryRecorder {
public:
    explicit HistoryRecorder(HistoryRecorderOptions options);
    ~HistoryRecorder();
    HistoryRecorder(const HistoryRecorder&) = delete;
    HistoryRecorder& operator=(const HistoryRecorder&) = delete;

    void Start();
    // Takes and flushes a last time (a clean stop keeps everything).
    void Stop();

    // A packet the IP rules refused: its protocol, direction and 16-byte
    // remote address (IPv4 as ::ffff:a.b.c.d). Counted by remote network;
    // past kMaxRemoteNetworks networks in one interval, under "*".
    void NoteRefusedPacket(std::uint8_t protocol, std::uint8_t direction, const std::uint8_t* remote);

    // CTL_READ_HISTORY and CTL_CLEAR_HISTORY.
    std::uint32_t Read(const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out, std::uint32_t outSize,
                       std::uint32_t& returned);
    std::uint32_t Clear();

    // One take and flush now, as the thread does every interval.
    bool FlushNow();

    static constexpr std::size_t kMaxRemoteNetworks = 4096;

private:
    struct Named {
        ProgramKey program;
        std::uint64_t startTime = 0;
        std::chrono::steady_clock::time_point seen;
    };
    using NetworkKey = std::tuple<std::uint8_t, std::uint8_t, std::array<std::uint8_t, 16>>;

    void Run();
    void TakeTraffic();
    void TakeRefusedPackets();
    ProgramKey NameOf(std::uint32_t pid);

    HistoryRecorderOptions options_;
    TrafficHistory store_;
    std::unordered_map<std::uint32_t, Named> names_;  // by pid; the recorder's thread only
    std::mutex refusedMu_;
    std::map<NetworkKey, std::uint64_t> refusedPackets_;  // under refusedMu_
    std::mutex runMu_;
    std::condition_variable wake_;
    bool stopping_ = false;  // under runMu_
    std::mutex takeMu_;      // one take and flush at a time
    std::thread thread_;
};

// The daemon's history in `stateFolder` (history.sqlite), fed by the
// transport interception; not started yet.
std::unique_ptr<HistoryRecorder> MakeDaemonHistory(const std::filesystem::path& stateFolder,
                                                   const DaemonSettings& settings, std::function<void()> countSkipped);
// A packet the matcher refused (`packet` in record layout; `full` its
// addresses when it is an IPv6 packet's frame).
void NoteRefused(HistoryRecorder& history, const FilterRecord& packet, const std::optional<PacketAddresses>& full);
// CTL_READ_HISTORY; null: the daemon keeps no history.
std::uint32_t ReadCall(HistoryRecorder* history, vxd::DIOCParams& p);

}  // namespace waldr::history
