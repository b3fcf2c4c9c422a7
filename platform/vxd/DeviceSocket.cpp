/*
 * Serves a device over a Unix stream socket, turning peer connections into device handles and
 * their frames into control calls. Start checks the folder, binds the socket and launches the
 * accept thread, which vets a peer by its kernel-reported credentials and the handle limits before
 * giving it a thread running ServeDeviceConnection. The connection list is shared by the accept
 * thread, the connection threads and Stop under connectionsMutex_. A connection thread only marks
 * itself finished; a later accept or Stop joins it.
 */
#include "platform/vxd/DeviceSocket.h"

#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/DeviceFrame.h"

namespace vxd {
namespace {

constexpr std::uint32_t CTL_OPEN = 0;
constexpr std::uint32_t CTL_CLOSE = 0xFFFFFFFF;

std::atomic<std::uint32_t> g_nextHandle{0};

// Atomic because connection threads draw numbers concurrently. The first handle is 1, and after
// 0xFFFFFFFF the counter wraps to 0, which the loop skips, so the next handle is 1 again.
std::uint32_t NewHandle() {
    std::uint32_t h;
    do h = ++g_nextHandle;
    while (h == 0);
    return h;
}

// The handle a connection is to the driver: its number and whether root holds it.
struct Handle {
    std::uint32_t id;
    bool root;
};

// The parameter block lives on this stack and points into the caller's vectors, so it holds only
// for the duration of the call. The open and the close pass empty vectors, giving sizes of 0.
std::uint32_t Dispatch(const DeviceDescriptor& device, Handle handle, std::uint32_t code, std::vector<std::uint8_t>& in,
                       std::vector<std::uint8_t>& out, std::uint32_t& bytesReturned) {
    DIOCParams p;
    p.hDevice = handle.id;
    p.fromRoot = handle.root;
    p.dwIoControlCode = code;
    p.lpvInBuffer = in.data();
    p.cbInBuffer = std::uint32_t(in.size());
    p.lpvOutBuffer = out.data();
    p.cbOutBuffer = std::uint32_t(out.size());
    p.lpcbBytesReturned = &bytesReturned;
    return SendControlMessage(device, W32_DEVICEIOCONTROL, &p);
}

bool SendReply(int sock, const devlink::Reply& reply) {
    const auto frame = devlink::EncodeReply(reply);
    return devlink::SendAll(sock, frame.data(), frame.size());
}

bool SendStatus(int sock, std::uint32_t status) {
    devlink::Reply reply;
    reply.status = status;
    return SendReply(sock, reply);
}

void CloseAll(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
}

// Puts the ring-0 handle of the event that came with the call into the first
// 4 input bytes; the caller's own value goes back in the reply.
EventHandle BindEvent(std::vector<std::uint8_t>& in, std::vector<int>& fds) {
    EventHandle handle = 0;
    if (!fds.empty()) {
        handle = AdoptEventFd(fds.front());
        // AdoptEventFd has taken the descriptor over, even when it yields 0, so it must leave the
        // list or CloseAll would close it a second time.
        fds.erase(fds.begin());
    }
    // Needs at least 4 input bytes, which ServeFrame checks first. Without a descriptor this
    // writes 0, so a number chosen by the peer never reaches the driver as an event handle.
    devlink::WriteLe32(in.data(), handle);
    return handle;
}

// Answers one frame. False when the connection must end.
bool ServeFrame(const DeviceDescriptor& device, Handle handle, const std::set<std::uint32_t>& eventCodes, int sock,
                devlink::FrameReader& reader) {
    std::vector<int> fds;
    std::vector<std::uint8_t> body;
    const devlink::FrameReader::Result read = reader.Next(body, devlink::kMaxRequestBody, &fds);
    if (read != devlink::FrameReader::Result::Ok) {
        // Descriptors may have arrived before the read failed, and they belong to this process
        // now, so they are closed on the error paths too.
        CloseAll(fds);
        if (read == devlink::FrameReader::Result::TooLarge) SendStatus(sock, devlink::kStatusFrameTooLarge);
        return false;
    }
    devlink::Request request;
    if (!devlink::ParseRequestBody(body.data(), body.size(), request)) {
        CloseAll(fds);
        // An unparsable body was still read as a whole frame, so the connection goes on with the
        // next one as long as the status can be sent.
        return SendStatus(sock, devlink::kStatusMalformedFrame);
    }
    body = {};

    std::uint8_t callerValue[4] = {};
    // Inputs shorter than 4 bytes have no room for a handle; such a call goes to the driver
    // unchanged and its descriptors are closed below.
    const bool eventCall = eventCodes.count(request.code) && request.in.size() >= 4;
    if (eventCall) {
        std::memcpy(callerValue, request.in.data(), 4);
        BindEvent(request.in, fds);
    }
    // Closes whatever BindEvent did not adopt, including all descriptors of a call that names no
    // event.
    CloseAll(fds);

    devlink::Reply reply;
    reply.status = Dispatch(device, handle, request.code, request.in, request.out, reply.bytesReturned);
    // The input buffer travels back with the reply, so the caller's 4 bytes replace the ring-0
    // handle again. With a 12-byte input, bytes 0 to 3 come back as sent and bytes 4 to 11 as the
    // driver left them.
    if (eventCall) std::memcpy(request.in.data(), callerValue, 4);
    reply.in = std::move(request.in);
    reply.out = std::move(request.out);
    return SendReply(sock, reply);
}

}  // namespace

bool TrustedFolder(const std::filesystem::path& path, std::string& error) {
    std::error_code ec;
    // Symbolic links are resolved first, so the walk inspects the real parents and not those of
    // the spelled path.
    const auto folder = std::filesystem::canonical(std::filesystem::absolute(path, ec), ec);
    if (ec) {
        error = "cannot resolve " + path.string() + ": " + ec.message();
        return false;
    }
    const uid_t self = ::geteuid();
    for (auto dir = folder;; dir = dir.parent_path()) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) {
            error = "cannot inspect " + dir.string() + ": " + std::strerror(errno);
            return false;
        }
        const bool ownerTrusted = st.st_uid == 0 || st.st_uid == self;
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        const bool sticky = (st.st_mode & S_ISVTX) != 0;
        // The sticky bit excuses only folders above the target. With a root-owned /tmp of mode
        // 1777, /tmp/dev passes at /tmp if dev itself is writable by its owner alone, while /tmp
        // as the target is refused.
        if (!ownerTrusted || (othersWrite && (dir == folder || !sticky))) {
            error = "refusing the folder " + folder.string() + ": " + dir.string() +
                    (ownerTrusted ? " is writable by others" : " is owned by uid " + std::to_string(st.st_uid)) +
                    " (it must belong to root, or to the user waldr runs as, and be writable by that user only)";
            return false;
        }
        // The root folder is inspected as well before the walk succeeds; it is its own parent, so
        // without this test the loop would not end.
        if (dir == dir.root_path()) return true;
    }
}

