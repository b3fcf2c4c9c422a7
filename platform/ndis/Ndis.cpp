/*
 * Models NDIS over a memory of numeric addresses: protocols, open blocks, packets, buffers and
 * pools are records there, reached by field offsets, while adapters are C++ objects keyed by
 * handle. Registering a protocol or adding an adapter calls bind handlers, which call
 * NdisOpenAdapter to make the open block joining the two. Sends and receives fetch their handler
 * address from that block at call time, so changing a slot puts another handler into the chain.
 * Lists are changed under `mutex_`, but handlers are called with it released, since they call back
 * into services that lock it.
 */
#include "platform/ndis/Ndis.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ndis {

namespace {

// Model records that only the model itself reads.
namespace packet {
// A packet descriptor ends with the protocol's own reserved bytes from kReserved on: with 16 of
// them it takes 0x18 + 16 = 40 bytes.
constexpr std::uint32_t kPool = 0x00;
constexpr std::uint32_t kFirst = 0x04;
constexpr std::uint32_t kLast = 0x08;
constexpr std::uint32_t kCount = 0x0C;
constexpr std::uint32_t kReserved = 0x18;
}  // namespace packet
namespace pool {
// The count in use stays at or below the total; TakeFromPool raises it and ReturnToPool lowers it.
constexpr std::uint32_t kTotal = 0x00;
constexpr std::uint32_t kInUse = 0x04;
constexpr std::uint32_t kReservedLength = 0x08;
constexpr std::uint32_t kSize = 0x0C;
}  // namespace pool
namespace buffer {
constexpr std::uint32_t kNext = 0x00;
constexpr std::uint32_t kAddress = 0x04;
constexpr std::uint32_t kLength = 0x08;
constexpr std::uint32_t kPool = 0x0C;
constexpr std::uint32_t kSize = 0x10;
}  // namespace buffer

constexpr std::uint32_t kProtocolBlockSize = 0x100;
// Cycles in a corrupted chain end a walk here.
constexpr int kMaxChain = 4096;

// A null `status` is allowed: NdisSendPackets passes one when it sends packets singly and nobody
// reads the result.
void Set(NdisStatus* status, NdisStatus value) {
    if (status) *status = value;
}

}  // namespace

// The major version sits in the high half: 0x00040001 is major 4, minor 1. Majors other than 4
// share the second layout. A zero openSendPackets or openSecondSend means the layout has no such
// slot, and the code using them tests for that.
Layout LayoutFor(std::uint32_t ndisVersion) {
    const std::uint32_t major = ndisVersion >> 16;
    const std::uint32_t minor = ndisVersion & 0xFFFF;
    if (major == 4) {
        return Layout{minor == 1 ? 0x8Cu : 0x60u, 0x00, 0x14, 0x18, 0x2E, 0x46, 0x56, 0, 0x5A};
    }
    return Layout{0x04, 0x08, 0x36, 0x08, 0x3C, 0x4C, 0x58, 0x5C, 0};
}

// Besides its options and bindings, an adapter owns one frame memory with one packet and buffer
// describing it, reused for each received frame.
struct Ndis::Adapter {
    AdapterOptions options;
    NdisHandle handle = 0;
    std::vector<NdisHandle> opens;
    Address frame = 0;
    std::uint8_t* frameBytes = nullptr;
    std::uint32_t frameSize = 0;
    std::uint32_t receiveContext = 0;  // of the indication in progress, 0 when none
    // Source of the receive contexts: counted up per indication, skipping 0, so an old context
    // does not match a later indication.
    std::uint32_t indications = 0;
    NdisHandle packetPool = 0, packet = 0, bufferPool = 0, buffer = 0;
    Address sendCode = 0, sendPacketsCode = 0;
    std::vector<std::vector<std::uint8_t>> frames;
};

Ndis::Ndis(std::uint32_t ndisVersion) : version_(ndisVersion), layout_(LayoutFor(ndisVersion)) {
    configuration_["NdisVersion"] = ndisVersion;
    // The real registration sits behind a replaceable function, so HookRegisterProtocol can put
    // another in front of it.
    registerService_ = [this](NdisStatus* status, NdisHandle* protocol, const std::uint8_t* c, std::uint32_t length) {
        RegisterProtocol(status, protocol, c, length);
    };
}

