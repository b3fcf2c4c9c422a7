/*
 * Provides the kernel-style services drivers call, built on the C library, standard threads and
 * Linux eventfds: heap, semaphores, events, process handles and tracing. An event handle is the
 * number of a descriptor held in a shared registry, and operations look it up there before they
 * use the event's own lock. The identity of the current caller is kept per thread and set by
 * scoped objects that restore the earlier value.
 */
#include "platform/vxd/Vmm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

namespace vxd {
namespace {

// Drawn once per run of the process, so process handles mean nothing to another run. Static
// initialisation lets concurrent first callers see the same value.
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

// Zero means no Win32 caller. A new thread starts at 0 and needs a ScopedCaller of its own.
thread_local std::uint32_t currentPid = 0;

// An event keeps its eventfd (shared with the program) open until the last
// waiter has left, even after its handle was closed, so a descriptor number is
// never reused under a waiting thread.
struct Event {
    int fd;
    std::mutex mutex;
    std::condition_variable changed;
    // A waiter compares this with the value it started from, so it still notices a set that was
    // reset before it woke.
    std::uint64_t generation = 0;  // bumped by every set: releases all current waiters
    std::size_t waiters = 0;       // threads inside WaitWin32Event
    bool closed = false;

    explicit Event(int f) : fd(f) {}
    ~Event() { ::close(fd); }

    bool Readable() const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    }
};

std::mutex eventsMutex;
std::map<EventHandle, std::shared_ptr<Event>>& Events() {
    static std::map<EventHandle, std::shared_ptr<Event>> events;
    return events;
}

// Returns shared ownership, so the event outlives a concurrent close. The registry lock is
// released before the caller takes the event's lock.
std::shared_ptr<Event> FindEvent(EventHandle h) {
    std::lock_guard lock(eventsMutex);
    auto it = Events().find(h);
    return it == Events().end() ? nullptr : it->second;
}

bool IsEventFd(int fd) {
    char link[64] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating zero, so the text is built from the returned length.
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 && std::string(link, std::size_t(n)) == "anon_inode:[eventfd]";
}

// Takes ownership of the descriptor, whose number becomes the handle. Non-blocking mode is needed
// because ResetWin32Event reads until nothing is left and SetWin32Event must not stall on a full
// counter.
EventHandle Register(int fd) {
    if (fd == 0) {  // 0 means "no handle"; move the descriptor out of the way
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        ::close(fd);
        if (moved < 0) return 0;
        fd = moved;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::lock_guard lock(eventsMutex);
    Events()[EventHandle(fd)] = std::make_shared<Event>(fd);
    return EventHandle(fd);
}

}  // namespace

// ---- Control messages -------------------------------------------------------

std::uint32_t SendControlMessage(const DeviceDescriptor& device, std::uint32_t message, DIOCParams* params) {
    // A device without a control routine answers 0, which DeviceSocket takes as a successful open.
    return device.control ? device.control(message, params) : 0;
}

// ---- Heap -------------------------------------------------------------------

void* HeapAllocate(std::size_t size, std::uint32_t flags) {
    return (flags & HEAPZEROINIT) ? std::calloc(1, size) : std::malloc(size);
}

void HeapFree(void* block) { std::free(block); }

// ---- Semaphore --------------------------------------------------------------

struct Semaphore::State {
    std::mutex mutex;
    std::condition_variable available;
    unsigned tokens;
};

Semaphore::Semaphore(unsigned tokens) : state_(new State{{}, {}, tokens}) {}
Semaphore::~Semaphore() { delete state_; }

void Semaphore::Wait() {
    std::unique_lock lock(state_->mutex);
    // The condition is checked again after each wake-up and the token is taken under the same
    // lock, so two waiters cannot take one token.
    state_->available.wait(lock, [this] { return state_->tokens > 0; });
    --state_->tokens;
}

void Semaphore::Signal() {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->tokens;
    }
    state_->available.notify_one();
}

// ---- Events -----------------------------------------------------------------

EventHandle AdoptEventFd(int fd) {
    if (fd < 0) return 0;
    if (!IsEventFd(fd)) {
        ::close(fd);
        return 0;
    }
    return Register(fd);
}

namespace {

// Waits, under the event's lock, for a set after generation `start`.
bool WaitForSet(Event& ev, std::unique_lock<std::mutex>& lock, std::uint64_t start, std::uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // For kInfinite this deadline is computed but not consulted.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The program may set the event from its side too; that is only visible on
    // the descriptor, so the wait looks at it at least every 100 ms.
    constexpr auto kSlice = std::chrono::milliseconds(100);
    for (;;) {
        // Looking does not consume the count, so a set event releases all its waiters and stays
        // set until ResetWin32Event. It comes before the closed and deadline tests, so a set wins
        // over both.
        if (ev.generation != start || ev.Readable()) return true;
        if (ev.closed) return false;
        auto until = Clock::now() + kSlice;
        if (timeoutMs != kInfinite) {
            if (Clock::now() >= deadline) return false;
            // A 250 ms timeout looks again after about 100, 200 and 250 ms, unless a notification
            // comes sooner; a timeout of 0 looks once.
            until = std::min(until, deadline);
        }
        ev.changed.wait_until(lock, until);
    }
}

}  // namespace

