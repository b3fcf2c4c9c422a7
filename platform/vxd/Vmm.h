// Virtual-machine-manager services the driver code calls: control messages,
// heap, semaphores, events shared with user programs, the calling process and
// trace output. Process handles are pids XOR a salt chosen at start-up, so a
// handle is never mistaken for a pid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/identity/ProcessIdentity.h"

namespace vxd {

// ---- Control messages -------------------------------------------------------

enum ControlMessage : std::uint32_t {
    DEVICE_INIT = 0x01,
    SYS_DYNAMIC_DEVICE_INIT = 0x1B,
    SYS_DYNAMIC_DEVICE_EXIT = 0x1C,
    W32_DEVICEIOCONTROL = 0x23,
};

// Parameter block of a device-control call. Buffers belong to the caller and
// are exactly cbInBuffer / cbOutBuffer bytes long; lpcbBytesReturned may be null.
struct DIOCParams {
    std::uint32_t dwIoControlCode = 0;
    std::uint8_t* lpvInBuffer = nullptr;
    std::uint32_t cbInBuffer = 0;
    std::uint8_t* lpvOutBuffer = nullptr;
    std::uint32_t cbOutBuffer = 0;
    std::uint32_t* lpcbBytesReturned = nullptr;
    // The handle the call came through (one per device connection, never 0);
    // 0 for calls that came through no handle.
    std::uint32_t hDevice = 0;
    // The handle was opened by root.
    bool fromRoot = false;
};

using ControlProcedure = std::function<std::uint32_t(std::uint32_t message, DIOCParams* params)>;

// The record by which the system knows a device.
struct DeviceDescriptor {
    char name[9];  // eight characters, blank-padded
    std::uint8_t majorVersion;
    std::uint8_t minorVersion;
    std::uint16_t sdkVersion;
    std::uint32_t deviceId;
    std::uint32_t initOrder;
    ControlProcedure control;
};

// Delivers one control message to the device's control procedure.
std::uint32_t SendControlMessage(const DeviceDescriptor& device, std::uint32_t message, DIOCParams* params = nullptr);

// ---- Heap -------------------------------------------------------------------

enum HeapFlags : std::uint32_t { HEAPZEROINIT = 0x1 };
// Returns null when the memory is not available.
void* HeapAllocate(std::size_t size, std::uint32_t flags);
void HeapFree(void* block);

// ---- Semaphore --------------------------------------------------------------

// Counting semaphore; the driver uses one token as its lock.
class Semaphore {
public:
    explicit Semaphore(unsigned tokens = 1);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    void Wait();
    void Signal();

private:
    struct State;
    State* state_;
};

// Holds one token of a semaphore for a scope.
class SemaphoreHold {
public:
    explicit SemaphoreHold(Semaphore& s) : s_(s) { s_.Wait(); }
    ~SemaphoreHold() { s_.Signal(); }
    SemaphoreHold(const SemaphoreHold&) = delete;
    SemaphoreHold& operator=(const SemaphoreHold&) = delete;

private:
    Semaphore& s_;
};

// ---- Events -----------------------------------------------------------------

// Ring-0 handles of manual-reset events a user program created as eventfds and
// passed over the device socket. 0 is never a valid handle.
using EventHandle = std::uint32_t;
constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

// Takes ownership of `fd`. Returns its event handle, or 0 (fd closed) when the
// descriptor is not an eventfd.
EventHandle AdoptEventFd(int fd);
// Creates a fresh event owned by the daemon (initially reset).
EventHandle CreateEvent();
bool SetWin32Event(EventHandle h);
bool ResetWin32Event(EventHandle h);
// True when the event is (or becomes) set within `timeoutMs`; kInfinite waits without limit.
// A wait also ends, returning false, when the handle is closed meanwhile.
bool WaitWin32Event(EventHandle h, std::uint32_t timeoutMs);
// Threads inside WaitWin32Event on `h`: each counted one is released by any
// later set. 0 for an unknown or closed handle.
std::size_t EventWaiters(EventHandle h);
// True while the event is set.
bool IsEventSet(EventHandle h);
void CloseVxDHandle(EventHandle h);

// ---- Processes --------------------------------------------------------------

// Handle of the process the current thread works for; 0 when none is set.
std::uint32_t GetCurrentProcessHandle();
// True while the current thread acts for a user program (a device caller or a
// socket owner) rather than for the daemon itself.
bool IsWin32Caller();
std::uint32_t ProcessHandleFromPid(std::uint32_t pid);
std::uint32_t PidFromProcessHandle(std::uint32_t handle);

// Makes the current thread act for `pid` until destroyed (0: for no program).
class ScopedCaller {
public:
    explicit ScopedCaller(std::uint32_t pid);
    ~ScopedCaller();
    ScopedCaller(const ScopedCaller&) = delete;
    ScopedCaller& operator=(const ScopedCaller&) = delete;

private:
    std::uint32_t previous_;
};

// The full remote address (16 bytes, IPv6; an IPv4 address as ::ffff:a.b.c.d)
// of the network operation the current thread performs for its program, until
// destroyed: the transport's own records carry IPv4 addresses only.
class ScopedRemoteAddress {
public:
    explicit ScopedRemoteAddress(const std::uint8_t* address16);
    ~ScopedRemoteAddress();
    ScopedRemoteAddress(const ScopedRemoteAddress&) = delete;
    ScopedRemoteAddress& operator=(const ScopedRemoteAddress&) = delete;

private:
    const std::uint8_t* previous_;
};
// Null when no operation set one.
const std::uint8_t* CurrentRemoteAddress();

// The identity of the program the current thread acts for, established when
// the program acted on its socket, until destroyed: a question asked meanwhile
// is about this program, whatever runs under its pid by the time it is asked.
class ScopedCallerIdentity {
public:
    explicit ScopedCallerIdentity(const identity::ProcessIdentity& caller);
    ~ScopedCallerIdentity();
    ScopedCallerIdentity(const ScopedCallerIdentity&) = delete;
    ScopedCallerIdentity& operator=(const ScopedCallerIdentity&) = delete;

private:
    const identity::ProcessIdentity* previous_;
};
// Null when no operation set one.
const identity::ProcessIdentity* CurrentCallerIdentity();

// ---- Trace ------------------------------------------------------------------

// Debugger trace: "In <file>:<line>. " followed by the formatted message, to
// standard error (the journal under systemd).
void Trace(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace vxd

#define VXD_TRACE(...) ::vxd::Trace(__FILE__, __LINE__, __VA_ARGS__)
