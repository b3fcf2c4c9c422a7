// Virtual-machine-manager services the driver code calls: the calling process,
// trace output. Process handles are pids XOR a salt chosen at start-up, so a
// handle is never mistaken for a pid.
#pragma once

#include <cstdint>

namespace vxd {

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

// Debugger trace: "In <file>:<line>. " followed by the formatted message.
void Trace(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace vxd

#define VXD_TRACE(...) ::vxd::Trace(__FILE__, __LINE__, __VA_ARGS__)