void ServeDeviceConnection(const DeviceDescriptor& device, const std::set<std::uint32_t>& eventCodes, int sock,
                           std::uint32_t peerPid, bool peerIsRoot) {
    // Stays in force until the function returns, so the open, the frames and the close all run in
    // the name of the peer.
    ScopedCaller caller(peerPid);
    const Handle handle{NewHandle(), peerIsRoot};
    std::vector<std::uint8_t> none;
    std::uint32_t bytesReturned = 0;
    try {
        const std::uint32_t openStatus = Dispatch(device, handle, CTL_OPEN, none, none, bytesReturned);
        // The peer gets the open status as its first reply. Frames are read only when that status
        // is 0 and could be sent.
        if (SendStatus(sock, openStatus) && openStatus == 0) {
            devlink::FrameReader reader(sock);
            while (ServeFrame(device, handle, eventCodes, sock, reader)) {}
        }
    } catch (const std::exception& e) {
        // The connection ends; its close below still ends whatever the handle held.
        std::fprintf(stderr, "waldr: device connection of pid %u ended: %s\n", peerPid, e.what());
    } catch (...) {
        std::fprintf(stderr, "waldr: device connection of pid %u ended by an unknown error\n", peerPid);
    }
    // Sits after the handlers so that it runs on each way out of the block above, also when the
    // open returned a failure status.
    Dispatch(device, handle, CTL_CLOSE, none, none, bytesReturned);
}