Ndis::~Ndis() = default;

void Ndis::SetConfiguration(const std::string& keyword, std::uint32_t value) {
    std::lock_guard lock(mutex_);
    configuration_[keyword] = value;
}

void Ndis::RemoveConfiguration(const std::string& keyword) {
    std::lock_guard lock(mutex_);
    configuration_.erase(keyword);
}

// A service marked as failing reports an error before it allocates anything, until the mark is
// taken away.
void Ndis::SetFailing(Service service, bool failing) {
    std::lock_guard lock(mutex_);
    if (failing)
        failing_.insert(service);
    else
        failing_.erase(service);
}

// Takes `mutex_` itself, so the services call it before they lock.
bool Ndis::Fails(Service service) const {
    std::lock_guard lock(mutex_);
    return failing_.count(service) != 0;
}

Address Ndis::AllocateNonPaged(std::size_t size, std::uint32_t) {
    if (Fails(Service::AllocateMemory)) return 0;
    return memory_.Allocate(size);
}

void Ndis::FreeNonPaged(Address memory) { memory_.Free(memory); }

void Ndis::NdisReadConfiguration(NdisStatus* status, std::uint32_t* value, const std::string& keyword) {
    std::lock_guard lock(mutex_);
    auto it = configuration_.find(keyword);
    // A missing keyword gives a failure status and leaves `*value` as the caller set it.
    if (it == configuration_.end()) return Set(status, kStatusFailure);
    *value = it->second;
    Set(status, kStatusSuccess);
}

void Ndis::NdisRegisterProtocol(NdisStatus* status, NdisHandle* protocol, const std::uint8_t* characteristics,
                                std::uint32_t length) {
    RegisterProtocolService service;
    {
        std::lock_guard lock(mutex_);
        // The function is copied and then called without the lock, because registration locks
        // `mutex_` itself and runs bind handlers.
        service = registerService_;
    }
    service(status, protocol, characteristics, length);
}

// Returns the service that was in place, so a hook can pass registrations on to it and later be
// replaced by it again.
RegisterProtocolService Ndis::HookRegisterProtocol(RegisterProtocolService hook) {
    std::lock_guard lock(mutex_);
    return std::exchange(registerService_, std::move(hook));
}

// Checks the table, copies it into a new protocol block, puts the block at the head of the list
// and then offers it the adapters present. A failure before the list is touched leaves the handle
// at 0.
void Ndis::RegisterProtocol(NdisStatus* status, NdisHandle* protocol, const std::uint8_t* characteristics,
                            std::uint32_t length) {
    *protocol = 0;
    if (Fails(Service::RegisterProtocol)) return Set(status, kStatusResources);
    // The version 3 length is the minimum for all versions, since fields up to there are read
    // without further checks.
    if (!characteristics || length < chars::kLength3) return Set(status, kStatusBadCharacteristics);
    const std::uint8_t major = characteristics[chars::kMajorVersion];
    if (major < 3 || major > 5) return Set(status, kStatusBadVersion);

    const NdisHandle block = memory_.Allocate(kProtocolBlockSize);
    if (block == 0) return Set(status, kStatusResources);
    // NDIS 4.0 keeps the list link inside the space an NDIS 4 copy would use.
    const std::uint32_t start = layout_.protocolCharacteristics;
    // If the link lies behind the characteristics, the copy must stop short of it; otherwise the
    // block's end is the limit. Taking the minimum with `length` also keeps the copy within the
    // caller's table.
    const std::uint32_t room = layout_.protocolNext > start ? layout_.protocolNext - start : kProtocolBlockSize - start;
    std::memcpy(memory_.Bytes(block + start, 1), characteristics, std::min(length, room));

    std::vector<NdisHandle> adapters;
    {
        std::lock_guard lock(mutex_);
        // Linking the block and listing the adapters happen under one lock, as do the matching
        // steps in AddAdapter. Whichever comes second sees the first, so a protocol and an adapter
        // arriving together are offered to each other once.
        memory_.Write32(block + layout_.protocolNext, head_);
        head_ = block;
        for (const auto& [handle, adapter] : adapters_) adapters.push_back(handle);
    }
    *protocol = block;
    // Handle and status are written before the bind calls, because a bind handler may already open
    // adapters with this handle.
    Set(status, kStatusSuccess);

    const Address bind = memory_.Read32(block + start + chars::kBindAdapter);
    if (bind == 0) return;
    const Address cell = memory_.Allocate(4);
    for (NdisHandle adapter : adapters) {
        memory_.Write32(cell, kStatusSuccess);
        // The adapter handle is passed both as the bind context and as the name, since AddAdapter
        // lays out a counted string at that address.
        memory_.Call(bind, {cell, adapter, adapter, 0, 0});
    }
    memory_.Free(cell);
}

