#include "platform/vxd/Vmm.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>

namespace vxd {
namespace {

std::uint32_t Salt() {
    // Never zero, so that a real pid never yields the "no process" handle 0.
    static const std::uint32_t salt = [] {
        std::random_device rd;
        std::uint32_t s = 0;
        while (s == 0) s = rd();
        return s;
    }();
    return salt;
}

thread_local std::uint32_t currentPid = 0;

}  // namespace

std::uint32_t ProcessHandleFromPid(std::uint32_t pid) { return pid == 0 ? 0 : pid ^ Salt(); }
std::uint32_t PidFromProcessHandle(std::uint32_t handle) { return handle == 0 ? 0 : handle ^ Salt(); }
std::uint32_t GetCurrentProcessHandle() { return ProcessHandleFromPid(currentPid); }
bool IsWin32Caller() { return currentPid != 0; }

ScopedCaller::ScopedCaller(std::uint32_t pid) : previous_(currentPid) { currentPid = pid; }
ScopedCaller::~ScopedCaller() { currentPid = previous_; }

void Trace(const char* file, int line, const char* format, ...) {
    const char* base = std::strrchr(file, '/');
    std::fprintf(stderr, "In %s:%d. ", base ? base + 1 : file, line);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

}  // namespace vxd
