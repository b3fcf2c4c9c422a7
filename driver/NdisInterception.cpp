/*
 * Puts filters in front of the protocol handlers NDIS calls, so a frame can be judged before its
 * real handler sees it. Setup must succeed first: it gathers the buffers the filters use and makes
 * major_ nonzero, without which hooking returns at once. A scan then finds the protocols through a
 * throwaway probe and Patch swaps slots for hook records, whose thunks enter a filter with the
 * record and the previous handler in front of NDIS's own arguments. The filters share one frame
 * buffer under frameMutex_, while hookMutex_ guards the record list. A receive through a
 * characteristics record starts another scan, which picks up bindings made since.
 */
#include "driver/NdisInterception.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/vxd/Vmm.h"

namespace waldr {

using ndis::Address;
using ndis::Args;
using ndis::NdisHandle;
using ndis::NdisStatus;

namespace {

// Shifts bind tighter than |, so 'W' is the lowest byte and the tag reads WALD in little-endian
// memory.
constexpr std::uint32_t kTag = 'W' | 'A' << 8 | 'L' << 16 | 'D' << 24;
// One byte less than the 65537 allocated for transferMemory_, so the buffer described to NDIS
// stays inside that allocation.
constexpr std::uint32_t kTransferBufferLength = 65536;
// A corrupted chain must not keep a walk going for ever.
constexpr int kMaxChain = 4096;

bool SameName(std::string_view a, std::string_view b) {
    // The sizes must be compared first, because this form of std::equal reads as many characters
    // from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::toupper(x) == std::toupper(y); });
}

bool OneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return SameName(name, n); });
}

}  // namespace

NdisInterception::NdisInterception(ndis::Ndis& ndis, FrameJudge judge)
    : ndis_(ndis), memory_(ndis.Memory()), judge_(std::move(judge)) {
    // Slots and thunks hold 32-bit addresses, not C++ callables, so each handler is registered to
    // get an address. These exist before any hooking can start and are released in the destructor.
    sendFilter_ = memory_.RegisterCode([this](Args a) { return SendFilter(a); });
    sendPacketsFilter_ = memory_.RegisterCode([this](Args a) { return SendPacketsFilter(a); });
    receiveFilter_ = memory_.RegisterCode([this](Args a) { return ReceiveFilter(a); });
    receivePacketFilter_ = memory_.RegisterCode([this](Args a) { return ReceivePacketFilter(a); });
    passThrough2_ = memory_.RegisterCode([this](Args a) { return PassThrough(a); });
    passThrough3_ = memory_.RegisterCode([this](Args a) { return PassThrough(a); });
    probeNothing_ = memory_.RegisterCode([](Args) { return ndis::kStatusSuccess; });
    probeReceive_ = memory_.RegisterCode([](Args) { return ndis::kStatusNotAccepted; });
    // Refuses whatever adapter NDIS offers the probe while it is registered. The status is also
    // stored through the first argument, where NDIS expects a bind handler to leave its result.
    probeBind_ = memory_.RegisterCode([this](Args a) {
        if (!a.empty()) memory_.Write32(a[0], ndis::kStatusResources);
        return ndis::kStatusResources;
    });
}

NdisInterception::~NdisInterception() {
    for (Address code : {sendFilter_, sendPacketsFilter_, receiveFilter_, receivePacketFilter_, passThrough2_,
                         passThrough3_, probeNothing_, probeReceive_, probeBind_})
        memory_.Free(code);
}

