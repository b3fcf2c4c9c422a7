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

// The answer a question gets, from the rules or from the user.
enum class TAnswer { Allow, Deny };

// The user's answer in the alert, and whether it becomes the program's rule.
struct TUserAnswer {
    TAnswer Answer = TAnswer::Deny;
    bool Remember = false;
};

// A request as the channel carries it: the daemon's record and, read right
// after it, the program it is about and the whole remote address. Owned by
// the worker that read it until it is queued for the user; the decision and
// the alert are handed the whole question.
struct TAppQuestion {
    waldr::AppRequest Record{};
    // nullopt when the daemon could not say (the request is then refused).
    std::optional<identity::ProcessIdentity> Identity;
    // Network order, an IPv4 peer as ::ffff:a.b.c.d; nullopt when unread.
    std::optional<std::array<std::uint8_t, waldr::kRequestAddressSize>> Address;
    // The host name a local program looked up for Address, read only for a
    // question the user is asked; empty when the daemon knows none.
    std::string HostName;
};

// The rules' answer to a question; nullopt when the user must be asked.
using TRulesStep = std::function<std::optional<TAnswer>(const TAppQuestion&)>;
// A question for the user, queued before the handler runs, on the
// user-interface thread; it waits there until TKernalCallBack::Answer.
using TAskStep = std::function<void(const TAppQuestion&)>;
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
    // True when the question was settled (answered by the rules); without
    // it every question is asked.
    std::function<bool(const TAppQuestion&)> RequestStep;
    // Takes a question the user is asked, through Synchronize.
    std::function<void(std::unique_ptr<TAppQuestion>)> AskStep;
    TSynchronize Synchronize;

private:
    void Execute();
    void WaitForRequest();
    // The next whole request; nullptr when none waits.
    std::unique_ptr<TAppQuestion> FetchRequest();
    void Ask(std::unique_ptr<TAppQuestion> question);
    void ReadHostName(TAppQuestion& question);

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

    // The oldest queued question, left in place; nullptr when none waits.
    // It stays valid until it is answered (Answer, FlushPending).
    const TAppQuestion* PeekPending();
    // Gives the user's answer to a queued question and takes it from the
    // queue; false when it is no longer queued (already answered or flushed).
    bool Answer(const TAppQuestion& question, TAnswer answer);
    // Refuses every queued question, as the rules' answer.
    void FlushPending();
    std::size_t PendingCount();
    // Hands the daemon the application table it decides questions by, in
    // force when this returns; false when it could not be carried (too large)
    // or the daemon refused it (the old one then stays).
    bool LoadAppTable(const waldr::AppTable& table);

    // The decision, on the worker thread; without it every question is asked.
    TRulesStep OnAppRequest;
    TAskStep OnAskUser;
    // After a question OnAppRequest settled has been answered, on the worker
    // thread: whatever is only recorded about it waits until the program that
    // asked is on its way again.
    std::function<void(const TAppQuestion&, TAnswer)> OnRuleAnswered;
    // Set before Active; handed to the worker thread.
    TSynchronize Synchronize;

    // 1 = Windows 95/98/Me, 2 = NT family, 0 = unknown.
    std::uint32_t Platform() const { return platform_; }
    win32::HANDLE RequestEvent() const { return requestEvent_; }
    win32::HANDLE AnswerEvent() const { return answerEvent_; }

private:
    bool RequestStep(const TAppQuestion& question);
    void AskStep(std::unique_ptr<TAppQuestion> question);
    void RegisterEvents();
    void SendClientProcess();
    std::unique_ptr<TAppQuestion> PopPending();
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

}  // namespace pavise