DeviceSocket::DeviceSocket(const DeviceDescriptor& device, DeviceSocketOptions options)
    : device_(device), options_(std::move(options)) {}

DeviceSocket::~DeviceSocket() { Stop(); }

bool DeviceSocket::Start(std::string& error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The strict bound leaves room for the terminating zero copied below; with the 108-byte
    // sun_path of Linux the longest path is 107 bytes.
    if (options_.path.empty() || options_.path.size() >= sizeof addr.sun_path) {
        error = "device path is empty or too long: " + options_.path;
        return false;
    }
    std::memcpy(addr.sun_path, options_.path.c_str(), options_.path.size() + 1);
    if (!TrustedFolder(std::filesystem::path(options_.path).parent_path(), error)) return false;

    // Looked up once, before the accept thread starts, so that thread reads both fields without a
    // lock. A later change of the group's number needs a restart.
    if (group* g = ::getgrnam(options_.group.c_str())) {
        haveGroup_ = true;
        groupId_ = g->gr_gid;
    } else {
        std::fprintf(stderr, "waldr: group '%s' does not exist; only root may open the device\n",
                     options_.group.c_str());
    }

    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // A socket file left by a daemon that died is replaced; a live daemon's is not.
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the path counts as a non-socket and is
    // left alone.
    if (::lstat(options_.path.c_str(), &st) == 0) {
        // A connect that succeeds proves that somebody is listening; a socket file that nobody
        // serves refuses it and may be replaced.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live =
            S_ISSOCK(st.st_mode) && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(probe);
        if (live || !S_ISSOCK(st.st_mode)) {
            error = live ? "another daemon serves " + options_.path : options_.path + " exists and is not a socket";
            ::close(listenFd_);
            listenFd_ = -1;
            return false;
        }
        ::unlink(options_.path.c_str());
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
        error = "cannot listen on " + options_.path + ": " + std::strerror(errno);
        ::close(listenFd_);
        // The value -1 also marks the socket as not started, so a later Stop returns at once.
        listenFd_ = -1;
        return false;
    }
    // Everyone may connect; the peer check on every connection decides (and logs refusals).
    ::chmod(options_.path.c_str(), 0666);
    // Both the accept loop and BackOff poll this descriptor, so one write ends either wait. It
    // must exist before the thread starts.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void DeviceSocket::Stop() {
    // Makes a second call, or the destructor after a failed Start, do nothing.
    if (listenFd_ < 0) return;
    const std::uint64_t one = 1;
    if (::write(stopFd_, &one, sizeof one) != sizeof one) std::perror("waldr: stop");
    // Joined before the list is taken, so no connection can be added after the swap. The
    // descriptors it polls are closed only afterwards.
    acceptThread_.join();
    ::close(listenFd_);
    ::close(stopFd_);
    listenFd_ = stopFd_ = -1;
    ::unlink(options_.path.c_str());

    std::list<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(connectionsMutex_);
        connections.swap(connections_);
        // The shutdown wakes threads blocked on their sockets. It needs the lock because a thread
        // closes its socket and sets sock to -1 under the same lock; otherwise the number might
        // already belong to another file.
        for (auto& c : connections)
            if (c->sock >= 0) ::shutdown(c->sock, SHUT_RDWR);
    }
    // Joined without the lock, which each ending thread still has to take; holding it here would
    // deadlock. The local list keeps the Connection objects alive until then.
    for (auto& c : connections) c->thread.join();
}

// Root passes at once, others need the group as their primary or a supplementary one. If the group
// does not exist, or the group list cannot be read, only root or a matching primary group gets in.
bool DeviceSocket::Admit(int sock, std::uint32_t& pid, std::uint32_t& uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    pid = std::uint32_t(cred.pid);
    uid = std::uint32_t(cred.uid);
    if (cred.uid == 0) return true;
    if (haveGroup_) {
        if (cred.gid == groupId_) return true;
        std::vector<gid_t> groups(64);
        socklen_t groupsLen = socklen_t(groups.size() * sizeof(gid_t));
        // Tries 64 groups first. For a peer with 100 the kernel reports 400 bytes, the vector
        // grows to 100 entries and the second call fetches them.
        int rc = ::getsockopt(sock, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groupsLen);
        if (rc != 0 && errno == ERANGE) {  // groupsLen now holds the size needed
            groups.resize(groupsLen / sizeof(gid_t));
            rc = ::getsockopt(sock, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groupsLen);
        }
        if (rc == 0) {
            for (std::size_t i = 0; i < groupsLen / sizeof(gid_t); ++i)
                if (groups[i] == groupId_) return true;
        }
    }
    std::fprintf(stderr, "waldr: refused device open by uid %u gid %u pid %d: not root and not in group '%s'\n",
                 unsigned(cred.uid), unsigned(cred.gid), int(cred.pid), options_.group.c_str());
    return false;
}

