#include "app/KernalCallBack.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <span>
#include <unordered_set>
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

// Every question alive, so that a handler given only the record finds the
// rest; a record that is not part of a question is never mistaken for one.
std::mutex questionsLock;
std::unordered_set<const waldr::AppRequest*> questions;

void Enlist(const TAppQuestion* q) {
    std::lock_guard lock(questionsLock);
    questions.insert(q);
}

}  // namespace

TAppQuestion::TAppQuestion() : waldr::AppRequest{} { Enlist(this); }

TAppQuestion::TAppQuestion(const waldr::AppRequest& request) : waldr::AppRequest(request) { Enlist(this); }

TAppQuestion::TAppQuestion(const TAppQuestion& other)
    : waldr::AppRequest(other), Identity(other.Identity), Address(other.Address), HostName(other.HostName) {
    Enlist(this);
}

TAppQuestion::~TAppQuestion() {
    std::lock_guard lock(questionsLock);
    questions.erase(this);
}

const TAppQuestion* TAppQuestion::Of(const waldr::AppRequest& request) {
    std::lock_guard lock(questionsLock);
    return questions.contains(&request) ? static_cast<const TAppQuestion*>(&request) : nullptr;
}

void AnswerRequest(win32::HANDLE device, waldr::AppRequest& request, std::uint32_t code) {
    win32::DWORD returned = 0;
    win32::DeviceIoControl(device, code, &request, sizeof request, nullptr, 0, &returned, nullptr);
}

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
        while (!Terminated() && FetchRequest()) {
            if (Request.Delivered != 0) continue;
            const int r = RequestStep ? RequestStep(Request) : 1;
            if (r == 1 && AskStep && !Terminated()) {
                ReadHostName();
                if (Synchronize)
                    Synchronize([this] { AskStep(Request); });
                else
                    AskStep(Request);
            }
        }
    }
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
bool TThreadWait::FetchRequest() {
    Request = TAppQuestion();
    std::vector<std::uint8_t> read(waldr::kRequestWholeSize);
    win32::DWORD returned = 0;
    const win32::HANDLE device = device_;
    if (win32::DeviceIoControl(device, waldr::CTL_READ_REQUEST_WHOLE, nullptr, 0, read.data(),
                               win32::DWORD(read.size()), &returned, nullptr) == win32::FALSE ||
        returned < waldr::kAppRequestSize)
        return false;
    waldr::AppRequest& record = Request;
    std::memcpy(&record, read.data(), sizeof record);
    constexpr std::size_t kAddressAt = waldr::kAppRequestSize, kIdentityAt = kAddressAt + waldr::kRequestAddressSize;
    if (returned >= kIdentityAt) {
        std::array<std::uint8_t, waldr::kRequestAddressSize> address{};
        std::memcpy(address.data(), read.data() + kAddressAt, address.size());
        Request.Address = address;
    }
    if (returned == read.size())
        Request.Identity = identity::Decode(std::span<const std::uint8_t>(read).subspan(kIdentityAt));
    return true;
}

// Asked here, on the worker, once per question the user sees: the requests
// the rules settle are answered without waiting for another device call.
void TThreadWait::ReadHostName() {
    if (!Request.Address) return;
    const win32::HANDLE device = device_;
    const auto call = [device](std::uint8_t* in, std::size_t inSize, char* out, std::size_t outSize) {
        win32::DWORD returned = 0;
        return win32::DeviceIoControl(device, waldr::CTL_READ_HOST_NAMES, in, win32::DWORD(inSize), out,
                                      win32::DWORD(outSize), &returned, nullptr) != win32::FALSE &&
               returned == outSize;
    };
    Request.HostName = waldr::ReadHostNames({*Request.Address}, call).front();
}

// ---- channel ----

TKernalCallBack::TKernalCallBack(std::mutex& queueLock)
    : platform_(PlatformId(CurrentSystemKind())), queueLock_(queueLock) {
    thread_.RequestStep = [this](TAppQuestion& r) { return RequestStep(r); };
    thread_.AskStep = [this](TAppQuestion& r) { return AskStep(r); };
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

int TKernalCallBack::RequestStep(TAppQuestion& request) {
    const int r = OnAppRequest ? OnAppRequest(request) : 1;
    if (r == 0) {
        request.AnsweredByRule = 1;
        pavise::AnswerRequest(device_, request, waldr::CTL_ANSWER_BY_RULES);
        if (OnRuleAnswered) OnRuleAnswered(request);
    }
    return r;
}

int TKernalCallBack::AskStep(TAppQuestion& request) {
    EnqueuePending(request);
    const int r = OnAskUser ? OnAskUser(request) : 1;
    if (r == 0) {
        request.AnsweredByRule = 1;
        AnswerHead();
    }
    return r;
}

void TKernalCallBack::AnswerRequest(waldr::AppRequest& request) { pavise::AnswerRequest(device_, request); }

bool TKernalCallBack::LoadAppTable(const waldr::AppTable& table) {
    auto bytes = table.Encode();
    if (!bytes || !HasDeviceHandle()) return false;
    win32::DWORD returned = 0;
    return win32::DeviceIoControl(device_, waldr::CTL_LOAD_APP_TABLE, bytes->data(), win32::DWORD(bytes->size()),
                                  nullptr, 0, &returned, nullptr) != win32::FALSE;
}

void TKernalCallBack::EnqueuePending(TAppQuestion& request) {
    std::lock_guard lock(queueLock_);
    request.AnsweredByRule = 0;
    queue_.push_back(std::make_unique<TAppQuestion>(request));
}

std::unique_ptr<TAppQuestion> TKernalCallBack::PopPending() {
    std::lock_guard lock(queueLock_);
    if (queue_.empty()) return nullptr;
    auto head = std::move(queue_.front());
    queue_.pop_front();
    return head;
}

TAppQuestion* TKernalCallBack::PeekPending() {
    std::lock_guard lock(queueLock_);
    return queue_.empty() ? nullptr : queue_.front().get();
}

std::size_t TKernalCallBack::PendingCount() {
    std::lock_guard lock(queueLock_);
    return queue_.size();
}

void TKernalCallBack::AnswerHead() {
    if (auto head = PopPending()) AnswerRequest(*head);
}

void TKernalCallBack::FlushPending() {
    while (auto entry = PopPending()) {
        entry->AnsweredByRule = 1;
        AnswerRequest(*entry);
    }
}

}  // namespace pavise