// Unlinks the protocol and removes its open blocks from the adapters under the lock, then frees
// the records. A handle that is not in the list fails and changes nothing.
void Ndis::NdisDeregisterProtocol(NdisStatus* status, NdisHandle protocol) {
    if (protocol == 0) return Set(status, kStatusFailure);
    std::vector<NdisHandle> opens;
    {
        std::lock_guard lock(mutex_);
        Address link = 0;  // field that names `current`; 0 for the list head
        Address current = head_;
        for (int steps = 0; current != protocol; ++steps) {
            // The walk ends with failure at the list's end or after kMaxChain steps, so a looping
            // list cannot hang it.
            if (current == 0 || steps > kMaxChain) return Set(status, kStatusFailure);
            link = current + layout_.protocolNext;
            current = memory_.Read32(link);
        }
        const Address next = memory_.Read32(protocol + layout_.protocolNext);
        // `link` is still 0 when the protocol was the first in the list, and then the head itself
        // has to move on.
        if (link == 0)
            head_ = next;
        else
            memory_.Write32(link, next);
        for (auto& [handle, adapter] : adapters_) {
            auto& list = adapter->opens;
            for (auto it = list.begin(); it != list.end();) {
                if (memory_.Read32(*it + open::kProtocol) == protocol) {
                    opens.push_back(*it);
                    // erase returns the next element, so the iterator advances only in the other
                    // branch.
                    it = list.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    // By now neither an adapter nor the protocol list names these records, so a new indication
    // cannot pick them up.
    for (NdisHandle o : opens) memory_.Free(o);
    memory_.Free(protocol);
    Set(status, kStatusSuccess);
}

// Builds the open block that joins a protocol to an adapter: send slots get the adapter's code,
// receive slots the addresses the protocol declared. The block is linked into the protocol's list
// and the adapter's own.
void Ndis::NdisOpenAdapter(NdisStatus* status, NdisHandle* binding, NdisHandle adapterHandle, NdisHandle protocol,
                           std::uint32_t protocolBindingContext) {
    *binding = 0;
    Adapter* adapter = FindAdapter(adapterHandle);
    if (!adapter) return Set(status, kStatusFailure);
    const NdisHandle o = memory_.Allocate(open::kSize);
    if (o == 0) return Set(status, kStatusResources);
    const Address characteristics = protocol + layout_.protocolCharacteristics;
    // The version is read from the copy kept in the protocol block, not from the caller's table.
    const std::uint8_t protocolMajor = memory_.Read8(characteristics + chars::kMajorVersion);
    const std::uint32_t ndisMajor = version_ >> 16;

    memory_.Write32(o + open::kAdapter, adapterHandle);
    memory_.Write32(o + open::kProtocol, protocol);
    memory_.Write32(o + open::kBindingContext, protocolBindingContext);
    memory_.Write32(o + layout_.openSend, adapter->sendCode);
    memory_.Write32(o + layout_.openReceive, memory_.Read32(characteristics + chars::kReceive));
    // Both sides must be at version 4 or later: a version 3 table ends before the packet receive
    // handler, so there is none to copy.
    if (protocolMajor >= 4 && ndisMajor >= 4)
        memory_.Write32(o + layout_.openReceivePacket, memory_.Read32(characteristics + chars::kReceivePacket));
    if (layout_.openSendPackets && ndisMajor >= 5)
        memory_.Write32(o + layout_.openSendPackets, adapter->sendPacketsCode);
    // Layouts with a second send slot get the same address in both.
    if (layout_.openSecondSend) memory_.Write32(o + layout_.openSecondSend, adapter->sendCode);

    std::lock_guard lock(mutex_);
    // The new block first takes over the old list head and then becomes the head, so the blocks
    // already in the list stay reachable.
    memory_.Write32(o + layout_.openNext, memory_.Read32(protocol + layout_.protocolFirstOpen));
    memory_.Write32(protocol + layout_.protocolFirstOpen, o);
    adapter->opens.push_back(o);
    *binding = o;
    Set(status, kStatusSuccess);
}

void Ndis::NdisAllocatePacketPool(NdisStatus* status, NdisHandle* handle, std::uint32_t descriptors,
                                  std::uint32_t protocolReservedLength) {
    *handle = 0;
    if (Fails(Service::AllocatePacketPool)) return Set(status, kStatusResources);
    const NdisHandle p = memory_.Allocate(pool::kSize);
    if (p == 0) return Set(status, kStatusResources);
    memory_.Write32(p + pool::kTotal, descriptors);
    memory_.Write32(p + pool::kReservedLength, protocolReservedLength);
    *handle = p;
    Set(status, kStatusSuccess);
}

void Ndis::NdisAllocatePacket(NdisStatus* status, NdisHandle* handle, NdisHandle poolHandle) {
    *handle = 0;
    if (Fails(Service::AllocatePacket)) return Set(status, kStatusResources);
    std::lock_guard lock(mutex_);
    const NdisHandle p =
        memory_.Bytes(poolHandle, pool::kSize)
            ? TakeFromPool(poolHandle, packet::kReserved + memory_.Read32(poolHandle + pool::kReservedLength),
                           packet::kPool)
            : 0;
    if (p == 0) return Set(status, kStatusResources);
    *handle = p;
    Set(status, kStatusSuccess);
}

void Ndis::NdisFreePacket(NdisHandle p) {
    std::lock_guard lock(mutex_);
    ReturnToPool(p, packet::kPool);
}

// Takes one descriptor of `size` bytes from a pool that has one left; the
// descriptor remembers its pool at `poolField`. 0 when the pool is exhausted.
NdisHandle Ndis::TakeFromPool(NdisHandle poolHandle, std::uint32_t size, std::uint32_t poolField) {
    // Callers hold `mutex_`, so two of them cannot take the last descriptor. With a total of 1,
    // the first call raises the count from 0 to 1 and the next gets 0.
    const std::uint32_t inUse = memory_.Read32(poolHandle + pool::kInUse);
    if (inUse >= memory_.Read32(poolHandle + pool::kTotal)) return 0;
    const NdisHandle d = memory_.Allocate(size);
    if (d == 0) return 0;
    memory_.Write32(d + poolField, poolHandle);
    // Counted only once the allocation has succeeded, so a failed one uses up no place in the
    // pool.
    memory_.Write32(poolHandle + pool::kInUse, inUse + 1);
    return d;
}

// The descriptor must come from TakeFromPool with the same `poolField`, and the caller holds
// `mutex_`. The pool is read from the descriptor before that is freed.
void Ndis::ReturnToPool(NdisHandle descriptor, std::uint32_t poolField) {
    const NdisHandle owner = memory_.Read32(descriptor + poolField);
    memory_.Write32(owner + pool::kInUse, memory_.Read32(owner + pool::kInUse) - 1);
    memory_.Free(descriptor);
}

void Ndis::NdisAllocateBufferPool(NdisStatus* status, NdisHandle* handle, std::uint32_t descriptors) {
    *handle = 0;
    if (Fails(Service::AllocateBufferPool)) return Set(status, kStatusResources);
    const NdisHandle p = memory_.Allocate(pool::kSize);
    if (p == 0) return Set(status, kStatusResources);
    memory_.Write32(p + pool::kTotal, descriptors);
    *handle = p;
    Set(status, kStatusSuccess);
}

void Ndis::NdisAllocateBuffer(NdisStatus* status, NdisHandle* handle, NdisHandle poolHandle, Address virtualAddress,
                              std::uint32_t length) {
    *handle = 0;
    if (Fails(Service::AllocateBuffer)) return Set(status, kStatusResources);
    std::lock_guard lock(mutex_);
    const NdisHandle b =
        memory_.Bytes(poolHandle, pool::kSize) ? TakeFromPool(poolHandle, buffer::kSize, buffer::kPool) : 0;
    if (b == 0) return Set(status, kStatusResources);
    // The buffer only refers to the memory, which must outlive it; freeing the buffer leaves that
    // memory alone.
    memory_.Write32(b + buffer::kAddress, virtualAddress);
    memory_.Write32(b + buffer::kLength, length);
    *handle = b;
    Set(status, kStatusSuccess);
}

void Ndis::NdisFreeBuffer(NdisHandle b) {
    std::lock_guard lock(mutex_);
    ReturnToPool(b, buffer::kPool);
}

// The address and the chain stay as they are, which lets one buffer serve frames of different
// sizes. The length must fit the memory behind it.
void Ndis::NdisAdjustBufferLength(NdisHandle b, std::uint32_t length) { memory_.Write32(b + buffer::kLength, length); }

// An empty packet gets `b` as both first and last; otherwise the old last buffer is linked to it.
// Clearing the link of `b` first makes it the end of the chain.
void Ndis::NdisChainBufferAtBack(NdisHandle p, NdisHandle b) {
    memory_.Write32(b + buffer::kNext, 0);
    const NdisHandle last = memory_.Read32(p + packet::kLast);
    if (last)
        memory_.Write32(last + buffer::kNext, b);
    else
        memory_.Write32(p + packet::kFirst, b);
    memory_.Write32(p + packet::kLast, b);
    memory_.Write32(p + packet::kCount, memory_.Read32(p + packet::kCount) + 1);
}

void Ndis::NdisUnchainBufferAtFront(NdisHandle p, NdisHandle* b) {
    *b = memory_.Read32(p + packet::kFirst);
    if (*b == 0) return;
    const NdisHandle next = memory_.Read32(*b + buffer::kNext);
    memory_.Write32(p + packet::kFirst, next);
    // With the last buffer gone, kLast must be cleared too, or the next NdisChainBufferAtBack
    // would link to a buffer no longer in the packet.
    if (next == 0) memory_.Write32(p + packet::kLast, 0);
    memory_.Write32(p + packet::kCount, memory_.Read32(p + packet::kCount) - 1);
    memory_.Write32(*b + buffer::kNext, 0);
}

// Null output pointers are skipped, so callers ask just for what they need; the total length is
// the one answer that costs a walk along the chain.
void Ndis::NdisQueryPacket(NdisHandle p, std::uint32_t* physicalBufferCount, std::uint32_t* bufferCount,
                           NdisHandle* firstBuffer, std::uint32_t* totalPacketLength) {
    const std::uint32_t count = memory_.Read32(p + packet::kCount);
    if (physicalBufferCount) *physicalBufferCount = count;
    if (bufferCount) *bufferCount = count;
    if (firstBuffer) *firstBuffer = memory_.Read32(p + packet::kFirst);
    if (totalPacketLength) {
        // Summed in 64 bits and capped at the end, so lengths that are too large together give
        // UINT32_MAX and not a small wrapped number.
        std::uint64_t total = 0;
        NdisHandle b = memory_.Read32(p + packet::kFirst);
        for (int i = 0; b && i < kMaxChain; ++i, b = memory_.Read32(b + buffer::kNext))
            total += memory_.Read32(b + buffer::kLength);
        *totalPacketLength = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
    }
}

void Ndis::NdisQueryBuffer(NdisHandle b, std::uint8_t** virtualAddress, std::uint32_t* length) {
    const std::uint32_t len = memory_.Read32(b + buffer::kLength);
    const Address va = memory_.Read32(b + buffer::kAddress);
    std::uint8_t* bytes = memory_.Bytes(va, len);
    if (virtualAddress) *virtualAddress = bytes;
    // Memory that cannot be reached reports length 0 with a null address, so callers that go by
    // the length copy nothing from it.
    if (length) *length = bytes ? len : 0;
}

void Ndis::NdisGetNextBuffer(NdisHandle b, NdisHandle* next) { *next = memory_.Read32(b + buffer::kNext); }

// Copies the chain into one vector, at most `limit` bytes: with a limit of 100, two 60-byte
// buffers give 60 and then 40. A buffer without readable memory adds nothing.
std::vector<std::uint8_t> Ndis::PacketBytes(NdisHandle p, std::size_t limit) {
    std::vector<std::uint8_t> out;
    NdisHandle b = 0;
    NdisQueryPacket(p, nullptr, nullptr, &b, nullptr);
    for (int i = 0; b && i < kMaxChain && out.size() < limit; ++i) {
        std::uint8_t* va = nullptr;
        std::uint32_t len = 0;
        NdisQueryBuffer(b, &va, &len);
        const std::size_t n = std::min<std::size_t>(len, limit - out.size());
        if (va) out.insert(out.end(), va, va + n);
        NdisGetNextBuffer(b, &b);
    }
    return out;
}

// Copies part of the frame being indicated into the buffers of `p`, spreading it over the chain.
// It works only during the indication whose context is passed; earlier contexts fail.
void Ndis::NdisTransferData(NdisStatus* status, NdisHandle binding, std::uint32_t receiveContext, std::uint32_t offset,
                            std::uint32_t length, NdisHandle p, std::uint32_t* bytesTransferred) {
    *bytesTransferred = 0;
    Adapter* adapter = FindAdapter(memory_.Read32(binding + open::kAdapter));
    if (!adapter || adapter->receiveContext == 0 || adapter->receiveContext != receiveContext)
        return Set(status, kStatusFailure);
    const std::uint32_t data = adapter->frameSize > kEthernetHeaderSize ? adapter->frameSize - kEthernetHeaderSize : 0;
    // Starting at or past the end is a success with zero bytes, and this check also keeps the
    // subtraction below from wrapping.
    if (offset >= data) return Set(status, kStatusSuccess);
    // A 1514-byte frame holds 1500 bytes of data, so offset 1400 with length 200 leaves 100 to
    // copy.
    std::uint32_t left = std::min(length, data - offset);
    const std::uint8_t* from = adapter->frameBytes + kEthernetHeaderSize + offset;
    NdisHandle b = 0;
    NdisQueryPacket(p, nullptr, nullptr, &b, nullptr);
    for (int i = 0; b && left && i < kMaxChain; ++i) {
        std::uint8_t* va = nullptr;
        std::uint32_t len = 0;
        NdisQueryBuffer(b, &va, &len);
        // A buffer shorter than what is left is filled, and the next one goes on from there. If
        // the chain runs out first, `*bytesTransferred` shows the shortfall.
        const std::uint32_t n = std::min(len, left);
        if (va) std::memcpy(va, from, n);
        from += n;
        left -= n;
        *bytesTransferred += n;
        NdisGetNextBuffer(b, &b);
    }
    Set(status, kStatusSuccess);
}

// The handler's result becomes the status, so whatever sits in the send slot decides what the
// sender sees.
void Ndis::NdisSend(NdisStatus* status, NdisHandle binding, NdisHandle p) {
    Set(status, memory_.Call(memory_.Read32(binding + layout_.openSend), {binding, p}));
}

// Uses the same slot as NdisSend but passes the link as an extra argument; the adapter's send code
// tells the two forms apart by the argument count.
void Ndis::NdisWanSend(NdisStatus* status, NdisHandle binding, NdisHandle link, NdisHandle p) {
    Set(status, memory_.Call(memory_.Read32(binding + layout_.openSend), {binding, link, p}));
}

void Ndis::NdisSendPackets(NdisHandle binding, const NdisHandle* packets, std::uint32_t count) {
    const Address slot = layout_.openSendPackets ? memory_.Read32(binding + layout_.openSendPackets) : 0;
    // Without a handler for packet arrays the packets go one at a time through the ordinary send
    // slot, in the same order.
    if (slot == 0) {
        for (std::uint32_t i = 0; i < count; ++i) NdisSend(nullptr, binding, packets[i]);
        return;
    }
    // The handler takes an address, so the handles are copied into model memory for the length of
    // the call. The size is at least 4 bytes, even for an empty array.
    const Address array = memory_.Allocate(std::max<std::size_t>(count, 1) * 4);
    for (std::uint32_t i = 0; i < count; ++i) memory_.Write32(array + 4 * i, packets[i]);
    memory_.Call(slot, {binding, array, count});
    memory_.Free(array);
}

NdisHandle Ndis::FirstProtocol() const {
    std::lock_guard lock(mutex_);
    return head_;
}

// The pointer is used after the lock is gone. That works because the map holds pointers to
// separately allocated adapters, which stay in place as it grows, and nothing here removes one.
Ndis::Adapter* Ndis::FindAdapter(NdisHandle adapter) const {
    std::lock_guard lock(mutex_);
    auto it = adapters_.find(adapter);
    return it == adapters_.end() ? nullptr : it->second.get();
}

bool Ndis::IsWanAdapter(NdisHandle adapter) const {
    const Adapter* a = FindAdapter(adapter);
    return a && a->options.wan;
}

// The end of the send chain. The data is copied out when frames are kept, because the sender may
// reuse its packet as soon as the call returns.
void Ndis::Transmit(NdisHandle binding, NdisHandle p) {
    Adapter* adapter = FindAdapter(memory_.Read32(binding + open::kAdapter));
    if (!adapter) return;
    std::vector<std::uint8_t> bytes;
    if (adapter->options.keepFrames) bytes = PacketBytes(p);
    std::lock_guard lock(mutex_);
    if (adapter->options.keepFrames) adapter->frames.push_back(std::move(bytes));
}

// Builds the adapter's record, its single receive packet and its send code, then publishes it and
// offers it to the registered protocols. The handle is the address of its counted name; 0 means
// that memory ran out.
NdisHandle Ndis::AddAdapter(const AdapterOptions& options) {
    auto adapter = std::make_unique<Adapter>();
    adapter->options = options;
    // Longer names are cut to 255 bytes. A 300-byte name gets length 255 and maximum length 256,
    // the extra byte being for the terminator.
    const std::uint32_t nameLength = static_cast<std::uint32_t>(std::min<std::size_t>(options.name.size(), 255));
    adapter->handle = memory_.Allocate(counted::kSize + nameLength + 1);
    adapter->frame = memory_.Allocate(kMaxFrameSize);
    if (adapter->handle == 0 || adapter->frame == 0) return 0;
    adapter->frameBytes = memory_.Bytes(adapter->frame, kMaxFrameSize);
    // Kept apart because `adapter` is moved into the map further down, while the handle is still
    // needed for the bind calls.
    const NdisHandle h = adapter->handle;
    memory_.Write16(h + counted::kLength, static_cast<std::uint16_t>(nameLength));
    memory_.Write16(h + counted::kMaximumLength, static_cast<std::uint16_t>(nameLength + 1));
    memory_.Write32(h + counted::kBuffer, h + counted::kSize);
    std::memcpy(memory_.Bytes(h + counted::kSize, nameLength + 1), options.name.data(), nameLength);

    NdisStatus status;
    // Pools of one are enough: a single packet and buffer describe the frame memory, and
    // IndicateReceive sets the length for each frame.
    NdisAllocatePacketPool(&status, &adapter->packetPool, 1, 16);
    NdisAllocatePacket(&status, &adapter->packet, adapter->packetPool);
    NdisAllocateBufferPool(&status, &adapter->bufferPool, 1);
    NdisAllocateBuffer(&status, &adapter->buffer, adapter->bufferPool, adapter->frame, 0);
    NdisChainBufferAtBack(adapter->packet, adapter->buffer);

    adapter->sendCode = memory_.RegisterCode([this](Args a) -> std::uint32_t {
        // Three arguments mean a WAN send (binding, link, packet), two an ordinary one (binding,
        // packet), so the packet is at index 2 or 1.
        if (a.size() >= 2) Transmit(a[0], a[a.size() >= 3 ? 2 : 1]);
        return kStatusSuccess;
    });
    adapter->sendPacketsCode = memory_.RegisterCode([this](Args a) -> std::uint32_t {
        if (a.size() < 3) return kStatusSuccess;
        for (std::uint32_t i = 0; i < a[2] && i < kMaxChain; ++i) Transmit(a[0], memory_.Read32(a[1] + 4 * i));
        return kStatusSuccess;
    });

    std::vector<Address> binds;
    {
        std::lock_guard lock(mutex_);
        adapters_[h] = std::move(adapter);
        // The bind addresses are gathered under the lock and called after it, since a bind handler
        // opens the adapter and that needs the lock. Protocols without a bind handler are passed
        // over.
        for (NdisHandle p = head_; p; p = memory_.Read32(p + layout_.protocolNext)) {
            const Address bind = memory_.Read32(p + layout_.protocolCharacteristics + chars::kBindAdapter);
            if (bind) binds.push_back(bind);
            if (binds.size() > kMaxChain) break;
        }
    }
    const Address cell = memory_.Allocate(4);
    for (Address bind : binds) memory_.Call(bind, {cell, h, h, 0, 0});
    memory_.Free(cell);
    return h;
}

// Copies the frame into the adapter's memory and calls the receive handler of each open block in
// turn, in one of three call forms. It returns when they have all run, so their effects are
// complete by then.
void Ndis::IndicateReceive(NdisHandle handle, const std::uint8_t* frame, std::size_t size) {
    Adapter* adapter = FindAdapter(handle);
    if (!adapter) return;
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(size, kMaxFrameSize));
    std::memcpy(adapter->frameBytes, frame, n);
    adapter->frameSize = n;
    std::vector<NdisHandle> opens;
    {
        std::lock_guard lock(mutex_);
        // A copy of the list is walked, because a handler may open or close bindings and so change
        // the original.
        opens = adapter->opens;
    }
    // When the counter wraps to 0 it steps on to 1, since 0 stands for no indication in progress.
    if (++adapter->indications == 0) ++adapter->indications;
    adapter->receiveContext = adapter->indications;

    const Address header = adapter->frame;
    const std::uint32_t headerSize = std::min(n, kEthernetHeaderSize);
    const std::uint32_t packetSize = n - headerSize;
    // A 1514-byte frame with a lookahead option of 256 gives header 14, packet size 1500 and
    // lookahead 256. A frame shorter than the header has packet size 0.
    const std::uint32_t lookaheadSize = std::min(packetSize, adapter->options.lookahead);
    for (NdisHandle o : opens) {
        const std::uint32_t context = memory_.Read32(o + open::kBindingContext);
        const Address receive = memory_.Read32(o + layout_.openReceive);
        const Address receivePacket = memory_.Read32(o + layout_.openReceivePacket);
        if (adapter->options.wan) {
            // WAN handlers get the frame whole, without a split into header and lookahead.
            memory_.Call(receive, {context, header, n});
        } else if (adapter->options.indicatePackets && receivePacket) {
            // The packet form covers the entire frame, Ethernet header included. Its single buffer
            // always starts at the frame memory, so setting the length is enough.
            NdisAdjustBufferLength(adapter->buffer, n);
            memory_.Call(receivePacket, {context, adapter->packet});
        } else {
            memory_.Call(receive, {context, adapter->receiveContext, header, headerSize, header + headerSize,
                                   lookaheadSize, packetSize});
        }
    }
    // Clearing the context ends the time in which NdisTransferData may read this frame.
    adapter->receiveContext = 0;
}

// Hands over the kept frames and leaves the list empty, so a second call returns only what was
// sent since. An unknown handle gives an empty result.
std::vector<std::vector<std::uint8_t>> Ndis::TakeTransmitted(NdisHandle handle) {
    Adapter* adapter = FindAdapter(handle);
    std::lock_guard lock(mutex_);
    return adapter ? std::exchange(adapter->frames, {}) : std::vector<std::vector<std::uint8_t>>{};
}

}  // namespace ndis