int NdisInterception::Setup() {
    NdisStatus status = ndis::kStatusFailure;
    std::uint32_t version = 0;
    ndis_.NdisReadConfiguration(&status, &version, "NdisVersion");
    if (status != ndis::kStatusSuccess) return -1;
    // The high word is the major version and the low word the minor: 0x00040000 gives 4 and 0.
    // 0x00050001 gives 5 and 1, which becomes 3.10 with ndis5 set.
    std::uint32_t major = version >> 16, minor = version & 0xFFFF;
    const bool ndis5 = major == 5;
    if (ndis5) major = 3, minor = 10;
    // Only these versions' records are known; others are left alone.
    if (major != 3 && major != 4) return -1;
    // Each resource survives a later run, so a repeated set-up never leaks.
    if (!frame_) {
        frameMemory_ = ndis_.AllocateNonPaged(kFrameBufferSize, kTag);
        frame_ = frameMemory_ ? memory_.Bytes(frameMemory_, kFrameBufferSize) : nullptr;
        if (!frame_) {
            VXD_TRACE("ndisinit: Error when allocating memory.\n");
            return -1;
        }
    }
    if (!packetPool_) {
        ndis_.NdisAllocatePacketPool(&status, &packetPool_, 1, 16);
        if (status != ndis::kStatusSuccess) {
            // The handle doubles as the mark for "already allocated". Clearing it discards
            // anything the failed call stored, so a later run tries again instead of using a bad
            // handle.
            packetPool_ = 0;
            VXD_TRACE("ndisinit: Error when allocating packet pool.\n");
            return -1;
        }
    }
    if (!transferPacket_) {
        ndis_.NdisAllocatePacket(&status, &transferPacket_, packetPool_);
        if (status != ndis::kStatusSuccess) {
            transferPacket_ = 0;
            VXD_TRACE("ndisinit: Error when allocating packet.\n");
            return -1;
        }
    }
    if (!transferMemory_) {
        transferMemory_ = ndis_.AllocateNonPaged(kFrameBufferSize, kTag);
        if (!transferMemory_) {
            VXD_TRACE("ndisinit: Error when allocating memory.\n");
            return -1;
        }
    }
    if (!bufferPool_) {
        ndis_.NdisAllocateBufferPool(&status, &bufferPool_, 1);
        if (status != ndis::kStatusSuccess) {
            bufferPool_ = 0;
            VXD_TRACE("ndisinit: Error when allocating buffer pool.\n");
            return -1;
        }
    }
    if (!transferBuffer_) {
        ndis_.NdisAllocateBuffer(&status, &transferBuffer_, bufferPool_, transferMemory_, kTransferBufferLength);
        if (status != ndis::kStatusSuccess) {
            transferBuffer_ = 0;
            VXD_TRACE("ndisinit: Error when allocating buffer.\n");
            return -1;
        }
    }
    // Hooking starts only once every resource the handlers use exists.
    std::lock_guard lock(hookMutex_);
    // A nonzero major_ opens the way for HookAllBoundProtocols, so version and layout are
    // published together under the lock the scan takes.
    major_ = major;
    minor_ = minor;
    ndis5_ = ndis5;
    layout_ = ndis::LayoutFor(ndis::MakeVersion(major, minor));
    return 0;
}

void NdisInterception::HookAllBoundProtocols() {
    std::lock_guard lock(hookMutex_);
    if (major_ == 0) return;  // no successful set-up yet

    // The probe protocol: NDIS puts it at the head of its list, so its
    // next-protocol link is the first of all the others.
    const std::uint32_t length = major_ == 3 ? ndis::chars::kLength3 : ndis::chars::kLength4;
    std::vector<std::uint8_t> c(length, 0);
    auto put32 = [&](std::uint32_t at, std::uint32_t v) { std::memcpy(c.data() + at, &v, 4); };
    c[ndis::chars::kMajorVersion] = major_ == 3 ? 3 : 4;
    c[ndis::chars::kMinorVersion] = major_ == 3 ? 10 : 0;
    for (std::uint32_t at = ndis::chars::kOpenAdapterComplete; at < ndis::chars::kName; at += 4)
        put32(at, probeNothing_);
    // Must follow the fill above, which would otherwise put the do-nothing handler back. The
    // receive stubs answer "not accepted", so the probe claims no frame that reaches it.
    put32(ndis::chars::kReceive, probeReceive_);
    put32(ndis::chars::kBindAdapter, probeBind_);
    if (length >= ndis::chars::kLength4) {
        put32(ndis::chars::kReceivePacket, probeReceive_);
        for (std::uint32_t at = ndis::chars::kReceivePacket + 4; at + 4 <= length; at += 4) put32(at, probeNothing_);
    }
    static constexpr char kProbeName[] = "JustTest";
    const Address name = ndis_.AllocateNonPaged(sizeof kProbeName, kTag);
    if (!name) return;
    std::memcpy(memory_.Bytes(name, sizeof kProbeName), kProbeName, sizeof kProbeName);
    // Counts the terminating zero: eight letters and one zero make 9.
    const std::uint16_t nameLength = sizeof kProbeName;
    std::memcpy(c.data() + ndis::chars::kName + ndis::counted::kLength, &nameLength, 2);
    std::memcpy(c.data() + ndis::chars::kName + ndis::counted::kMaximumLength, &nameLength, 2);
    put32(ndis::chars::kName + ndis::counted::kBuffer, name);

    NdisStatus status = ndis::kStatusFailure;
    NdisHandle probe = 0;
    ndis_.NdisRegisterProtocol(&status, &probe, c.data(), length);
    if (status != ndis::kStatusSuccess) {
        ndis_.FreeNonPaged(name);
        return;
    }
    // The link has to be read while the probe is still registered; after deregistration its block
    // may no longer exist. The name is likewise freed only after NDIS has let go of the probe.
    const NdisHandle first = memory_.Read32(probe + layout_.protocolNext);
    ndis_.NdisDeregisterProtocol(&status, probe);
    ndis_.FreeNonPaged(name);

    int steps = 0;
    for (NdisHandle p = first; p && steps < kMaxChain; p = memory_.Read32(p + layout_.protocolNext), ++steps)
        HookProtocol(p);
}

