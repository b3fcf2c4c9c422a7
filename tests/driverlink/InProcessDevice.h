// The real driver frame and device socket, served inside the test process on
// a temporary socket path, so that tests can see what reaches the driver and
// ask it questions the way the transport hooks do.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/Driver.h"
#include "driver/shared/ControlCodes.h"
#include "platform/vxd/DeviceSocket.h"
#include "platform/vxd/Vmm.h"

namespace testdevice {

class InProcessDevice {
public:
    InProcessDevice() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pavise-dev-XXXXXX").string();
        dir_ = mkdtemp(tmpl.data());
        path_ = (dir_ / "WALDR").string();
        setenv("WALDR_DEVICE", path_.c_str(), 1);
        driver_.Hooks().readCounters = [this] {
            std::lock_guard lock(mutex_);
            return counters_;
        };
        descriptor_ = driver_.Descriptor();
        descriptor_.control = [this](std::uint32_t message, vxd::DIOCParams* p) { return Control(message, p); };
        vxd::SendControlMessage(descriptor_, vxd::SYS_DYNAMIC_DEVICE_INIT);
        Start();
    }
    ~InProcessDevice() {
        Stop();
        vxd::SendControlMessage(descriptor_, vxd::SYS_DYNAMIC_DEVICE_EXIT);
        unsetenv("WALDR_DEVICE");
        std::filesystem::remove_all(dir_);
    }

    bool Start() {
        socket_ = std::make_unique<vxd::DeviceSocket>(
            descriptor_,
            vxd::DeviceSocketOptions{path_, "waldr", {waldr::CTL_SET_REQUEST_EVENT, waldr::CTL_SET_ANSWER_EVENT}});
        std::string error;
        return socket_->Start(error);
    }
    void Stop() {
        if (socket_) socket_->Stop();
        socket_.reset();
    }

    waldr::Driver& driver() { return driver_; }
    const std::string& path() const { return path_; }

    // Control codes of the device-control calls, in arrival order (the open and
    // close of handles left out).
    std::vector<std::uint32_t> Codes() {
        std::lock_guard lock(mutex_);
        return codes_;
    }
    void ClearCodes() {
        std::lock_guard lock(mutex_);
        codes_.clear();
    }
    // The records that came with CTL_ANSWER_REQUEST or CTL_ANSWER_BY_RULES.
    std::vector<waldr::AppRequest> Answers() {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    void SetCounters(const waldr::TrafficCounters& c) {
        std::lock_guard lock(mutex_);
        counters_ = c;
    }
    // The version the device reports instead of its own (0: its own).
    void AnswerVersion(std::uint32_t v) { version_ = v; }
    // Changes each fetched request on its way out (a hostile or broken driver).
    void AlterReadRequest(std::function<void(vxd::DIOCParams&)> f) {
        std::lock_guard lock(mutex_);
        alterRead_ = std::move(f);
    }
    // Asks as the transport hooks do for process `pid`, a program of its own
    // whether or not the pid is running; true when allowed.
    bool Ask(std::uint32_t operation, std::uint32_t pid, std::uint16_t port) {
        return AskAs(operation, {.pid = pid, .path = "/usr/bin/program-" + std::to_string(pid)}, port);
    }
    // The same for the program `who`, to the full address `address16` where
    // one is given (127.0.0.1 otherwise).
    bool AskAs(std::uint32_t operation, const identity::ProcessIdentity& who, std::uint16_t port,
               const std::uint8_t* address16 = nullptr) {
        vxd::ScopedCaller caller(who.pid);
        vxd::ScopedCallerIdentity acting(who);
        std::optional<vxd::ScopedRemoteAddress> remote;
        if (address16) remote.emplace(address16);
        return driver_.Requests().Ask(operation, vxd::ProcessHandleFromPid(who.pid), address16 ? 0 : 0x0100007F, port);
    }
    // Identity reads return nothing while set, as for a request whose program
    // the daemon could not establish.
    void FailIdentityReads(bool fail) { failIdentity_ = fail; }

private:
    std::uint32_t Control(std::uint32_t message, vxd::DIOCParams* p) {
        const bool call = message == vxd::W32_DEVICEIOCONTROL && p && p->dwIoControlCode != waldr::CTL_OPEN_HANDLE &&
                          p->dwIoControlCode != waldr::CTL_CLOSE_HANDLE;
        if (call) {
            std::lock_guard lock(mutex_);
            codes_.push_back(p->dwIoControlCode);
            const bool answer = p->dwIoControlCode == waldr::CTL_ANSWER_REQUEST ||
                                p->dwIoControlCode == waldr::CTL_ANSWER_BY_RULES;
            if (answer && p->cbInBuffer >= sizeof(waldr::AppRequest)) {
                waldr::AppRequest r;
                std::memcpy(&r, p->lpvInBuffer, sizeof r);
                answers_.push_back(r);
            }
        }
        const std::uint32_t status = driver_.ControlProcedure(message, p);
        if (call && p->dwIoControlCode == waldr::CTL_GET_VERSION && version_ && p->cbInBuffer >= 4)
            std::memcpy(p->lpvInBuffer, &version_, 4);
        // The identity of a whole read goes missing: the record and address come alone.
        if (call && p->dwIoControlCode == waldr::CTL_READ_REQUEST_WHOLE && failIdentity_ && p->lpcbBytesReturned &&
            *p->lpcbBytesReturned)
            *p->lpcbBytesReturned = waldr::kAppRequestSize + waldr::kRequestAddressSize;
        if (call && p->dwIoControlCode == waldr::CTL_READ_REQUEST_WHOLE) {
            std::lock_guard lock(mutex_);
            if (alterRead_ && p->lpcbBytesReturned && *p->lpcbBytesReturned) alterRead_(*p);
        }
        return status;
    }

    std::filesystem::path dir_;
    std::string path_;
    waldr::Driver driver_;
    vxd::DeviceDescriptor descriptor_;
    std::unique_ptr<vxd::DeviceSocket> socket_;
    std::mutex mutex_;
    std::vector<std::uint32_t> codes_;
    std::vector<waldr::AppRequest> answers_;
    waldr::TrafficCounters counters_{};
    std::uint32_t version_ = 0;
    std::atomic<bool> failIdentity_{false};
    std::function<void(vxd::DIOCParams&)> alterRead_;
};

}  // namespace testdevice
