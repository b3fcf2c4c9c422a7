/*
 * Plays a protocol driver on top of the NDIS model. The constructor builds its packets and a
 * characteristics table of handler addresses, then registers it; NDIS answers with bind calls, and
 * OnBind records an open block per adapter. Sends look up that block and go down through it, while
 * indicated frames come back through OnReceive or OnReceivePacket and end in Take. A thread-local
 * record links IndicateReceive to the Take it causes, so the caller learns the fate of its own
 * frame.
 */
#include "platform/ndis/ModelProtocol.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ndis {

namespace {
// The transfer and send packets hold two descriptors for good, so at most 254 are left for the
// packets of SendPackets.
constexpr std::uint32_t kPoolDescriptors = 256;
// The indication under way on this thread: indications are synchronous calls
// along the chain, so the receive handler that takes a frame runs on the
// thread that indicated it.
struct Indication {
    // Several protocols may be bound to one adapter, so the record names the one whose acceptance
    // counts.
    const ModelProtocol* protocol;
    bool taken;
};
thread_local Indication* indication = nullptr;
}  // namespace

// Registration comes last because it already calls OnBind, which needs the handlers and options in
// place.
ModelProtocol::ModelProtocol(Ndis& ndis, ProtocolOptions options) : ndis_(ndis), options_(std::move(options)) {
    HandleTable& m = ndis_.Memory();
    NdisStatus status;
    ndis_.NdisAllocatePacketPool(&status, &packetPool_, kPoolDescriptors, 16);
    ndis_.NdisAllocateBufferPool(&status, &bufferPool_, kPoolDescriptors);
    transferMemory_ = m.Allocate(kMaxFrameSize);
    ndis_.NdisAllocatePacket(&status, &transferPacket_, packetPool_);
    // This buffer covers the whole transfer memory for good, so NdisTransferData can fill it with
    // up to kMaxFrameSize bytes.
    ndis_.NdisAllocateBuffer(&status, &transferBuffer_, bufferPool_, transferMemory_, kMaxFrameSize);
    ndis_.NdisChainBufferAtBack(transferPacket_, transferBuffer_);
    sendMemory_ = m.Allocate(kMaxFrameSize);
    sendBytes_ = sendMemory_ ? m.Bytes(sendMemory_, kMaxFrameSize) : nullptr;
    ndis_.NdisAllocatePacket(&status, &sendPacket_, packetPool_);
    // The length starts at 0 and is set by each Send to the size of its frame.
    ndis_.NdisAllocateBuffer(&status, &sendBuffer_, bufferPool_, sendMemory_, 0);
    ndis_.NdisChainBufferAtBack(sendPacket_, sendBuffer_);

    // The declared version sizes the table; the packet receive handler is filled in further down
    // only when the longer, version 4 table is used.
    const std::uint32_t length = options_.major >= 4 ? chars::kLength4 : chars::kLength3;
    std::vector<std::uint8_t> c(length, 0);
    auto put32 = [&](std::uint32_t at, std::uint32_t v) { std::memcpy(c.data() + at, &v, 4); };
    c[chars::kMajorVersion] = options_.major;
    c[chars::kMinorVersion] = options_.minor;
    // One do-nothing handler fills the entries this protocol has no work for, so a call to any of
    // them still lands on valid code.
    const Address nothing = m.RegisterCode([](Args) { return kStatusSuccess; });
    const Address bind = m.RegisterCode([this](Args a) { return OnBind(a); });
    const Address receive = m.RegisterCode([this](Args a) { return OnReceive(a); });
    const Address receivePacket = m.RegisterCode([this](Args a) { return OnReceivePacket(a); });
    code_ = {nothing, bind, receive, receivePacket};
    for (std::uint32_t at :
         {chars::kOpenAdapterComplete, chars::kCloseAdapterComplete, chars::kSendComplete, chars::kTransferDataComplete,
          chars::kResetComplete, chars::kRequestComplete, chars::kReceiveComplete, chars::kStatus,
          chars::kStatusComplete, chars::kUnbindAdapter, chars::kUnloadProtocol})
        put32(at, nothing);
    put32(chars::kReceive, receive);
    put32(chars::kBindAdapter, bind);
    if (options_.major >= 4) put32(chars::kReceivePacket, receivePacket);
    // The name is counted with its terminating zero, as the system's own are.
    const auto nameLength = static_cast<std::uint16_t>(options_.name.size() + 1);
    name_ = m.Allocate(nameLength);
    std::memcpy(m.Bytes(name_, nameLength), options_.name.c_str(), nameLength);
    std::memcpy(c.data() + chars::kName + counted::kLength, &nameLength, 2);
    std::memcpy(c.data() + chars::kName + counted::kMaximumLength, &nameLength, 2);
    put32(chars::kName + counted::kBuffer, name_);

    // `handle_` is passed by address and written before NDIS calls the bind handler, which is why
    // OnBind can already open adapters with it.
    ndis_.NdisRegisterProtocol(&registration_, &handle_, c.data(), length);
}