// Sorts a protocol by name, ignoring case and trailing zeros: "mstcp" counted as 6 bytes with its
// zero is cut to 5 and matches MSTCP. An unreadable name yields neither class, so its receives
// pass unjudged while its sends still go to the send filter.
NdisInterception::Class NdisInterception::Classify(Address characteristics) const {
    const std::uint16_t length = memory_.Read16(characteristics + ndis::chars::kName + ndis::counted::kLength);
    const std::uint8_t* bytes =
        memory_.Bytes(memory_.Read32(characteristics + ndis::chars::kName + ndis::counted::kBuffer), length);
    if (!bytes) return {false, false};
    // Names may or may not be counted with their terminating zero.
    std::string_view name(reinterpret_cast<const char*>(bytes), length);
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    return {OneOf(name, {"NDISWAN", "\\DEVICE\\NDISWAN"}), OneOf(name, {"MSTCP", "RASARP", "TCPIP_WANARP"})};
}

// Patches the characteristics first, with binding 0, then each open binding with its own handle.
// That 0 later tells a receive filter that it was reached through an inherited slot and that a
// rescan is due.
void NdisInterception::HookProtocol(NdisHandle protocol) {
    const Address characteristics = protocol + layout_.protocolCharacteristics;
    const std::uint8_t version = memory_.Read8(characteristics + ndis::chars::kMajorVersion);
    const Class cls = Classify(characteristics);

    // NDIS copies these into every binding the protocol makes later.
    if (version == 4 || version == 5)
        Patch(characteristics + ndis::chars::kReceivePacket, receivePacketFilter_, 0, protocol, cls);
    if (version >= 3 && version <= 5)
        Patch(characteristics + ndis::chars::kReceive, cls.wan ? passThrough3_ : receiveFilter_, 0, protocol, cls);

    const ndis::Layout& o = layout_;
    int steps = 0;
    for (NdisHandle b = memory_.Read32(protocol + o.protocolFirstOpen); b && steps < kMaxChain;
         b = memory_.Read32(b + o.openNext), ++steps) {
        // Under NDIS 5 the open block of a newer protocol also has a send-packets slot to cover.
        // Older protocols there fall to the next branch, which touches just the send and receive
        // slots.
        if (major_ == 3 && ndis5_ && version > 3) {
            Patch(b + o.openReceivePacket, receivePacketFilter_, b, protocol, cls);
            // Needs no exception for the WAN class: the two name lists are disjoint, so such a
            // record has kTcpIp clear and the filter hands the call straight on.
            Patch(b + o.openReceive, receiveFilter_, b, protocol, cls);
            Patch(b + o.openSendPackets, sendPacketsFilter_, b, protocol, cls);
            Patch(b + o.openSend, cls.wan ? passThrough3_ : sendFilter_, b, protocol, cls);
        } else if (major_ == 3) {
            Patch(b + o.openSend, cls.wan ? passThrough3_ : sendFilter_, b, protocol, cls);
            Patch(b + o.openReceive, cls.wan ? passThrough3_ : receiveFilter_, b, protocol, cls);
        } else {
            Patch(b + o.openReceivePacket, receivePacketFilter_, b, protocol, cls);
            Patch(b + o.openSend, cls.wan ? passThrough3_ : sendFilter_, b, protocol, cls);
            Patch(b + o.openReceive, cls.wan ? passThrough3_ : receiveFilter_, b, protocol, cls);
            Patch(b + o.openSecondSend, cls.wan ? passThrough2_ : sendFilter_, b, protocol, cls);
        }
    }
}

