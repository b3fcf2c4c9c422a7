#include "app/KernalCallBack.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <span>
#include <vector>

#include "app/ModuleInfor.h"
#include "driver/shared/ControlCodes.h"
#include "driver/shared/HostNames.h"

namespace pavise {

namespace {

constexpr win32::DWORD kRequestPollMs = 100;

std::uint32_t PlatformId(SystemKind kind) {
    switch (kind) {
        case SystemKind::Win9x: return 1;
        case SystemKind::Nt5:
        case SystemKind::NtOther: return 2;
        case SystemKind::None: break;
    }
    return 0;
}

bool ValidHandle(win32::HANDLE h) { return h != nullptr && h != win32::INVALID_HANDLE_VALUE; }

bool SendValue(win32::HANDLE device, win32::DWORD code, std::uint32_t value) {
    waldr::LeU32 in;
    in = value;
    win32::DWORD returned = 0;
    return win32::DeviceIoControl(device, code, &in, sizeof in, nullptr, 0, &returned, nullptr) != win32::FALSE;
}

// Who gave an answer: the user, the rules (CTL_ANSWER_BY_RULES: a question the
// daemon's table left to the program, whose rules changed meanwhile), or the
// channel refusing what is still queued as it goes.
enum class TAnsweredBy { User, Rules, Channel };

// The record travels with the call, its verdict the answer's.
void AnswerRequest(win32::HANDLE device, const TAppQuestion& question, TAnswer answer, TAnsweredBy by) {
    waldr::AppRequest record = question.Record;
    record.Verdict = answer == TAnswer::Allow ? waldr::kVerdictAllow : waldr::kVerdictDeny;
    record.AnsweredByRule = by == TAnsweredBy::User ? 0 : 1;
    const std::uint32_t code = by == TAnsweredBy::Rules ? waldr::CTL_ANSWER_BY_RULES : waldr::CTL_ANSWER_REQUEST;
    win32::DWORD returned = 0;
    win32::DeviceIoControl(device, code, &record, sizeof record, nullptr, 0, &returned, nullptr);
}

}  // namespace

// ---- worker thread ----

TThreadWait::TThreadWait() = default;

TThreadWait::~TThreadWait() { WaitFor(); }

void TThreadWait::Resume() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

void TThreadWait::WaitFor() {
    Terminate();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TThreadWait::Execute() {
    while (!Terminated()) {
        WaitForRequest();
        // Reset before reading: a request that arrives while this pass runs
        // sets the event again instead of waiting for the next poll.
        if (ValidHandle(RequestEvent)) win32::ResetEvent(RequestEvent);
        while (!Terminated()) {
            std::unique_ptr<TAppQuestion> question = FetchRequest();
            if (!question) break;
            if (question->Record.Delivered != 0) continue;
            if (RequestStep && RequestStep(*question)) continue;
            if (AskStep && !Terminated()) Ask(std::move(question));
        }
    }
}

// The question moves into the call, which Synchronize copies and may drop
// unrun (the program is ending): it then goes with the copy, unanswered here,
// and the daemon releases its program when control ends.
void TThreadWait::Ask(std::unique_ptr<TAppQuestion> question) {
    ReadHostName(*question);
    auto held = std::make_shared<std::unique_ptr<TAppQuestion>>(std::move(question));
    const auto ask = [this, held] {
        if (*held) AskStep(std::move(*held));
    };
    if (Synchronize)
        Synchronize(ask);
    else
        ask();
}

// Without a usable request event the wait becomes a plain pause of the same
// length, so the worker still polls ten times a second and never spins.
void TThreadWait::WaitForRequest() {
    if (ValidHandle(RequestEvent) && win32::WaitForSingleObject(RequestEvent, kRequestPollMs) != win32::WAIT_FAILED)
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kRequestPollMs));
}

// One call brings the request with the program it is about and its whole
// address, as the daemon took them when the program acted. Only a whole
// record counts as a request; an identity that does not come whole (or does
// not decode) leaves the question about no program, which is refused.
std::unique_ptr<TAppQuestion> TThreadWait::FetchRequest() {
    std::vector<std::uint8_t> read(waldr::kRequestWholeSize);
    win32::DWORD returned = 0;
    const win32::HANDLE device = device_;
    if (win32::DeviceIoControl(device, waldr::CTL_READ_REQUEST_WHOLE, nullptr, 0, read.data(),
                               win32::DWORD(read.size()), &returned, nullptr) == win32::FALSE ||
        returned < waldr::kAppRequestSize)
        return nullptr;
    auto question = std::make_unique<TAppQuestion>();
    std::memcpy(&question->Record, read.data(), sizeof question->Record);
    constexpr std::size_t kAddressAt = waldr::kAppRequestSize, kIdentityAt = kAddressAt + waldr::kRequestAddressSize;
    if (returned >= kIdentityAt) {
        std::array<std::uint8_t, waldr::kRequestAddressSize> address{};
        std::memcpy(address.data(), read.data() + kAddressAt, address.size());
        question->Address = address;
    }
    if (returned == read.size())
        question->Identity = identity::Decode(std::span<const std::uint8_t>(read).subspan(kIdentityAt));
    return question;
}

// Asked here, on the worker, once per question the user sees: the requests
// the rules settle are answered without waiting for another device call.
void TThreadWait::ReadHostName(TAppQuestion& question) {
    if (!question.Address) return;
    const win32::HANDLE device = device_;
    const auto call = [device](std::uint8_t* in, std::size_t inSize, char* out, std::size_t outSize) {
        win32::DWORD returned = 0;
        return win32::DeviceIoControl(device, waldr::CTL_READ_HOST_NAMES, in, win32::DWORD(inSize), out,
                                      win32::DWORD(outSize), &returned, nullptr) != win32::FALSE &&
               returned == outSize;
    };
    question.HostName = waldr::ReadHostNames({*question.Address}, call).front();
}

