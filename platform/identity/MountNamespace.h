// Whether the path a process's executable reads as is a path of the
// machine's own file system, and the name a process is given where it is not.
//
// /proc/PID/exe reads as the path in the process's own mount namespace. A
// process in another one (a container, a Flatpak sandbox, or any user who ran
// `unshare -Urm` and bound another file over a program's path) can make that
// text anything, so it counts only when it resolves, in the machine's mount
// namespace, to the very file the process runs.
#pragma once

#include <sys/stat.h>

#include <string>

namespace identity {

// True when `path`, resolved from the machine's root in its mount namespace,
// is the file `exe` (stat of /proc/PID/exe): same device and inode.
bool IsMachinePathOf(const std::string& path, const struct stat& exe);

// True when the process of the /proc/PID folder `procDir` is in the machine's
// mount namespace: there, a path that no longer resolves to its file is the
// one its program was started from (replaced or removed since).
bool InMachineNamespace(int procDir);

// The name of a program whose path belongs to a mount namespace of its own;
// never an absolute path, so no rule or answer for a machine path applies:
//   flatpak:APP-ID:PATH        the application id of /.flatpak-info in its root
//   container:CGROUP:PATH      in a cgroup namespace of its own too; CGROUP is
//                              its cgroup2 path, bytes other than printable
//                              ASCII and '%' ':' written as %XX
//   namespace:PATH             any other mount namespace
std::string SandboxedPath(int procDir, const std::string& path);

}  // namespace identity