EventHandle CreateEvent() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? 0 : Register(fd);
}

bool SetWin32Event(EventHandle h) {
    auto ev = FindEvent(h);
    if (!ev) return false;
    const std::uint64_t one = 1;
    // EAGAIN means the counter is at its maximum, so the event is already readable and counts as
    // set.
    const bool ok = ::write(ev->fd, &one, sizeof one) == sizeof one || errno == EAGAIN;
    {
        std::lock_guard lock(ev->mutex);
        ++ev->generation;
    }
    ev->changed.notify_all();
    return ok;
}

bool ResetWin32Event(EventHandle h) {
    auto ev = FindEvent(h);
    if (!ev) return false;
    std::uint64_t count;
    // An ordinary eventfd is emptied by one read, one in semaphore mode gives 1 per read; the loop
    // drains both and ends when a read finds nothing.
    while (::read(ev->fd, &count, sizeof count) == sizeof count) {}
    return true;
}

bool IsEventSet(EventHandle h) {
    auto ev = FindEvent(h);
    return ev && ev->Readable();
}

bool WaitWin32Event(EventHandle h, std::uint32_t timeoutMs) {
    auto ev = FindEvent(h);
    if (!ev) return false;
    std::unique_lock lock(ev->mutex);
    ++ev->waiters;
    // The generation is read under the lock, so a SetWin32Event after this point cannot be missed.
    const bool set = WaitForSet(*ev, lock, ev->generation, timeoutMs);
    --ev->waiters;
    return set;
}

std::size_t EventWaiters(EventHandle h) {
    auto ev = FindEvent(h);
    if (!ev) return 0;
    std::lock_guard lock(ev->mutex);
    return ev->waiters;
}

// Unregisters the handle first, so new lookups fail, then wakes the waiters, which return false
// unless the event was set. The descriptor closes with the last reference, after which its number
// may name another event.
void CloseVxDHandle(EventHandle h) {
    std::shared_ptr<Event> ev;
    {
        std::lock_guard lock(eventsMutex);
        auto it = Events().find(h);
        if (it == Events().end()) return;
        ev = std::move(it->second);
        Events().erase(it);
    }
    {
        std::lock_guard lock(ev->mutex);
        ev->closed = true;
    }
    ev->changed.notify_all();
}

// ---- Processes --------------------------------------------------------------

std::uint32_t ProcessHandleFromPid(std::uint32_t pid) { return pid == 0 ? 0 : pid ^ Salt(); }
// XOR with the same salt undoes itself: with salt 0xA0B0C0D0, pid 0x1234 becomes 0xA0B0D2E4 and
// turns back into 0x1234 here.
std::uint32_t PidFromProcessHandle(std::uint32_t handle) { return handle == 0 ? 0 : handle ^ Salt(); }
std::uint32_t GetCurrentProcessHandle() { return ProcessHandleFromPid(currentPid); }
bool IsWin32Caller() { return currentPid != 0; }

namespace {
// Both pointers are borrowed, not copied, so the address and the identity must outlive the scope
// object that set them.
thread_local const std::uint8_t* currentRemoteAddress = nullptr;
thread_local const identity::ProcessIdentity* currentCallerIdentity = nullptr;
}  // namespace

ScopedRemoteAddress::ScopedRemoteAddress(const std::uint8_t* address16) : previous_(currentRemoteAddress) {
    currentRemoteAddress = address16;
}
ScopedRemoteAddress::~ScopedRemoteAddress() { currentRemoteAddress = previous_; }
const std::uint8_t* CurrentRemoteAddress() { return currentRemoteAddress; }

ScopedCallerIdentity::ScopedCallerIdentity(const identity::ProcessIdentity& caller) : previous_(currentCallerIdentity) {
    currentCallerIdentity = &caller;
}
ScopedCallerIdentity::~ScopedCallerIdentity() { currentCallerIdentity = previous_; }
const identity::ProcessIdentity* CurrentCallerIdentity() { return currentCallerIdentity; }

// Scopes may nest on a thread but must end there in reverse order, or a stale pid would be
// restored.
ScopedCaller::ScopedCaller(std::uint32_t pid) : previous_(currentPid) { currentPid = pid; }
ScopedCaller::~ScopedCaller() { currentPid = previous_; }

// ---- Trace ------------------------------------------------------------------

void Trace(const char* file, int line, const char* format, ...) {
    const char* base = std::strrchr(file, '/');
    // One write per trace so lines of concurrent threads do not interleave.
    char text[1024];
    int n = std::snprintf(text, sizeof text, "In %s:%d. ", base ? base + 1 : file, line);
    va_list args;
    va_start(args, format);
    // Appends after the prefix and cuts the whole text to 1023 characters. No newline is added, so
    // the format must bring its own.
    if (n >= 0 && std::size_t(n) < sizeof text) std::vsnprintf(text + n, sizeof text - std::size_t(n), format, args);
    va_end(args);
    std::fputs(text, stderr);
    std::fflush(stderr);
}

}  // namespace vxd
