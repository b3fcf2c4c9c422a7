/*
 * Turns Win32-style device and event calls into traffic on a Unix stream socket and operations on
 * eventfds. CreateFileA connects, checks who serves the socket and waits for a greeting before it
 * publishes a handle; DeviceIoControl then sends one frame and reads one reply on that connection.
 * Open handles live in one registry of shared objects, and a call keeps its own reference while it
 * works, so a CloseHandle on another thread cannot close the descriptor under it. Failures leave
 * their code in a per-thread variable.
 */
#include "platform/win32/Win32Device.h"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/DeviceFrame.h"

namespace win32 {

// The object's address serves as the HANDLE value. The descriptor closes with the last reference,
// which may be later than CloseHandle. `fd` must stay declared before `replies`, whose initialiser
// reads it.
struct HandleObject {
    enum class Kind { Device, Event } kind;
    int fd;
    bool manualReset = true;
    std::mutex io;  // one control call at a time per device handle
    devlink::FrameReader replies{fd};

    HandleObject(Kind k, int f) : kind(k), fd(f) {}
    ~HandleObject() { ::close(fd); }
};

namespace {

thread_local DWORD lastError = 0;

// Guards the map alone; socket and event operations run after it is released, so a slow call does
// not hold up other handles.
std::mutex registryMutex;
// Never destroyed: a thread may still use a handle while the process exits
// (exit() runs the static destructors while other threads go on).
std::map<HANDLE, std::shared_ptr<HandleObject>>& Registry() {
    static auto* handles = new std::map<HANDLE, std::shared_ptr<HandleObject>>;
    return *handles;
}

HANDLE Publish(std::shared_ptr<HandleObject> object) {
    // Taken before the move below, which leaves `object` null.
    HANDLE h = object.get();
    std::lock_guard lock(registryMutex);
    Registry()[h] = std::move(object);
    return h;
}

// Compares the handle as a map key and never dereferences it, so a closed or invalid handle simply
// gives null, as does one of the other kind.
std::shared_ptr<HandleObject> Find(HANDLE h, HandleObject::Kind kind) {
    std::lock_guard lock(registryMutex);
    auto it = Registry().find(h);
    if (it == Registry().end() || it->second->kind != kind) return nullptr;
    return it->second;
}

std::shared_ptr<HandleObject> FindEventByFd(DWORD fd) {
    std::lock_guard lock(registryMutex);
    for (const auto& [h, object] : Registry())
        if (object->kind == HandleObject::Kind::Event && DWORD(object->fd) == fd) return object;
    return nullptr;
}

BOOL Fail(DWORD error) {
    lastError = error;
    return FALSE;
}

bool IsDeviceName(const char* name) {
    return name && (::strcasecmp(name, "\\\\.\\WALDR") == 0 || ::strcasecmp(name, "\\\\.\\WALDR.VXD") == 0);
}

bool ReadReply(HandleObject& device, devlink::Reply& reply) {
    std::vector<std::uint8_t> body;
    return device.replies.Next(body, devlink::kMaxReplyBody) == devlink::FrameReader::Result::Ok &&
           devlink::ParseReplyBody(body.data(), body.size(), reply);
}

// Zero seconds removes the limit.
void SetReceiveTimeout(int sock, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Copies back only the bytes the driver changed, so that one memory area
// passed as both buffers keeps the change made through either of them.
void CopyBackChanges(void* buffer, const std::uint8_t* sent, const std::vector<std::uint8_t>& returned) {
    auto* b = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < returned.size(); ++i)
        if (returned[i] != sent[i]) b[i] = returned[i];
}

// Whoever serves the socket sees every rule loaded and every answer given:
// only root (or this very user, whom it cannot deceive) may be the daemon.
bool ServedByRoot(int sock) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return cred.uid == 0 || cred.uid == ::geteuid();
}

bool IsSetEventCode(DWORD code) { return code == 0x7106C808 || code == 0x7106C80C; }

}  // namespace

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { lastError = error; }