// Tells whether a slot's value is one of our records. Comparing addresses is enough because the
// thunk sits at the start of its record, so the slot holds the record's own address.
Address NdisInterception::FindRecord(Address address) const {
    int steps = 0;
    for (Address r = hooks_; r && steps < kMaxChain * 16; r = memory_.Read32(r + hook::kNext), ++steps)
        if (r == address) return r;
    return 0;
}

// Puts a new record in front of a slot's handler; the caller holds hookMutex_. Say a
// characteristics slot held H and now holds record R1. A later binding inherits R1, so its slot
// gets R2 with previous H, not R1, and a frame is judged once instead of twice. On the next scan
// the slot holds R2, which has a binding, and is left alone.
void NdisInterception::Patch(Address slot, Address handler, NdisHandle binding, NdisHandle protocol, Class cls) {
    const Address current = memory_.Read32(slot);
    // An empty slot means the protocol has no such handler; filling it would make NDIS believe
    // there is one.
    if (current == 0) return;
    Address previous = current;
    if (const Address record = FindRecord(current)) {
        if (binding == 0 || memory_.Read32(record + hook::kBinding) != 0) return;
        // A binding that inherited a characteristics hook goes straight to
        // the protocol's own handler from now on.
        previous = memory_.Read32(record + ndis::thunk::kPrevious);
    } else {
        // The slot holds a foreign handler. If a record for this slot exists, someone replaced it
        // after us and may still call it, so wrapping the slot again could judge a frame twice.
        int steps = 0;
        for (Address r = hooks_; r && steps < kMaxChain * 16; r = memory_.Read32(r + hook::kNext), ++steps)
            if (memory_.Read32(r + hook::kSlot) == slot) return;
    }
    const Address record = ndis_.AllocateNonPaged(hook::kSize, kTag);
    if (record == 0) return;
    ndis::thunk::Write(memory_.Bytes(record, ndis::thunk::kSize), previous, record, handler);
    memory_.Write32(record + hook::kSlot, slot);
    memory_.Write32(record + hook::kBinding, binding);
    memory_.Write32(record + hook::kProtocol, protocol);
    memory_.Write8(record + hook::kWan, cls.wan);
    memory_.Write8(record + hook::kTcpIp, cls.tcpIp);
    memory_.Write32(record + hook::kNext, hooks_);
    memory_.RegisterThunk(record);
    // Written after the record is complete and its thunk registered, because NDIS may call through
    // the slot from this moment on.
    memory_.Write32(slot, record);
    hooks_ = record;
}

Address NdisInterception::FirstHookRecord() const {
    std::lock_guard lock(hookMutex_);
    return hooks_;
}

std::size_t NdisInterception::HookRecordCount() const {
    std::lock_guard lock(hookMutex_);
    std::size_t n = 0;
    for (Address r = hooks_; r; r = memory_.Read32(r + hook::kNext)) ++n;
    return n;
}

// --- Handlers: (hook record, previous handler, NDIS's arguments...) --------

std::uint32_t NdisInterception::CallPrevious(Address previous, Args args) {
    return previous ? memory_.Call(previous, args) : 0;
}

std::uint32_t NdisInterception::PassThrough(Args a) {
    if (a.size() < 2) return 0;
    return CallPrevious(a[1], a.subspan(2));
}