// ---- channel ----

TKernalCallBack::TKernalCallBack(std::mutex& queueLock)
    : platform_(PlatformId(CurrentSystemKind())), queueLock_(queueLock) {
    thread_.RequestStep = [this](const TAppQuestion& q) { return RequestStep(q); };
    thread_.AskStep = [this](std::unique_ptr<TAppQuestion> q) { AskStep(std::move(q)); };
}

TKernalCallBack::~TKernalCallBack() {
    thread_.WaitFor();
    // A request the worker queued while the channel was being switched off
    // would otherwise keep its program parked for good.
    FlushPending();
    if (ValidHandle(requestEvent_)) win32::CloseHandle(requestEvent_);
    if (ValidHandle(answerEvent_)) win32::CloseHandle(answerEvent_);
}

bool TKernalCallBack::HasDeviceHandle() const { return ValidHandle(device_); }

// Set while running, the handle is a new connection (which may even reuse the
// old handle's value): the daemon knows nothing of it yet.
void TKernalCallBack::SetDeviceHandle(win32::HANDLE handle) {
    device_ = handle;
    thread_.SetDeviceHandle(handle);
    if (active_ && ValidHandle(handle) && ValidHandle(requestEvent_)) {
        RegisterEvents();
        SendClientProcess();
    }
}

void TKernalCallBack::SetActive(bool value) {
    if (value == active_) return;
    active_ = value && HasDeviceHandle();
    if (active_) {
        if (!requestEvent_) {
            requestEvent_ = win32::CreateEventA(nullptr, win32::TRUE, win32::FALSE, nullptr);
            answerEvent_ = win32::CreateEventA(nullptr, win32::TRUE, win32::FALSE, nullptr);
            thread_.RequestEvent = requestEvent_;
            thread_.Synchronize = Synchronize;
            RegisterEvents();
            SendClientProcess();
        }
        thread_.Resume();
        FlushPending();
    } else {
        FlushPending();
        thread_.Terminate();
        if (ValidHandle(requestEvent_)) win32::SetEvent(requestEvent_);
    }
}

// On this platform an event reaches the daemon as its 32-bit identity (the
// library passes the event itself along); the 9x family takes it through the
// ring-0 conversion as designed, and registers the answer event too.
void TKernalCallBack::RegisterEvents() {
    if (platform_ == 2) {
        SendValue(device_, waldr::CTL_SET_REQUEST_EVENT, win32::OpenVxDHandle(requestEvent_));
    } else if (platform_ == 1) {
        const std::uint32_t request = win32::OpenVxDHandle(requestEvent_);
        const std::uint32_t answer = win32::OpenVxDHandle(answerEvent_);
        if (SendValue(device_, waldr::CTL_SET_REQUEST_EVENT, request))
            SendValue(device_, waldr::CTL_SET_ANSWER_EVENT, answer);
    }
}

void TKernalCallBack::SendClientProcess() {
    SendValue(device_, waldr::CTL_SET_CLIENT_PROCESS, std::uint32_t(getpid()));
}

bool TKernalCallBack::RequestStep(const TAppQuestion& question) {
    const std::optional<TAnswer> answer = OnAppRequest ? OnAppRequest(question) : std::nullopt;
    if (!answer) return false;
    AnswerRequest(device_, question, *answer, TAnsweredBy::Rules);
    if (OnRuleAnswered) OnRuleAnswered(question, *answer);
    return true;
}

void TKernalCallBack::AskStep(std::unique_ptr<TAppQuestion> question) {
    const TAppQuestion& asked = *question;
    {
        std::lock_guard lock(queueLock_);
        queue_.push_back(std::move(question));
    }
    if (OnAskUser) OnAskUser(asked);
}

bool TKernalCallBack::LoadAppTable(const waldr::AppTable& table) {
    auto bytes = table.Encode();
    if (!bytes || !HasDeviceHandle()) return false;
    win32::DWORD returned = 0;
    return win32::DeviceIoControl(device_, waldr::CTL_LOAD_APP_TABLE, bytes->data(), win32::DWORD(bytes->size()),
                                  nullptr, 0, &returned, nullptr) != win32::FALSE;
}

std::unique_ptr<TAppQuestion> TKernalCallBack::PopPending() {
    std::lock_guard lock(queueLock_);
    if (queue_.empty()) return nullptr;
    auto head = std::move(queue_.front());
    queue_.pop_front();
    return head;
}

const TAppQuestion* TKernalCallBack::PeekPending() {
    std::lock_guard lock(queueLock_);
    return queue_.empty() ? nullptr : queue_.front().get();
}

std::size_t TKernalCallBack::PendingCount() {
    std::lock_guard lock(queueLock_);
    return queue_.size();
}

bool TKernalCallBack::Answer(const TAppQuestion& question, TAnswer answer) {
    std::unique_ptr<TAppQuestion> taken;
    {
        std::lock_guard lock(queueLock_);
        const auto queued =
            std::find_if(queue_.begin(), queue_.end(), [&](const auto& q) { return q.get() == &question; });
        if (queued == queue_.end()) return false;
        taken = std::move(*queued);
        queue_.erase(queued);
    }
    AnswerRequest(device_, *taken, answer, TAnsweredBy::User);
    return true;
}

void TKernalCallBack::FlushPending() {
    while (auto entry = PopPending()) AnswerRequest(device_, *entry, TAnswer::Deny, TAnsweredBy::Channel);
}

}  // namespace pavise