// Deregistering comes before the code addresses are freed, because until then NDIS and its open
// blocks still refer to them.
ModelProtocol::~ModelProtocol() {
    NdisStatus status;
    if (handle_) ndis_.NdisDeregisterProtocol(&status, handle_);
    for (Address a : code_) ndis_.Memory().Free(a);
}

NdisHandle ModelProtocol::BindingFor(NdisHandle adapter) const {
    std::lock_guard lock(mutex_);
    auto it = bindings_.find(adapter);
    return it == bindings_.end() ? 0 : it->second;
}

// The status goes both into the caller's cell and into the result. An adapter of the other kind
// (WAN or not) is declined with "not supported" and leaves no binding.
std::uint32_t ModelProtocol::OnBind(Args a) {
    // (status cell, bind context = adapter, adapter name, two system values)
    if (a.size() < 2) return kStatusFailure;
    NdisStatus status = kStatusNotSupported;
    if (ndis_.IsWanAdapter(a[1]) == options_.wan) {
        NdisHandle binding = 0;
        // The adapter handle doubles as the binding context, so the receive handlers can tell from
        // their first argument which adapter a frame came from.
        ndis_.NdisOpenAdapter(&status, &binding, a[1], handle_, a[1]);
        if (status == kStatusSuccess) {
            std::lock_guard lock(mutex_);
            bindings_[a[1]] = binding;
        }
    }
    ndis_.Memory().Write32(a[0], status);
    return status;
}

// A refusal returns before the indication is marked, so IndicateReceive then reports the frame as
// not taken. The count goes up even when frames are not kept.
std::uint32_t ModelProtocol::Take(std::vector<std::uint8_t> frame) {
    if (!options_.accepts) return kStatusNotAccepted;
    ++accepted_;
    if (indication && indication->protocol == this) indication->taken = true;
    if (options_.keepFrames) {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(frame));
    }
    return kStatusSuccess;
}

std::uint32_t ModelProtocol::OnReceive(Args a) {
    HandleTable& m = ndis_.Memory();
    if (options_.wan) {
        // (link context, bytes, size)
        if (a.size() < 3) return kStatusFailure;
        const std::uint8_t* bytes = m.Bytes(a[1], a[2]);
        if (!bytes) return kStatusFailure;
        return Take(std::vector<std::uint8_t>(bytes, bytes + a[2]));
    }
    // (binding context, receive context, header, header size, lookahead, lookahead size, packet size)
    if (a.size() < 7) return kStatusFailure;
    const std::uint8_t* header = m.Bytes(a[2], a[3]);
    const std::uint8_t* lookahead = m.Bytes(a[4], a[5]);
    if (!header || !lookahead) return kStatusFailure;
    std::vector<std::uint8_t> frame(header, header + a[3]);
    // Lookahead at least as large as the packet already holds all of it, and no transfer is
    // needed. With 256 bytes of lookahead for a 1500-byte packet, the other branch fetches the
    // data.
    if (a[5] >= a[6]) {
        frame.insert(frame.end(), lookahead, lookahead + a[6]);
    } else {
        NdisStatus status;
        std::uint32_t transferred = 0;
        const NdisHandle binding = BindingFor(a[0]);  // the binding context is the adapter
        std::lock_guard lock(transferMutex_);         // one transfer packet for all bindings
        // Offset 0 is the first byte after the Ethernet header, so the transfer fetches the whole
        // packet again and the lookahead bytes are not appended as well.
        ndis_.NdisTransferData(&status, binding, a[1], 0, a[6], transferPacket_, &transferred);
        const std::uint8_t* data = m.Bytes(transferMemory_, transferred);
        if (status != kStatusSuccess || !data) return kStatusFailure;
        frame.insert(frame.end(), data, data + transferred);
    }
    return Take(std::move(frame));
}

