// Plays the program's part on the device: registers the request event, starts
// per-program control and answers every request with a policy of the test. A
// policy that gives no verdict leaves the request unanswered until
// AnswerDeferred, as a user who has not clicked yet.
#pragma once

#include <unistd.h>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/shared/AppTable.h"
#include "driver/shared/ControlCodes.h"
#include "driver/shared/DriverRecords.h"
#include "platform/identity/ProcessIdentity.h"
#include "platform/win32/Win32Device.h"

namespace integration {

// A table whose one rule lets the program at `path` connect anywhere.
inline waldr::AppTable AllowingConnects(const std::string& path) {
    waldr::AppTable table;
    waldr::AppRule rule;
    rule.path = path;
    rule.actionWhenAccessNet = 0;
    rule.tcpConnect = true;
    table.Add(rule);
    return table;
}

class ProgramSide {
public:
    using Policy = std::function<std::optional<bool>(const waldr::AppRequest&)>;  // true allows

    ProgramSide(const std::string& socket, Policy policy) : policy_(std::move(policy)) {
        ::setenv("WALDR_DEVICE", socket.c_str(), 1);
        device_ = win32::CreateFileA("\\\\.\\WALDR", 0, 0, nullptr, win32::OPEN_EXISTING, 0, nullptr);
        if (device_ == win32::INVALID_HANDLE_VALUE) return;
        event_ = win32::CreateEventA(nullptr, win32::TRUE, win32::FALSE, nullptr);
        win32::DWORD ring0 = win32::OpenVxDHandle(event_);
        Call(waldr::CTL_SET_REQUEST_EVENT, &ring0, sizeof ring0);
        win32::DWORD pid = static_cast<win32::DWORD>(::getpid());
        Call(waldr::CTL_SET_CLIENT_PROCESS, &pid, sizeof pid);
        Call(waldr::CTL_START_APP_CONTROL, nullptr, 0);
        worker_ = std::thread([this] { Serve(); });
    }

    ~ProgramSide() {
        if (device_ == win32::INVALID_HANDLE_VALUE) return;
        stop_ = true;
        worker_.join();
        Call(waldr::CTL_STOP_APP_CONTROL, nullptr, 0);
        win32::CloseHandle(device_);
        win32::CloseHandle(event_);
    }

    bool Opened() const { return device_ != win32::INVALID_HANDLE_VALUE; }

    // The application table the daemon decides by before it asks; true when taken.
    bool LoadAppTable(const waldr::AppTable& table) {
        auto bytes = table.Encode();
        return bytes && Call(waldr::CTL_LOAD_APP_TABLE, bytes->data(), win32::DWORD(bytes->size()));
    }

    std::vector<waldr::AppRequest> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The full remote address of each request, read with CTL_READ_REQUEST_ADDRESS.
    std::vector<std::array<std::uint8_t, 16>> Addresses() {
        std::lock_guard lock(mutex_);
        return addresses_;
    }
    // The program each request is about, read with CTL_READ_REQUEST_IDENTITY
    // (nullopt where the record did not read).
    std::vector<std::optional<identity::ProcessIdentity>> Identities() {
        std::lock_guard lock(mutex_);
        return identities_;
    }
    // Waits until `count` requests arrived (false after `ms`).
    bool WaitForRequests(std::size_t count, int ms = 5000) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return requests_.size() >= count; });
    }

    // Answers every request the policy left open.
    void AnswerDeferred(bool allow) {
        std::vector<waldr::AppRequest> deferred;
        {
            std::lock_guard lock(mutex_);
            deferred.swap(deferred_);
        }
        for (auto& request : deferred) Reply(request, allow);
    }

private:
    bool Call(win32::DWORD code, void* in, win32::DWORD inSize, void* out = nullptr, win32::DWORD outSize = 0,
              win32::DWORD* returned = nullptr) {
        win32::DWORD ignored = 0;
        return win32::DeviceIoControl(device_, code, in, inSize, out, outSize, returned ? returned : &ignored,
                                      nullptr) != win32::FALSE;
    }

    void Serve() {
        while (!stop_) {
            win32::WaitForSingleObject(event_, 100);
            win32::ResetEvent(event_);
            for (;;) {
                waldr::AppRequest request{};
                win32::DWORD returned = 0;
                Call(waldr::CTL_READ_REQUEST, nullptr, 0, &request, sizeof request, &returned);
                if (returned != sizeof request) break;
                Answer(request);
            }
        }
    }

    void Answer(waldr::AppRequest request) {
        std::array<std::uint8_t, 16> address{};
        std::uint32_t slot = request.Slot;
        win32::DWORD returned = 0;
        Call(waldr::CTL_READ_REQUEST_ADDRESS, &slot, sizeof slot, address.data(), address.size(), &returned);
        identity::IdentityRecord record{};
        Call(waldr::CTL_READ_REQUEST_IDENTITY, &slot, sizeof slot, record.data(), record.size(), &returned);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            addresses_.push_back(address);
            identities_.push_back(returned == record.size() ? identity::Decode(record) : std::nullopt);
        }
        arrived_.notify_all();
        const std::optional<bool> verdict = policy_(request);
        if (verdict) {
            Reply(request, *verdict);
            return;
        }
        std::lock_guard lock(mutex_);
        deferred_.push_back(request);
    }

    void Reply(waldr::AppRequest request, bool allow) {
        request.Verdict = allow ? waldr::kVerdictAllow : waldr::kVerdictDeny;
        Call(waldr::CTL_ANSWER_REQUEST, &request, sizeof request);
    }

    Policy policy_;
    win32::HANDLE device_ = win32::INVALID_HANDLE_VALUE;
    win32::HANDLE event_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::optional<identity::ProcessIdentity>> identities_;
    std::vector<waldr::AppRequest> requests_;
    std::vector<waldr::AppRequest> deferred_;
    std::vector<std::array<std::uint8_t, 16>> addresses_;
};

}  // namespace integration