// Hands just IPv4 frames (ether type bytes 08 00) to the judge; an ARP frame, 08 06, passes at
// once. The size test comes first since a shorter copy would leave an earlier frame's bytes at 12
// and 13. The caller holds frameMutex_.
bool NdisInterception::JudgeFrame(std::size_t size, std::uint8_t direction) {
    if (size < ndis::kEthernetHeaderSize || frame_[12] != 0x08 || frame_[13] != 0x00) return true;
    return judge_(frame_, size, direction) != 0;
}

// Gathers a packet's buffer chain into frame_ from offset `at`, stopping at `limit` bytes or the
// buffer's end. With at 14 and limit 1500 the end is 1514, and buffers of 20 and 1480 bytes fill
// it exactly. A buffer without an address is skipped and adds nothing to the count.
std::size_t NdisInterception::CopyPacket(NdisHandle packet, std::size_t at, std::size_t limit) {
    NdisHandle b = 0;
    ndis_.NdisQueryPacket(packet, nullptr, nullptr, &b, nullptr);
    const std::size_t end = std::min<std::size_t>(kFrameBufferSize, at + limit);
    std::size_t n = at;
    for (int steps = 0; b && n < end && steps < kMaxChain; ++steps) {
        std::uint8_t* va = nullptr;
        std::uint32_t length = 0;
        ndis_.NdisQueryBuffer(b, &va, &length);
        const std::size_t take = std::min<std::size_t>(length, end - n);
        if (va) {
            std::memcpy(frame_ + n, va, take);
            n += take;
        }
        ndis_.NdisGetNextBuffer(b, &b);
    }
    return n - at;
}

bool NdisInterception::JudgePacket(NdisHandle packet, std::uint8_t direction) {
    // Held across copy and verdict, as another thread's frame would otherwise overwrite this one
    // before it is judged. It is released before the previous handler runs, so a handler that
    // sends from within a receive does not deadlock.
    std::lock_guard lock(frameMutex_);
    return JudgeFrame(CopyPacket(packet, 0, kFrameBufferSize), direction);
}

std::uint32_t NdisInterception::SendFilter(Args a) {
    // (binding handle, packet)
    if (a.size() < 4) return PassThrough(a);
    if (!JudgePacket(a[3], 1)) return ndis::kStatusNotAccepted;
    return CallPrevious(a[1], a.subspan(2));
}

std::uint32_t NdisInterception::SendPacketsFilter(Args a) {
    // (binding handle, packet array, count)
    if (a.size() < 5) return PassThrough(a);
    const NdisHandle binding = a[2];
    const std::uint32_t count = a[4];
    const std::uint8_t* packets = memory_.Bytes(a[3], std::size_t(count) * 4);
    // At least one entry is requested, so a count of 0 does not ask for an empty block.
    const Address passed = ndis_.AllocateNonPaged(std::max<std::size_t>(count, 1) * 4, kTag);
    // Without a readable array or room for the passed ones, nothing is sent.
    if (!packets || !passed) {
        if (passed) ndis_.FreeNonPaged(passed);
        CallPrevious(a[1], std::initializer_list<std::uint32_t>{binding, a[3], 0});
        return 0;
    }
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const NdisHandle packet = memory_.Read32(a[3] + 4 * i);
        // Passed packets are packed together in order: if the second of three is blocked, the new
        // array holds the first and third and n is 2. The caller's array stays untouched.
        if (JudgePacket(packet, 1)) memory_.Write32(passed + 4 * n++, packet);
    }
    CallPrevious(a[1], std::initializer_list<std::uint32_t>{binding, passed, n});
    ndis_.FreeNonPaged(passed);
    return 0;
}

