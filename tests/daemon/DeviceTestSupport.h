// Helpers shared by the device tests: temporary socket folders, control calls
// through the client library, bounded waiting.
#pragma once

#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/Win32Device.h"

namespace devicetest {

using Bytes = std::vector<std::uint8_t>;

// Owns the folder it creates: the destructor deletes the whole tree, so whatever uses a path
// inside must finish first.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char templ[] = "/tmp/waldr-test-XXXXXX";
        // mkdtemp overwrites the six X's in place, so the template has to be a writable array.
        path = ::mkdtemp(templ);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

inline std::string PrimaryGroupName() {
    const group* g = ::getgrgid(::getgid());
    // A group id with no entry in the group database yields null.
    return g ? g->gr_name : "root";
}

inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The condition is tested before the clock, so it runs at least once even with a zero
        // limit.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline win32::HANDLE OpenDevice(const char* name = "\\\\.\\WALDR") {
    return win32::CreateFileA(name, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr, win32::OPEN_EXISTING, 0,
                              nullptr);
}

struct Result {
    std::uint32_t status;
    std::uint32_t returned;
};

// One control call; status 0 on success, else the driver's (or the link's) error.
inline Result Call(win32::HANDLE h, std::uint32_t code, Bytes& in, Bytes& out) {
    // This value stays visible in the result if the call never writes a count.
    win32::DWORD returned = 0xDEADBEEF;
    const bool ok = win32::DeviceIoControl(h, code, in.data(), win32::DWORD(in.size()), out.data(),
                                           win32::DWORD(out.size()), &returned, nullptr);
    // The last error is read only on failure, since a success may leave an older one standing.
    return {ok ? 0u : win32::GetLastError(), returned};
}

inline Result Call(win32::HANDLE h, std::uint32_t code) {
    Bytes none;
    // One empty vector can serve as both buffers because both sizes are 0.
    return Call(h, code, none, none);
}

inline Bytes Le32Bytes(std::uint32_t v) {
    // Lowest byte first whatever the host's byte order: 0x0100007F becomes 7F 00 00 01.
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

}  // namespace devicetest
