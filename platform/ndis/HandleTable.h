// The 32-bit address space of the NDIS model. Records are byte arrays at
// 32-bit addresses, so pointer fields inside them hold plain 32-bit handles;
// code is a callable registered at an address of its own, and a hook record
// becomes callable by registering its thunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>

namespace ndis {

using Address = std::uint32_t;
using Args = std::span<const std::uint32_t>;
using Handler = std::function<std::uint32_t(Args)>;

// What a call to an address that holds no code returns.
constexpr std::uint32_t kCallFault = 0xC0000001;

// Layout of the 19-byte thunk at the start of a hook record: pop the return
// address, push the previous handler and the record, push the return address,
// jump far to the handler.
namespace thunk {
constexpr std::size_t kSize = 19;
constexpr std::size_t kPrevious = 2;
constexpr std::size_t kRecord = 7;
constexpr std::size_t kHandler = 13;
constexpr std::uint16_t kCodeSelector = 0x0028;
void Write(std::uint8_t* at, Address previous, Address record, Address handler);
}  // namespace thunk

class HandleTable {
public:
    HandleTable();
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // A zeroed record of `size` bytes; 0 when the address space is used up.
    Address Allocate(std::size_t size);
    // Frees a record or code address; addresses are never handed out again.
    void Free(Address record);

    // Host view of [address, address + length) when it lies inside one
    // record, else nullptr. The view stays valid until the record is freed.
    std::uint8_t* Bytes(Address address, std::size_t length) const;

    // Out-of-range reads give 0 and out-of-range writes are ignored, the way
    // a stale handle must never bring the daemon down.
    std::uint8_t Read8(Address address) const;
    std::uint16_t Read16(Address address) const;
    std::uint32_t Read32(Address address) const;
    void Write8(Address address, std::uint8_t value);
    void Write16(Address address, std::uint16_t value);
    void Write32(Address address, std::uint32_t value);

    Address RegisterCode(Handler handler);
    // Makes the record at `record` callable: a call runs its thunk, i.e.
    // calls the handler named there with (record, previous handler, args...).
    void RegisterThunk(Address record);
    bool IsCode(Address address) const;

    // Calls the code at `code`; kCallFault when nothing callable is there.
    std::uint32_t Call(Address code, Args args) const;
    std::uint32_t Call(Address code, std::initializer_list<std::uint32_t> args) const {
        return Call(code, Args(args.begin(), args.size()));
    }

private:
    struct Entry {
        std::size_t size = 0;
        std::unique_ptr<std::uint8_t[]> bytes;
        std::shared_ptr<const Handler> code;
    };
    const Entry* Find(Address address, std::size_t length, Address* base) const;
    std::uint32_t RunThunk(Address record, Args args) const;

    mutable std::shared_mutex mutex_;
    std::map<Address, Entry> entries_;
    std::uint64_t next_;
};

}  // namespace ndis
