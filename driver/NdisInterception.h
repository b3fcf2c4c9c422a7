// Packet interception under the protocols: patches the handler slots NDIS
// keeps for every protocol (its characteristics) and every binding (its open
// block) with hook records whose thunks lead here, copies each frame of a
// TCP/IP binding into one frame buffer and lets the matcher judge it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/ndis/Ndis.h"

namespace waldr {

// Judges one frame (Ethernet header first); direction 0 received, 1 sent.
// Returns 0 to drop the frame, anything else to pass it.
using FrameJudge = std::function<std::uint8_t(const std::uint8_t* frame, std::size_t size, std::uint8_t direction)>;

// The packet filter (or anything with its Match) as the judge.
template <class Filter>
FrameJudge JudgeWith(Filter& filter) {
    return [&filter](const std::uint8_t* frame, std::size_t size, std::uint8_t direction) {
        return filter.Match(frame, size, direction);
    };
}

// Layout of a hook record behind its thunk.
namespace hook {
constexpr std::uint32_t kSlot = 19;
constexpr std::uint32_t kBinding = 23;
constexpr std::uint32_t kProtocol = 27;
constexpr std::uint32_t kWan = 31;
constexpr std::uint32_t kTcpIp = 32;
constexpr std::uint32_t kNext = 33;
constexpr std::uint32_t kSize = 37;
}  // namespace hook

constexpr std::uint32_t kFrameBufferSize = 65537;

class NdisInterception {
public:
    // The judge is only ever called with one frame at a time.
    NdisInterception(ndis::Ndis& ndis, FrameJudge judge);
    ~NdisInterception();
    NdisInterception(const NdisInterception&) = delete;
    NdisInterception& operator=(const NdisInterception&) = delete;

    // Reads the NDIS version and allocates the frame buffer, the transfer
    // packet and its buffer. 0 on success, -1 on failure (traced).
    int Setup();
    // Patches every protocol NDIS knows and each of its bindings. Slots
    // already patched keep their records.
    void HookAllBoundProtocols();

    // The newest hook record (records link to older ones), 0 when none.
    ndis::Address FirstHookRecord() const;
    std::size_t HookRecordCount() const;

private:
    struct Class {
        bool wan;
        bool tcpIp;
    };
    void HookProtocol(ndis::NdisHandle protocol);
    void Patch(ndis::Address slot, ndis::Address handler, ndis::NdisHandle binding, ndis::NdisHandle protocol,
               Class cls);
    ndis::Address FindRecord(ndis::Address address) const;
    Class Classify(ndis::Address characteristics) const;

    std::uint32_t SendFilter(ndis::Args a);
    std::uint32_t SendPacketsFilter(ndis::Args a);
    std::uint32_t ReceiveFilter(ndis::Args a);
    std::uint32_t ReceivePacketFilter(ndis::Args a);
    std::uint32_t PassThrough(ndis::Args a);
    std::uint32_t CallPrevious(ndis::Address previous, ndis::Args args);

    // Copy into the frame buffer; return the number of bytes copied.
    std::size_t CopyPacket(ndis::NdisHandle packet, std::size_t at, std::size_t limit);
    std::size_t CopyReceivedFrame(ndis::Address record, ndis::Args a);
    // Copies a sent or indicated packet and judges it: true to pass.
    bool JudgePacket(ndis::NdisHandle packet, std::uint8_t direction);
    bool JudgeFrame(std::size_t size, std::uint8_t direction);

    ndis::Ndis& ndis_;
    ndis::HandleTable& memory_;
    FrameJudge judge_;

    // Effective version: NDIS 5 works as 3.10 with the NDIS 5 flag.
    std::uint32_t major_ = 0;
    std::uint32_t minor_ = 0;
    bool ndis5_ = false;
    ndis::Layout layout_{};

    ndis::Address frameMemory_ = 0;
    std::uint8_t* frame_ = nullptr;
    ndis::NdisHandle packetPool_ = 0, transferPacket_ = 0, bufferPool_ = 0, transferBuffer_ = 0;
    ndis::Address transferMemory_ = 0;

    // The driver's handlers and the probe protocol's, as code addresses.
    ndis::Address sendFilter_, sendPacketsFilter_, receiveFilter_, receivePacketFilter_, passThrough2_, passThrough3_;
    ndis::Address probeNothing_, probeReceive_, probeBind_;

    mutable std::mutex hookMutex_;  // the hook list and rescans
    std::mutex frameMutex_;         // frame buffer, transfer packet, matcher
    ndis::Address hooks_ = 0;
};

}  // namespace waldr
