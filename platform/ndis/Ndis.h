// A model of the NDIS library of the designed platform: protocol blocks, open
// blocks (bindings) and characteristics as byte records at the offsets of the
// configured NDIS version, packets, buffers and pools, and adapters that
// indicate received frames through each binding's handler slots and take sent
// frames from them. Handler slots hold 32-bit code addresses of the handle
// table, so whatever patches a slot is called in place of the original.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ndis/HandleTable.h"

namespace ndis {

using NdisStatus = std::uint32_t;
using NdisHandle = Address;

constexpr NdisStatus kStatusSuccess = 0x00000000;
constexpr NdisStatus kStatusNotAccepted = 0x00010003;
constexpr NdisStatus kStatusFailure = 0xC0000001;
constexpr NdisStatus kStatusResources = 0xC000009A;
constexpr NdisStatus kStatusNotSupported = 0xC00000BB;
constexpr NdisStatus kStatusBadVersion = 0xC0010004;
constexpr NdisStatus kStatusBadCharacteristics = 0xC0010005;

constexpr std::uint32_t kEthernetHeaderSize = 14;
// Largest frame an adapter indicates: header and a full 64 KiB IP packet.
constexpr std::uint32_t kMaxFrameSize = kEthernetHeaderSize + 0xFFFF;

constexpr std::uint32_t MakeVersion(std::uint16_t major, std::uint16_t minor) {
    return std::uint32_t(major) << 16 | minor;
}

// Protocol characteristics, as handed to NdisRegisterProtocol.
namespace chars {
constexpr std::uint32_t kMajorVersion = 0x00;
constexpr std::uint32_t kMinorVersion = 0x01;
constexpr std::uint32_t kOpenAdapterComplete = 0x06;
constexpr std::uint32_t kCloseAdapterComplete = 0x0A;
constexpr std::uint32_t kSendComplete = 0x0E;
constexpr std::uint32_t kTransferDataComplete = 0x12;
constexpr std::uint32_t kResetComplete = 0x16;
constexpr std::uint32_t kRequestComplete = 0x1A;
constexpr std::uint32_t kReceive = 0x1E;
constexpr std::uint32_t kReceiveComplete = 0x22;
constexpr std::uint32_t kStatus = 0x26;
constexpr std::uint32_t kStatusComplete = 0x2A;
constexpr std::uint32_t kBindAdapter = 0x2E;
constexpr std::uint32_t kUnbindAdapter = 0x32;
constexpr std::uint32_t kUnloadProtocol = 0x36;
constexpr std::uint32_t kName = 0x3A;  // counted string: length, maximum length, buffer
constexpr std::uint32_t kReceivePacket = 0x42;
constexpr std::uint32_t kLength3 = 66;
constexpr std::uint32_t kLength4 = 86;
}  // namespace chars

// Counted string: 2-byte length, 2-byte maximum length, 4-byte buffer address.
namespace counted {
constexpr std::uint32_t kLength = 0;
constexpr std::uint32_t kMaximumLength = 2;
constexpr std::uint32_t kBuffer = 4;
constexpr std::uint32_t kSize = 8;
}  // namespace counted

// Where the fields of NDIS's own records lie for one NDIS version; 0 marks a
// field the version does not have (no field of interest sits at offset 0
// except the NDIS 4 first binding, which has its own flag).
struct Layout {
    std::uint32_t protocolNext;
    std::uint32_t protocolFirstOpen;
    std::uint32_t protocolCharacteristics;
    std::uint32_t openNext;
    std::uint32_t openSend;
    std::uint32_t openReceive;
    std::uint32_t openReceivePacket;
    std::uint32_t openSendPackets;  // 0: none
    std::uint32_t openSecondSend;   // 0: none
};
// Layout of a configured "NdisVersion" value; NDIS 5 uses the NDIS 3 records.
// The one table of these offsets: the model lays its records out by it and the
// interception finds its fields by it.
Layout LayoutFor(std::uint32_t ndisVersion);

// Model fields of an open block that the interception never touches.
namespace open {
constexpr std::uint32_t kAdapter = 0x00;
constexpr std::uint32_t kProtocol = 0x04;
constexpr std::uint32_t kBindingContext = 0x0C;
constexpr std::uint32_t kSize = 0x64;
}  // namespace open

// Services whose failure tests can provoke.
enum class Service {
    RegisterProtocol,
    AllocatePacketPool,
    AllocatePacket,
    AllocateMemory,
    AllocateBufferPool,
    AllocateBuffer
};

struct AdapterOptions {
    std::string name;
    // A WAN link: sends and indications carry three arguments, raw bytes up.
    bool wan = false;
    // Bytes behind the header that an indication hands up front; the rest
    // is fetched with NdisTransferData.
    std::uint32_t lookahead = kMaxFrameSize;
    // Indicate through a binding's receive-packet slot where it has one.
    bool indicatePackets = false;
    // Keep each transmitted frame for TakeTransmitted (tests).
    bool keepFrames = true;
};

// The protocol registration service, as a service hook sees it.
using RegisterProtocolService = std::function<void(NdisStatus* status, NdisHandle* protocol,
                                                   const std::uint8_t* characteristics, std::uint32_t length)>;

class Ndis {
public:
    // The model's "NdisVersion" configuration value is set to `ndisVersion`.
    explicit Ndis(std::uint32_t ndisVersion);
    ~Ndis();
    Ndis(const Ndis&) = delete;
    Ndis& operator=(const Ndis&) = delete;

