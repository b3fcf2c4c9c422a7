/*
 * Turns calls on the waldr device into typed results for the commands. The constructor opens the
 * handle or throws, and from then on requests go through Call, which keeps the buffers and status
 * of one DeviceIoControl together. Log and connection reads pass that result to Records, which
 * throws DriverError on a refusal and otherwise cuts the bytes into structs. Host name lookups
 * leave the batching to a shared helper and report a failure to it as false instead of throwing.
 */
#include "tools/pavisectl/DeviceLink.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver/shared/ControlCodes.h"
#include "platform/AddressText.h"
#include "platform/DeviceFrame.h"

namespace pavisectl {
namespace {

// Division rounds down, so a partial record at the end is dropped: 25 bytes with a record size of
// 10 give 2 records. recordSize must equal sizeof(Record), since that is how much is copied; the
// static_assert in the header holds this for both entry types.
template <typename Record>
std::vector<Record> Records(const CallResult& r, std::size_t recordSize) {
    if (r.status) throw DriverError(r.status);
    // The reported count is capped at the buffer's size, so the copies below cannot read past its
    // end.
    const std::size_t n = std::min<std::size_t>(r.returned, r.out.size()) / recordSize;
    std::vector<Record> records(n);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&records[i], r.out.data() + i * recordSize, sizeof(Record));
    return records;
}

std::string StatusText(std::uint32_t status) {
    char text[64];
    std::snprintf(text, sizeof text, "the driver answered 0x%08X", status);
    return text;
}

}  // namespace

DriverError::DriverError(std::uint32_t status) : std::runtime_error(StatusText(status)) {}

DeviceLink::DeviceLink()
    : handle_(win32::CreateFileA("\\\\.\\WALDR", win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr,
                                 win32::OPEN_EXISTING, 0, nullptr)) {
    // Throwing here means the destructor does not run, so CloseHandle is not called on the invalid
    // handle.
    if (handle_ == win32::INVALID_HANDLE_VALUE) {
        // Read at once, before another call can replace the error.
        const win32::DWORD error = win32::GetLastError();
        if (error == win32::ERROR_DEVICE_NOT_ROOT)
            throw std::runtime_error("refused: the device socket " + devlink::DevicePath() +
                                     " is served by a process that does not run as root");
        const bool denied = error == win32::ERROR_ACCESS_DENIED;
        throw std::runtime_error(denied ? "access to the device was refused" : "the device is not available");
    }
}

DeviceLink::~DeviceLink() { win32::CloseHandle(handle_); }

// A refusal is not thrown but returned in status, where 0 means success, so callers can choose how
// to react. The request bytes are moved into the result and handed back with the reply.
CallResult DeviceLink::Call(std::uint32_t code, Bytes in, std::size_t outSize) {
    CallResult r;
    r.in = std::move(in);
    r.out.assign(outSize, 0);
    win32::DWORD returned = 0;
    const win32::BOOL ok = win32::DeviceIoControl(handle_, code, r.in.data(), win32::DWORD(r.in.size()), r.out.data(),
                                                  win32::DWORD(r.out.size()), &returned, nullptr);
    r.status = ok ? 0 : win32::GetLastError();
    r.returned = returned;
    return r;
}

// The buffer has room for kLogRingSlots records. A shorter reply gives fewer entries, and an empty
// one gives an empty list.
std::vector<LogEntry> DeviceLink::ReadLog() {
    return Records<LogEntry>(
        Call(waldr::CTL_READ_LOG_ADDRESSED, {}, waldr::kLogRingSlots * waldr::kLogAddressedRecordSize),
        waldr::kLogAddressedRecordSize);
}

std::vector<ConnectionEntry> DeviceLink::ReadConnections() {
    return Records<ConnectionEntry>(Call(waldr::CTL_READ_CONNECTIONS_ADDRESSED, {},
                                         waldr::kMaxConnectionRecords * waldr::kConnectionAddressedRecordSize),
                                    waldr::kConnectionAddressedRecordSize);
}

std::vector<std::string> DeviceLink::ReadHostNames(const std::vector<waldr::Address16>& addresses) {
    return waldr::ReadHostNames(addresses, [this](std::uint8_t* in, std::size_t inSize, char* out,
                                                  std::size_t outSize) {
        const CallResult r = Call(waldr::CTL_READ_HOST_NAMES, Bytes(in, in + inSize), outSize);
        // A short reply counts as a failure too, because out would be filled only in part. out is
        // written only after this check.
        if (r.status != 0 || r.returned != outSize) return false;
        std::memcpy(out, r.out.data(), outSize);
        return true;
    });
}

// Addresses are collected in the order of the entries, so name i belongs to entry i.
std::vector<std::string> DeviceLink::RemoteHostNames(const std::vector<LogEntry>& entries) {
    std::vector<waldr::Address16> addresses(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        std::memcpy(addresses[i].data(), entries[i].addresses.remote, waldr::kAddressSize);
    return ReadHostNames(addresses);
}

std::vector<std::string> DeviceLink::RemoteHostNames(const std::vector<ConnectionEntry>& entries) {
    std::vector<waldr::Address16> addresses(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        std::memcpy(addresses[i].data(), entries[i].remote, waldr::kAddressSize);
    return ReadHostNames(addresses);
}

std::string Hex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // High half first, so the byte 0x3F becomes "3f".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string ConnectionText(const ConnectionEntry& entry, const std::string& hostName) {
    const waldr::ConnectionRecord& c = entry.record;
    const std::string remote = platform::AddressText(entry.remote);
    const bool ipv6 = remote.find(':') != std::string::npos;
    return "address=" + std::to_string(c.AddressId) + " pid=" + std::to_string(c.ProcessId) +
           " protocol=" + std::to_string(c.Protocol) + " permission=" + std::to_string(c.Permission) +
           " local_port=" + std::to_string(c.LocalPort) + " requested_port=" + std::to_string(c.RequestedPort) +
           " address_state=" + std::to_string(c.AddressState) + " remote=" + (ipv6 ? "[" + remote + "]" : remote) + ":" +
           std::to_string(c.RemotePort) + " sent=" + std::to_string(c.BytesSent) +
           " received=" + std::to_string(c.BytesReceived) + " connection_state=" + std::to_string(c.ConnectionState) +
           " connection=" + std::to_string(c.ConnectionId) + (hostName.empty() ? "" : " host=" + hostName);
}

}  // namespace pavisectl
