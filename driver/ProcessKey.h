// The key that turns ring-0 process handles into the process ids the program
// knows: the program sends its own id, the key becomes (id XOR its handle).
#pragma once

#include <atomic>
#include <cstdint>

namespace waldr {

class ProcessKey {
public:
    void Set(std::uint32_t key) { key_.store(key); }
    std::uint32_t Get() const { return key_.load(); }
    // Handle 0 (no process) stays 0; before a key arrives the raw handle is reported.
    std::uint32_t ProcessIdOf(std::uint32_t handle) const { return handle == 0 ? 0 : handle ^ key_.load(); }

private:
    std::atomic<std::uint32_t> key_{0};
};

}  // namespace waldr
