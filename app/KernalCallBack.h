// The program's end of the daemon's application requests: a worker thread
// fetches each request, has it decided on the spot where the rules settle it,
// and hands the rest to the user-interface thread, where they wait in a queue
// for the user's answer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "driver/shared/AppTable.h"
#include "driver/shared/ControlCodes.h"
#include "driver/shared/DriverRecords.h"
#include "platform/identity/ProcessIdentity.h"
#include "platform/win32/Win32Device.h"

namespace pavise {

// A request as the channel carries it: the daemon's record and, read right
// after it, the program it is about and the whole remote address. The
// decision and the alert see it wherever they are handed the record.
struct TAppQuestion : waldr::AppRequest {
    TAppQuestion();
    explicit TAppQuestion(const waldr::AppRequest& request);
    TAppQuestion(const TAppQuestion& other);
    TAppQuestion& operator=(const TAppQuestion& other) = default;
    ~TAppQuestion();

    // The question `request` belongs to; nullptr for a bare record, which has
    // no program and so is never allowed.
    static const TAppQuestion* Of(const waldr::AppRequest& request);

    // nullopt when the daemon could not say (the request is then refused).
    std::optional<identity::ProcessIdentity> Identity;
    // Network order, an IPv4 peer as ::ffff:a.b.c.d; nullopt when unread.
    std::optional<std::array<std::uint8_t, waldr::kRequestAddressSize>> Address;
    // The host name a local program looked up for Address, read only for a
    // question the user is asked; empty when the daemon knows none.
    std::string HostName;
};

// Returns 0 when the request's verdict is final, 1 when the user must be asked.
using TAppRequestEvent = std::function<int(TAppQuestion&)>;
// Runs a call on the user-interface thread and waits for it to return. Without
// one, the call runs on the worker itself. The user-interface thread may be
// waiting for the worker to end (switching the channel off): a hook must then
// return without running the call rather than wait for that thread.
using TSynchronize = std::function<void(const std::function<void()>&)>;

class TThreadWait {
public:
    TThreadWait();  // suspended: nothing runs before Resume
    ~TThreadWait();
    TThreadWait(const TThreadWait&) = delete;
    TThreadWait& operator=(const TThreadWait&) = delete;

    void Resume();
    void Terminate() { terminated_ = true; }
    bool Terminated() const { return terminated_; }
    // Ends the thread (it is told to terminate) and waits for it.
    void WaitFor();

    void SetDeviceHandle(win32::HANDLE handle) { device_ = handle; }
    win32::HANDLE DeviceHandle() const { return device_; }

    win32::HANDLE RequestEvent = nullptr;
    TAppRequestEvent RequestStep;
    TAppRequestEvent AskStep;
    TSynchronize Synchronize;
    TAppQuestion Request;

private:
    void Execute();
    void WaitForRequest();
    bool FetchRequest();
    void ReadHostName();

    std::atomic<win32::HANDLE> device_{nullptr};
    std::atomic<bool> terminated_{false};
    std::thread thread_;
};

class TKernalCallBack {
public:
    // `queueLock` guards the pending queue; it must outlive this object.
    explicit TKernalCallBack(std::mutex& queueLock);
    ~TKernalCallBack();
    TKernalCallBack(const TKernalCallBack&) = delete;
    TKernalCallBack& operator=(const TKernalCallBack&) = delete;

    // Set while active (the device was reopened), the events and the client
    // process are registered again on the new connection.
    void SetDeviceHandle(win32::HANDLE handle);
    bool Active() const { return active_; }
    void SetActive(bool value);

    // The oldest queued request, left in place; nullptr when none waits.
    TAppQuestion* PeekPending();
    // Answers the oldest queued request with the verdict it holds.
    void AnswerHead();
    void FlushPending();
    std::size_t PendingCount();
    // Hands the daemon the application table it decides questions by, in
    // force when this returns; false when it could not be carried (too large)
    // or the daemon refused it (the old one then stays).
    bool LoadAppTable(const waldr::AppTable& table);

    TAppRequestEvent OnAppRequest;
    TAppRequestEvent OnAskUser;
    // After a request OnAppRequest settled has been answered, on the worker
    // thread: whatever is only recorded about it waits until the program that
    // asked is on its way again.
    std::function<void(const TAppQuestion&)> OnRuleAnswered;
    // Set before Active; handed to the worker thread.
    TSynchronize Synchronize;

    // 1 = Windows 95/98/Me, 2 = NT family, 0 = unknown.
    std::uint32_t Platform() const { return platform_; }
    win32::HANDLE RequestEvent() const { return requestEvent_; }
    win32::HANDLE AnswerEvent() const { return answerEvent_; }

private:
    int RequestStep(TAppQuestion& request);
    int AskStep(TAppQuestion& request);
    void RegisterEvents();
    void SendClientProcess();
    void EnqueuePending(TAppQuestion& request);
    std::unique_ptr<TAppQuestion> PopPending();
    void AnswerRequest(waldr::AppRequest& request);
    bool HasDeviceHandle() const;

    TThreadWait thread_;
    bool active_ = false;
    std::uint32_t platform_;
    // Read by the worker when it answers, replaced by a reopen.
    std::atomic<win32::HANDLE> device_{nullptr};
    win32::HANDLE requestEvent_ = nullptr;
    win32::HANDLE answerEvent_ = nullptr;
    std::mutex& queueLock_;
    std::deque<std::unique_ptr<TAppQuestion>> queue_;
};

// Sends one answer to the daemon: the record itself travels with the call.
// CTL_ANSWER_BY_RULES says the rules gave it without a person (a question the
// daemon's table left to the program, whose rules changed meanwhile).
void AnswerRequest(win32::HANDLE device, waldr::AppRequest& request, std::uint32_t code = waldr::CTL_ANSWER_REQUEST);

}  // namespace pavise
