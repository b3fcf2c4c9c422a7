// Registers the waldr daemon as a system service and starts it: a systemd unit
// where systemd runs, otherwise the daemon binary started directly, detached,
// the way the unit would start it. Every failure is absorbed; the visible
// effect of a failed run is a device that cannot be opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/Win32Device.h"

namespace pavise {

// Service start types; boot, system and automatic start become an enabled unit.
enum : std::uint32_t {
    kServiceBootStart = 0,
    kServiceSystemStart = 1,
    kServiceAutoStart = 2,
    kServiceDemandStart = 3,
    kServiceDisabled = 4
};

struct ServiceControlSettings {
    std::filesystem::path UnitFolder = "/etc/systemd/system";
    // The command (and leading arguments) that manages units.
    std::vector<std::string> Systemctl = {"systemctl"};
    // Exists while systemd is the running service manager.
    std::filesystem::path SystemdRunFolder = "/run/systemd/system";
    // Where the driver file is looked for first; the running program's folder
    // when empty.
    std::filesystem::path ProgramFolder;
    // Where the installed daemon lives when the program folder has none.
    std::filesystem::path SystemDriverFolder = "/usr/sbin";
    // Holds "<service>.pid" for a daemon started directly.
    std::filesystem::path PidFolder = "/run/waldr";
    std::vector<std::string> DaemonArguments = {"--foreground"};
};

class ServiceControl {
public:
    explicit ServiceControl(ServiceControlSettings settings = {});
    ~ServiceControl();
    ServiceControl(const ServiceControl&) = delete;
    ServiceControl& operator=(const ServiceControl&) = delete;

    // Writes or updates the service, starts it and, when OpenDevice is set,
    // opens its device into DeviceHandle. Always 0: failed steps are absorbed.
    std::uint32_t ConfigureAndStart(const std::string& serviceName, std::uint32_t openDeviceFlags,
                                    const std::string& driverFilePath, const std::string& devicePath);

    // The unit file of the service (for systemd) and its pid file (direct start).
    std::filesystem::path UnitFile() const;
    std::filesystem::path PidFile() const;

    win32::HANDLE DeviceHandle = win32::INVALID_HANDLE_VALUE;
    std::string ServiceName;
    std::string DriverFilePath;
    std::string DevicePath;
    std::uint32_t ResultCode = 0;
    bool DeleteAfterStop = false;
    std::uint32_t OpenDeviceFlags = 0;
    bool StopOnDestruction = false;
    bool UpdateExisting = false;
    std::uint32_t Tag = 0;
    std::uint32_t StartType = kServiceDemandStart;
    std::vector<std::string> Dependencies;
    bool OpenDevice = false;
    // The last run started the service (it did not run before); its device
    // may take a moment to appear.
    bool StartedNow = false;

    ServiceControlSettings Settings;

private:
    enum class Manager { None, Systemd, Direct };

    void OpenManager();
    void CreateOrUpdateService();
    void StartService();
    void StopService();
    void CloseDevice();
    bool ServiceRuns();
    std::string UnitText() const;
    std::string UnitName() const;
    bool RunSystemctl(std::vector<std::string> args) const;
    bool StartDirectly();

    Manager manager_ = Manager::None;
};

}  // namespace pavise
