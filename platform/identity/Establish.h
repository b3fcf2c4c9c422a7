// Reads the identity of a running process from /proc, as root: the daemon
// reads every process's, whatever its user and even when it made itself
// non-dumpable.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/identity/ProcessIdentity.h"

namespace identity {

// nullopt when the process is gone (or is a zombie or a kernel thread: there
// is no executable to name). A program whose file was replaced or removed
// while it runs keeps the path it was started from; its device and inode tell
// the old file from the new one. A process of another mount namespace whose
// path does not name its file in the machine's is named by its sandbox
// (MountNamespace.h).
std::optional<ProcessIdentity> Establish(std::uint32_t pid);

}  // namespace identity