// One user's handles must not lock the others out, and root always finds
// room: the last handles are kept for it.
const char* DeviceSocket::Full(std::uint32_t uid) const {
    if (connections_.size() >= options_.maxConnections) return "every handle is in use";
    if (uid == 0) return nullptr;
    // With the defaults of 64 and 4, users other than root are refused from 60 connections on and
    // root from 64. Adding instead of subtracting avoids wrapping when maxConnections is below 4.
    if (connections_.size() + kKeptForRoot >= options_.maxConnections) return "the last handles are kept for root";
    const auto held =
        std::count_if(connections_.begin(), connections_.end(), [&](const auto& c) { return c->uid == uid; });
    return std::size_t(held) >= options_.maxPerUser ? "this user holds as many handles as one user may" : nullptr;
}

void DeviceSocket::ReapFinished() {
    std::lock_guard lock(connectionsMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        // A finished thread has already released the lock or is about to return, so this join is
        // short and cannot deadlock.
        if ((*it)->finished) {
            (*it)->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

// Without a descriptor to take the connection on, the listener stays
// readable: the loop waits a while (or for the stop) instead of spinning.
bool DeviceSocket::BackOff(const char* why) {
    if (!backingOff_) std::fprintf(stderr, "waldr: device connections wait: %s\n", why);
    backingOff_ = true;
    pollfd stop{stopFd_, POLLIN, 0};
    // A result of 0 means the time ran out without a stop, and the loop may try again.
    return ::poll(&stop, 1, int(kBackOff.count())) == 0;
}

void DeviceSocket::AcceptLoop() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        // An interrupted poll leaves both revents at their initial 0, so the pass falls through to
        // the continue below.
        if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        const int sock = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) {
            const int err = errno;
            if ((err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) && !BackOff(std::strerror(err)))
                break;
            continue;
        }
        backingOff_ = false;
        try {
            Accept(sock);
        } catch (const std::exception& e) {
            // Most likely no thread could be started; the connection goes, the loop stays.
            ::close(sock);
            if (!BackOff(e.what())) break;
        }
    }
}

void DeviceSocket::Accept(int sock) {
    // Finished connections still count in Full, so they are removed before the limits are checked.
    ReapFinished();
    std::uint32_t pid = 0, uid = 0;
    if (!Admit(sock, pid, uid)) {
        SendStatus(sock, devlink::kStatusAccessDenied);
        ::close(sock);
        return;
    }
    // Held until the thread is stored, so a connection that ends at once cannot be marked finished
    // before c->thread is set.
    std::lock_guard lock(connectionsMutex_);
    if (const char* full = Full(uid)) {
        std::fprintf(stderr, "waldr: refused device open by uid %u pid %u: %s\n", uid, pid, full);
        SendStatus(sock, devlink::kStatusAccessDenied);
        ::close(sock);
        return;
    }
    auto c = std::make_shared<Connection>();
    c->sock = sock;
    c->uid = uid;
    connections_.push_back(c);
    try {
        c->thread = std::thread([this, raw = c.get(), pid, uid] {
            ServeDeviceConnection(device_, options_.eventCodes, raw->sock, pid, uid == 0);
            // The close, the -1 and the finished mark form one step for Stop and ReapFinished.
            std::lock_guard done(connectionsMutex_);
            ::close(raw->sock);
            raw->sock = -1;
            raw->finished = true;
        });
    } catch (...) {
        // The lock is still held, so the last entry is the one just added. The socket stays open
        // here; AcceptLoop closes it when the exception arrives.
        connections_.pop_back();
        throw;
    }
}

}  // namespace vxd
