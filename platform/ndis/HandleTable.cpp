/*
 * Models a 32-bit address space on the host: records are zeroed byte arrays in an ordered map,
 * found from any address inside them, and code is a callable attached to a map entry. Addresses
 * only grow, so a freed one stays unmapped and later accesses through the table fail softly. A
 * call to a hook record decodes the thunk bytes in it, puts two arguments in front and calls on to
 * the handler named there, which may be another thunk. One shared mutex guards the map and is
 * never held while a handler runs.
 */
#include "platform/ndis/HandleTable.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

namespace ndis {

namespace {
constexpr std::uint64_t kFirstAddress = 0x00100000;
constexpr std::uint64_t kAddressLimit = 0xFFFF0000;
constexpr std::size_t kAlign = 16;

// Copied bytewise because thunk fields sit at unaligned offsets such as 2, 7 and 13.
void Put32(std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, 4); }
std::uint32_t Get32(const std::uint8_t* at) {
    std::uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}
}  // namespace

// Needs kSize writable bytes at `at`. The record is pushed after the previous handler, so it ends
// up nearer the top of the stack and is the handler's first argument.
void thunk::Write(std::uint8_t* at, Address previous, Address record, Address handler) {
    at[0] = 0x58;  // pop eax
    at[1] = 0x68;  // push previous
    Put32(at + kPrevious, previous);
    at[6] = 0x68;  // push record
    Put32(at + kRecord, record);
    at[11] = 0x50;  // push eax
    at[12] = 0xEA;  // jmp far handler
    Put32(at + kHandler, handler);
    at[17] = kCodeSelector & 0xFF;
    at[18] = kCodeSelector >> 8;
}

HandleTable::HandleTable() : next_(kFirstAddress) {}

Address HandleTable::Allocate(std::size_t size) {
    if (size == 0) size = 1;
    // Shared by readers, exclusive for changes to the map; it is not recursive, so no method may
    // call another locking one while holding it.
    std::unique_lock lock(mutex_);
    // A gap after every record keeps an overrun from reaching the next one.
    const std::uint64_t span = (size + kAlign - 1) / kAlign * kAlign + kAlign;
    // next_ has 64 bits, so the sum cannot wrap at 32. A 20-byte record takes 32 + 16 = 48 bytes:
    // the first one lies at 0x00100000 and the next at 0x00100030.
    if (next_ + span > kAddressLimit) return 0;
    const Address address = static_cast<Address>(next_);
    next_ += span;
    Entry& e = entries_[address];
    e.size = size;
    e.bytes = std::make_unique<std::uint8_t[]>(size);
    return address;
}

void HandleTable::Free(Address record) {
    std::unique_lock lock(mutex_);
    entries_.erase(record);
}

// The caller holds the lock, and the returned entry is good only while it does. upper_bound gives
// the first record above `address`, so the one before it is the only candidate. In a 20-byte
// record, offset 16 with length 4 fits (20), with length 5 it does not (21).
const HandleTable::Entry* HandleTable::Find(Address address, std::size_t length, Address* base) const {
    auto it = entries_.upper_bound(address);
    if (it == entries_.begin()) return nullptr;
    --it;
    const std::uint64_t offset = address - it->first;
    if (offset + length > it->second.size) return nullptr;
    if (base) *base = it->first;
    return &it->second;
}

std::uint8_t* HandleTable::Bytes(Address address, std::size_t length) const {
    // Covers finding the record, not the use of the returned pointer afterwards.
    std::shared_lock lock(mutex_);
    Address base = 0;
    const Entry* e = Find(address, length, &base);
    if (!e || !e->bytes) return nullptr;
    return e->bytes.get() + (address - base);
}

std::uint8_t HandleTable::Read8(Address a) const {
    const std::uint8_t* p = Bytes(a, 1);
    return p ? *p : 0;
}
std::uint16_t HandleTable::Read16(Address a) const {
    const std::uint8_t* p = Bytes(a, 2);
    if (!p) return 0;
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
std::uint32_t HandleTable::Read32(Address a) const {
    const std::uint8_t* p = Bytes(a, 4);
    return p ? Get32(p) : 0;
}
void HandleTable::Write8(Address a, std::uint8_t v) {
    if (std::uint8_t* p = Bytes(a, 1)) *p = v;
}
void HandleTable::Write16(Address a, std::uint16_t v) {
    if (std::uint8_t* p = Bytes(a, 2)) std::memcpy(p, &v, 2);
}
void HandleTable::Write32(Address a, std::uint32_t v) {
    if (std::uint8_t* p = Bytes(a, 4)) Put32(p, v);
}

Address HandleTable::RegisterCode(Handler handler) {
    // One byte is enough to reserve a distinct address. Allocate takes the lock itself, so it must
    // run before the lock below.
    const Address address = Allocate(1);
    if (address == 0) return 0;
    std::unique_lock lock(mutex_);
    entries_[address].code = std::make_shared<const Handler>(std::move(handler));
    return address;
}

void HandleTable::RegisterThunk(Address record) {
    // Captures the address, not the bytes: each call decodes the thunk afresh, so a rewritten
    // handler or previous field counts from the next call on.
    auto handler = std::make_shared<const Handler>([this, record](Args args) { return RunThunk(record, args); });
    std::unique_lock lock(mutex_);
    auto it = entries_.find(record);
    if (it != entries_.end()) it->second.code = std::move(handler);
}

bool HandleTable::IsCode(Address address) const {
    std::shared_lock lock(mutex_);
    // Exact match only: unlike in Find, an address inside a record is not code.
    auto it = entries_.find(address);
    return it != entries_.end() && it->second.code;
}

std::uint32_t HandleTable::Call(Address code, Args args) const {
    std::shared_ptr<const Handler> handler;
    {
        std::shared_lock lock(mutex_);
        auto it = entries_.find(code);
        if (it == entries_.end() || !it->second.code) return kCallFault;
        // The shared copy keeps the handler alive after the lock is dropped, so it can use the
        // table or even free its own record while running.
        handler = it->second.code;
    }
    return (*handler)(args);
}

std::uint32_t HandleTable::RunThunk(Address record, Args args) const {
    const std::uint8_t* t = Bytes(record, thunk::kSize);
    if (!t || t[0] != 0x58 || t[1] != 0x68 || t[6] != 0x68 || t[11] != 0x50 || t[12] != 0xEA) return kCallFault;
    // No NDIS handler takes more than seven arguments.
    std::uint32_t pushed[16];
    // Two slots go to record and previous handler, leaving room for 14 arguments; a call with (a,
    // b) passes on (record, previous, a, b).
    if (args.size() + 2 > std::size(pushed)) return kCallFault;
    pushed[0] = Get32(t + thunk::kRecord);
    pushed[1] = Get32(t + thunk::kPrevious);
    std::copy(args.begin(), args.end(), pushed + 2);
    return Call(Get32(t + thunk::kHandler), Args(pushed, args.size() + 2));
}

}  // namespace ndis