// Rebuilds a received frame in frame_ and returns its length, 0 when the header is unreadable.
// With a 14-byte header, a 1500-byte packet and 256 bytes of lookahead, the rest is fetched
// through NdisTransferData and the result is 1514. If the lookahead already covers the packet, no
// transfer is made. The caller holds frameMutex_.
std::size_t NdisInterception::CopyReceivedFrame(Address record, Args a) {
    // a: record, previous, binding context, receive context, header, header
    // size, lookahead, lookahead size, packet size
    const std::uint32_t receiveContext = a[3];
    const std::size_t headerSize = std::min<std::size_t>(a[5], kFrameBufferSize);
    const std::uint32_t packetSize = a[8];
    const std::size_t lookaheadSize = std::min<std::size_t>({a[7], packetSize, kFrameBufferSize - headerSize});
    const std::uint8_t* header = memory_.Bytes(a[4], headerSize);
    if (!header) return 0;
    const NdisHandle binding = memory_.Read32(record + hook::kBinding);

    // Added in 64 bits because a 32-bit sum could wrap: 14 + 0xFFFFFFFF would become 13 and look
    // small.
    bool tooLarge = std::uint64_t(a[5]) + packetSize > kFrameBufferSize;
    if (tooLarge) VXD_TRACE("Packet size too large.\n");
    // A transfer needs a binding handle, which a characteristics record lacks; such a frame is
    // judged by header and lookahead.
    if (!tooLarge && binding && lookaheadSize < packetSize) {
        NdisHandle b = 0;
        // Empties the packet left from the last transfer, so that the one transfer buffer is not
        // chained to it twice.
        for (ndis_.NdisUnchainBufferAtFront(transferPacket_, &b); b;
             ndis_.NdisUnchainBufferAtFront(transferPacket_, &b)) {}
        ndis_.NdisChainBufferAtBack(transferPacket_, transferBuffer_);
        NdisStatus status = ndis::kStatusFailure;
        std::uint32_t transferred = 0;
        ndis_.NdisTransferData(&status, binding, receiveContext, 0, packetSize, transferPacket_, &transferred);
        // Without success the buffer may still hold an earlier packet's bytes, so none of them are
        // counted.
        if (status != ndis::kStatusSuccess) transferred = 0;
        if (transferred < packetSize)
            VXD_TRACE("MyReadOnPacket1: Not enough data from NdisTransferData. PacketSize=%d BytesTransffered=%d \n",
                      int(packetSize), int(transferred));
        std::memcpy(frame_, header, headerSize);
        const std::size_t copied = CopyPacket(transferPacket_, headerSize, transferred);
        if (copied < packetSize)
            VXD_TRACE("MyReadOnPacket1: Not enough data from MyReadonPacket. PacketSize=%d BytesTransffered=%d \n",
                      int(packetSize), int(copied));
        return headerSize + copied;
    }
    // An oversized frame is judged by its header and lookahead, which hold
    // everything the matcher reads, rather than by a stale buffer.
    const std::uint8_t* lookahead = memory_.Bytes(a[6], lookaheadSize);
    std::memcpy(frame_, header, headerSize);
    if (!lookahead) return headerSize;
    std::memcpy(frame_ + headerSize, lookahead, lookaheadSize);
    return headerSize + lookaheadSize;
}

std::uint32_t NdisInterception::ReceiveFilter(Args a) {
    const Address record = a.empty() ? 0 : a[0];
    if (a.size() < 2) return 0;
    // Gives the new binding a record of its own, so its later receives skip this step. The present
    // call still carries the old record with binding 0, hence no transfer for this frame. The scan
    // takes hookMutex_ and must finish before frameMutex_ is taken below.
    if (memory_.Read32(record + hook::kBinding) == 0) HookAllBoundProtocols();
    if (!memory_.Read8(record + hook::kTcpIp) || a.size() < 9) return CallPrevious(a[1], a.subspan(2));
    bool pass;
    {
        std::lock_guard lock(frameMutex_);
        pass = JudgeFrame(CopyReceivedFrame(record, a), 0);
    }
    if (!pass) return ndis::kStatusNotAccepted;
    return CallPrevious(a[1], a.subspan(2));
}

std::uint32_t NdisInterception::ReceivePacketFilter(Args a) {
    const Address record = a.empty() ? 0 : a[0];
    if (a.size() < 2) return 0;
    if (memory_.Read32(record + hook::kBinding) == 0) HookAllBoundProtocols();
    // Fewer than four arguments means there is no packet at a[3] to judge, so the call goes on
    // unchanged, as it does for protocols outside the TCP/IP class.
    if (!memory_.Read8(record + hook::kTcpIp) || a.size() < 4) return CallPrevious(a[1], a.subspan(2));
    // A blocked packet answers 0: the protocol keeps no reference to it.
    if (!JudgePacket(a[3], 0)) return 0;
    return CallPrevious(a[1], a.subspan(2));
}

}  // namespace waldr