    HandleTable& Memory() { return memory_; }
    std::uint32_t Version() const { return version_; }
    const Layout& Offsets() const { return layout_; }

    void SetConfiguration(const std::string& keyword, std::uint32_t value);
    void RemoveConfiguration(const std::string& keyword);
    void SetFailing(Service service, bool failing);

    // Kernel non-paged memory; 0 on failure. The tag is kept for nothing.
    Address AllocateNonPaged(std::size_t size, std::uint32_t tag);
    void FreeNonPaged(Address memory);

    // --- NDIS services -------------------------------------------------
    void NdisReadConfiguration(NdisStatus* status, std::uint32_t* value, const std::string& keyword);
    // The new protocol goes to the head of the list; its bind handler is
    // then offered every adapter. *protocol is set before that happens.
    void NdisRegisterProtocol(NdisStatus* status, NdisHandle* protocol, const std::uint8_t* characteristics,
                              std::uint32_t length);
    void NdisDeregisterProtocol(NdisStatus* status, NdisHandle protocol);
    // Puts `hook` in front of the registration service, the way a device
    // service is hooked; returns the service it replaces, for the hook to
    // call on. Hooks are installed at start-up, before protocols register.
    RegisterProtocolService HookRegisterProtocol(RegisterProtocolService hook);
    void NdisOpenAdapter(NdisStatus* status, NdisHandle* binding, NdisHandle adapter, NdisHandle protocol,
                         std::uint32_t protocolBindingContext);

    void NdisAllocatePacketPool(NdisStatus* status, NdisHandle* pool, std::uint32_t descriptors,
                                std::uint32_t protocolReservedLength);
    void NdisAllocatePacket(NdisStatus* status, NdisHandle* packet, NdisHandle pool);
    void NdisFreePacket(NdisHandle packet);
    void NdisAllocateBufferPool(NdisStatus* status, NdisHandle* pool, std::uint32_t descriptors);
    void NdisAllocateBuffer(NdisStatus* status, NdisHandle* buffer, NdisHandle pool, Address virtualAddress,
                            std::uint32_t length);
    void NdisFreeBuffer(NdisHandle buffer);
    void NdisAdjustBufferLength(NdisHandle buffer, std::uint32_t length);
    void NdisChainBufferAtBack(NdisHandle packet, NdisHandle buffer);
    void NdisUnchainBufferAtFront(NdisHandle packet, NdisHandle* buffer);
    void NdisQueryPacket(NdisHandle packet, std::uint32_t* physicalBufferCount, std::uint32_t* bufferCount,
                         NdisHandle* firstBuffer, std::uint32_t* totalPacketLength);
    // *virtualAddress is nullptr when the buffer describes no valid memory.
    void NdisQueryBuffer(NdisHandle buffer, std::uint8_t** virtualAddress, std::uint32_t* length);
    void NdisGetNextBuffer(NdisHandle buffer, NdisHandle* next);
    // Completes at once: copies the indicated frame's bytes from `offset`
    // behind the header into the packet's buffers.
    void NdisTransferData(NdisStatus* status, NdisHandle binding, std::uint32_t receiveContext, std::uint32_t offset,
                          std::uint32_t length, NdisHandle packet, std::uint32_t* bytesTransferred);
    // Protocol-side sends, through the binding's slots.
    void NdisSend(NdisStatus* status, NdisHandle binding, NdisHandle packet);
    void NdisSendPackets(NdisHandle binding, const NdisHandle* packets, std::uint32_t count);
    void NdisWanSend(NdisStatus* status, NdisHandle binding, NdisHandle link, NdisHandle packet);

    // --- The list NDIS keeps ------------------------------------------
    NdisHandle FirstProtocol() const;

    // --- Adapters ------------------------------------------------------
    NdisHandle AddAdapter(const AdapterOptions& options);
    bool IsWanAdapter(NdisHandle adapter) const;
    // Offers one frame (Ethernet header first; WAN: raw bytes) to every
    // binding. Indications on one adapter come one at a time, as from a card.
    void IndicateReceive(NdisHandle adapter, const std::uint8_t* frame, std::size_t size);
    std::vector<std::vector<std::uint8_t>> TakeTransmitted(NdisHandle adapter);

    // Copies a packet's bytes (all buffers in order), at most `limit`.
    std::vector<std::uint8_t> PacketBytes(NdisHandle packet, std::size_t limit = kMaxFrameSize);

private:
    // Both under mutex_.
    NdisHandle TakeFromPool(NdisHandle poolHandle, std::uint32_t size, std::uint32_t poolField);
    void ReturnToPool(NdisHandle descriptor, std::uint32_t poolField);
    struct Adapter;
    Adapter* FindAdapter(NdisHandle adapter) const;
    bool Fails(Service service) const;
    void Transmit(NdisHandle binding, NdisHandle packet);
    void RegisterProtocol(NdisStatus* status, NdisHandle* protocol, const std::uint8_t* characteristics,
                          std::uint32_t length);

    HandleTable memory_;
    const std::uint32_t version_;
    const Layout layout_;

    mutable std::mutex mutex_;
    std::map<std::string, std::uint32_t> configuration_;
    std::set<Service> failing_;
    RegisterProtocolService registerService_;
    NdisHandle head_ = 0;
    std::map<NdisHandle, std::unique_ptr<Adapter>> adapters_;
};

}  // namespace ndis
