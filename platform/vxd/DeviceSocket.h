// The device as a Unix stream socket: each admitted connection is one handle
// of the device, its frames become device-control calls (message 0x23) made in
// the name of the peer process. Frame layout: platform/DeviceFrame.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/vxd/Vmm.h"

namespace vxd {

struct DeviceSocketOptions {
    std::string path;
    // Peers other than root must be members of this group (primary or supplementary).
    std::string group;
    // Codes whose first 4 input bytes name an event: the eventfd sent along
    // becomes a ring-0 event handle (0 when none or not an eventfd came).
    std::set<std::uint32_t> eventCodes;
    unsigned maxConnections = 64;
    // Handles one user other than root may hold at once.
    unsigned maxPerUser = 16;
};

// Whoever may write a folder, or any folder above it, may put a file or
// socket of their own in place of ours: true when only this user and root may
// write `folder` itself, and a folder above it only when its sticky bit keeps
// others from renaming ours. False with `error` saying which folder fails.
bool TrustedFolder(const std::filesystem::path& folder, std::string& error);

// Serves one admitted connection until the peer closes it or it breaks: sends
// the open (code 0), then answers frames, then sends the close (code -1); an
// exception ends the connection as a break does. The caller closes `sock`.
void ServeDeviceConnection(const DeviceDescriptor& device, const std::set<std::uint32_t>& eventCodes, int sock,
                           std::uint32_t peerPid, bool peerIsRoot);

class DeviceSocket {
public:
    DeviceSocket(const DeviceDescriptor& device, DeviceSocketOptions options);
    ~DeviceSocket();
    DeviceSocket(const DeviceSocket&) = delete;
    DeviceSocket& operator=(const DeviceSocket&) = delete;

    // Creates the socket (replacing a stale one, refusing to replace a live
    // one) and starts accepting. False with `error` set on failure.
    bool Start(std::string& error);
    // Stops accepting, ends every connection (each sees its close) and removes the socket file.
    void Stop();

private:
    static constexpr std::size_t kKeptForRoot = 4;
    static constexpr std::chrono::milliseconds kBackOff{100};

    struct Connection {
        int sock;
        std::uint32_t uid = 0;
        std::thread thread;
        bool finished = false;
    };

    void AcceptLoop();
    // Admits `sock` and starts its connection thread, or refuses it.
    void Accept(int sock);
    // Says why once per stretch and waits; false when the stop came meanwhile.
    bool BackOff(const char* why);
    bool Admit(int sock, std::uint32_t& pid, std::uint32_t& uid);
    // Why a new handle of `uid` does not fit, or null; under connectionsMutex_.
    const char* Full(std::uint32_t uid) const;
    void ReapFinished();

    const DeviceDescriptor& device_;
    DeviceSocketOptions options_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    bool haveGroup_ = false;
    unsigned groupId_ = 0;
    std::thread acceptThread_;
    bool backingOff_ = false;  // accept thread only
    std::mutex connectionsMutex_;
    std::list<std::shared_ptr<Connection>> connections_;
};

}  // namespace vxd