HANDLE CreateFileA(LPCSTR fileName, DWORD, DWORD, LPVOID, DWORD, DWORD, HANDLE) {
    if (!IsDeviceName(fileName)) {
        lastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    const std::string path = devlink::DevicePath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating null must fit too: with the 108-byte field of Linux, the longest path
    // accepted is 107 bytes.
    if (path.size() >= sizeof addr.sun_path) {
        lastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        lastError = ERROR_GEN_FAILURE;
        return INVALID_HANDLE_VALUE;
    }
    // The object owns the socket from here on, so each early return below closes it.
    auto device = std::make_shared<HandleObject>(HandleObject::Kind::Device, sock);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        lastError = errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    if (!ServedByRoot(sock)) {
        lastError = ERROR_DEVICE_NOT_ROOT;
        return INVALID_HANDLE_VALUE;
    }
    // The daemon answers the open first; a daemon that never does must not hang the program.
    SetReceiveTimeout(sock, 10);
    devlink::Reply greeting;
    if (!ReadReply(*device, greeting)) {
        lastError = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    if (greeting.status != 0) {
        lastError = greeting.status == devlink::kStatusAccessDenied ? ERROR_ACCESS_DENIED : greeting.status;
        return INVALID_HANDLE_VALUE;
    }
    // Later control calls may wait for their reply without limit.
    SetReceiveTimeout(sock, 0);
    return Publish(std::move(device));
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer, DWORD outSize,
                     LPDWORD bytesReturned, LPVOID) {
    auto object = Find(device, HandleObject::Kind::Device);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if ((inSize && !inBuffer) || (outSize && !outBuffer) || inSize > devlink::kMaxBuffer ||
        outSize > devlink::kMaxBuffer)
        return Fail(ERROR_INVALID_PARAMETER);

    // This reference keeps the event's descriptor open until the frame has been sent, even if its
    // handle is closed meanwhile. A number that matches no open event sends the call without a
    // descriptor.
    std::shared_ptr<HandleObject> event;
    if (IsSetEventCode(code) && inSize >= 4) {
        event = FindEventByFd(devlink::ReadLe32(static_cast<const std::uint8_t*>(inBuffer)));
    }
    const auto frame = devlink::EncodeRequest(code, inBuffer, inSize, outBuffer, outSize);
    // The frame holds four bytes, the request header, the input bytes and then the output bytes.
    // Comparing the reply with this copy, not with the caller's memory, matters because the first
    // copy-back may already have altered the second buffer.
    const std::uint8_t* sentIn = frame.data() + 4 + devlink::kRequestHeader;
    const std::uint8_t* sentOut = sentIn + inSize;

    // Held from sending through reading, so that a reply is matched with its own request.
    std::lock_guard lock(object->io);
    devlink::Reply reply;
    if (!devlink::SendAll(object->fd, frame.data(), frame.size(), event ? event->fd : -1) || !ReadReply(*object, reply))
        return Fail(ERROR_GEN_FAILURE);
    // Buffers are copied back even when the driver reports an error. If the sizes differ, nothing
    // is copied: a reported success becomes a general failure, while a driver error keeps its own
    // status.
    if (reply.in.size() == inSize && reply.out.size() == outSize) {
        if (inSize) CopyBackChanges(inBuffer, sentIn, reply.in);
        if (outSize) CopyBackChanges(outBuffer, sentOut, reply.out);
    } else if (reply.status == 0) {
        return Fail(ERROR_GEN_FAILURE);
    }
    if (bytesReturned) *bytesReturned = reply.bytesReturned;
    return reply.status == 0 ? TRUE : Fail(reply.status);
}

BOOL CloseHandle(HANDLE object) {
    // Outlives the lock's scope, so a last reference is dropped, and its descriptor closed, after
    // the registry is unlocked.
    std::shared_ptr<HandleObject> closing;
    {
        std::lock_guard lock(registryMutex);
        auto it = Registry().find(object);
        if (it == Registry().end()) return Fail(ERROR_INVALID_HANDLE);
        closing = std::move(it->second);
        Registry().erase(it);
    }
    // A call still running on another thread ends now instead of holding the connection.
    if (closing->kind == HandleObject::Kind::Device) ::shutdown(closing->fd, SHUT_RDWR);
    return TRUE;
}

HANDLE CreateEventA(LPVOID, BOOL manualReset, BOOL initialState, LPCSTR) {
    // Non-blocking, so that draining an empty counter or losing a race for it returns at once
    // instead of stalling the thread.
    const int fd = ::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        lastError = ERROR_GEN_FAILURE;
        return nullptr;
    }
    auto event = std::make_shared<HandleObject>(HandleObject::Kind::Event, fd);
    event->manualReset = manualReset != FALSE;
    return Publish(std::move(event));
}

BOOL SetEvent(HANDLE h) {
    auto event = Find(h, HandleObject::Kind::Event);
    if (!event) return Fail(ERROR_INVALID_HANDLE);
    const std::uint64_t one = 1;
    // EAGAIN means the counter is already at its maximum, so the event is set anyway.
    return ::write(event->fd, &one, sizeof one) == sizeof one || errno == EAGAIN ? TRUE : Fail(ERROR_GEN_FAILURE);
}

BOOL PulseEvent(HANDLE h) { return SetEvent(h); }

BOOL ResetEvent(HANDLE h) {
    auto event = Find(h, HandleObject::Kind::Event);
    if (!event) return Fail(ERROR_INVALID_HANDLE);
    std::uint64_t count;
    // One read takes the whole count, so three earlier sets vanish together; the loop also drains
    // sets that arrive meanwhile and ends when the counter is empty.
    while (::read(event->fd, &count, sizeof count) == sizeof count) {}
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
    auto event = Find(h, HandleObject::Kind::Event);
    if (!event) {
        lastError = ERROR_INVALID_HANDLE;
        return WAIT_FAILED;
    }
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that interrupted polls and lost races do not lengthen the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int timeout = -1;
        if (milliseconds != INFINITE) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // With no time left the event is still polled once, so a wait of 0 milliseconds tests
            // its state.
            timeout = left > 0 ? int(left) : 0;
        }
        pollfd p{event->fd, POLLIN, 0};
        const int n = ::poll(&p, 1, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            lastError = ERROR_GEN_FAILURE;
            return WAIT_FAILED;
        }
        if (n == 0) return WAIT_TIMEOUT;
        // The count stays untouched, so other waiters pass as well until ResetEvent.
        if (event->manualReset) return WAIT_OBJECT_0;
        // If the read fails because another waiter took the count first, the loop waits again for
        // the time that remains.
        std::uint64_t count;
        // An auto-reset event is consumed by the one waiter that gets it.
        if (::read(event->fd, &count, sizeof count) == sizeof count) return WAIT_OBJECT_0;
    }
}

// The result is the descriptor number, which DeviceIoControl maps back to the event through
// FindEventByFd; it is meaningful only while the handle is open.
DWORD OpenVxDHandle(HANDLE h) {
    auto event = Find(h, HandleObject::Kind::Event);
    return event ? DWORD(event->fd) : 0;
}

}  // namespace win32