std::uint32_t ModelProtocol::OnReceivePacket(Args a) {
    // (binding context, packet); the result is the references kept: none.
    if (a.size() < 2) return 0;
    // PacketBytes copies the data out, so nothing refers to the packet after the return and zero
    // references is the right answer.
    Take(ndis_.PacketBytes(a[1]));
    return 0;
}

// On success the caller owns both the packet and `*memory` and hands them to FreePacket. Each
// failure gives back what was taken before it and returns 0.
NdisHandle ModelProtocol::MakePacket(const std::uint8_t* frame, std::size_t size, Address* memory) {
    HandleTable& m = ndis_.Memory();
    NdisStatus status;
    NdisHandle packet = 0, buffer = 0;
    *memory = m.Allocate(size);
    if (*memory == 0) return 0;
    std::memcpy(m.Bytes(*memory, size), frame, size);
    ndis_.NdisAllocatePacket(&status, &packet, packetPool_);
    if (status != kStatusSuccess) {
        m.Free(*memory);
        return 0;
    }
    ndis_.NdisAllocateBuffer(&status, &buffer, bufferPool_, *memory, static_cast<std::uint32_t>(size));
    if (status != kStatusSuccess) {
        ndis_.NdisFreePacket(packet);
        m.Free(*memory);
        return 0;
    }
    ndis_.NdisChainBufferAtBack(packet, buffer);
    return packet;
}

// Buffers are taken off the chain until none is left, which must happen while the packet still
// exists. The memory they point to goes last.
void ModelProtocol::FreePacket(NdisHandle packet, Address memory) {
    NdisHandle buffer = 0;
    for (ndis_.NdisUnchainBufferAtFront(packet, &buffer); buffer; ndis_.NdisUnchainBufferAtFront(packet, &buffer))
        ndis_.NdisFreeBuffer(buffer);
    ndis_.NdisFreePacket(packet);
    ndis_.Memory().Free(memory);
}

NdisStatus ModelProtocol::Send(NdisHandle adapter, const std::uint8_t* frame, std::size_t size) {
    const NdisHandle binding = BindingFor(adapter);
    // An adapter this protocol is not bound to fails here, before the shared packet is touched.
    if (binding == 0 || !sendBytes_) return kStatusFailure;
    // One packet serves every single send, so a send allocates nothing.
    std::lock_guard lock(sendMutex_);
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(size, kMaxFrameSize));
    std::memcpy(sendBytes_, frame, n);
    // Longer frames were cut to kMaxFrameSize above, so the length never exceeds the send memory.
    // The lock is held until the send handler returns, since the next send overwrites the same
    // bytes.
    ndis_.NdisAdjustBufferLength(sendBuffer_, n);
    NdisStatus status = kStatusFailure;
    if (options_.wan)
        ndis_.NdisWanSend(&status, binding, adapter, sendPacket_);
    else
        ndis_.NdisSend(&status, binding, sendPacket_);
    return status;
}

bool ModelProtocol::IndicateReceive(NdisHandle adapter, const std::uint8_t* frame, std::size_t size) {
    Indication own{this, false};
    // The outer record is put back afterwards, so an indication started from within a handler on
    // this thread does not disturb the one around it.
    Indication* const outer = std::exchange(indication, &own);
    ndis_.IndicateReceive(adapter, frame, size);
    indication = outer;
    return own.taken;
}

void ModelProtocol::SendPackets(NdisHandle adapter, const std::vector<std::vector<std::uint8_t>>& frames) {
    const NdisHandle binding = BindingFor(adapter);
    if (binding == 0) return;
    std::vector<NdisHandle> packets;
    std::vector<Address> memory;
    for (const auto& f : frames) {
        Address mem = 0;
        const NdisHandle p = MakePacket(f.data(), f.size(), &mem);
        // When a packet cannot be made, the frames before it are still sent and the rest are left
        // out.
        if (p == 0) break;
        packets.push_back(p);
        memory.push_back(mem);
    }
    ndis_.NdisSendPackets(binding, packets.data(), static_cast<std::uint32_t>(packets.size()));
    // The packets are freed only after the send call has returned, because the handlers read them
    // during it.
    for (std::size_t i = 0; i < packets.size(); ++i) FreePacket(packets[i], memory[i]);
}

std::vector<std::vector<std::uint8_t>> ModelProtocol::TakeReceived() {
    std::lock_guard lock(mutex_);
    return std::exchange(received_, {});
}

}  // namespace ndis
