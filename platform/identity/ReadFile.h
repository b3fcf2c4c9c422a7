// Bounded reads of small files: a process's /proc files, and files found in
// a process's own file system, whose size is the process's choice.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/identity/Fd.h"

namespace identity {

// At most `most` bytes from the open file `fd`; nullopt on a read error.
inline std::optional<std::string> ReadAtMost(int fd, std::size_t most) {
    std::string text;
    char buf[4096];
    while (text.size() < most) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, most - text.size()));
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// A /proc file of the process whose folder is `dir`, whole (the kernel's
// text; 64 KiB is far beyond any of them); nullopt once the process is gone.
inline std::optional<std::string> ReadFile(int dir, const char* name) {
    Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    return ReadAtMost(fd.get(), 64 * 1024);
}

}  // namespace identity
