// Shows what the program learns about a process or file: the path a rule is
// keyed on, its creation date and its version strings.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "app/ModuleInfor.h"
#include "tools/pavisectl/Command.h"

namespace {

std::string DateText(std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd(day);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
    return text;
}

// Digits, or a minus and digits: meant as a process id, never as a file name.
bool LooksLikeProcessId(const std::string& text) {
    const std::size_t first = text[0] == '-' ? 1 : 0;
    return text.size() > first &&
           std::all_of(text.begin() + first, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint32_t MaxProcessId() {
    std::uint32_t max = 4194304;  // the kernel's limit when the setting cannot be read
    std::ifstream("/proc/sys/kernel/pid_max") >> max;
    return max;
}

int ProcInfo(const pavisectl::Args& args) {
    if (args.size() != 1 || args[0].empty()) throw pavisectl::UsageError("expected one PID or PATH");
    const std::string& what = args[0];
    pavise::TModuleInfor info;
    std::string path = what;
    if (LooksLikeProcessId(what)) {
        std::uint32_t pid = 0;
        const auto [end, ec] = std::from_chars(what.data(), what.data() + what.size(), pid);
        if (ec != std::errc() || end != what.data() + what.size() || pid == 0 || pid > MaxProcessId()) {
            std::cerr << "pavisectl procinfo: " << what << " is not the id of a process that can exist\n";
            return 1;
        }
        path = info.GetProcessPath(pid);
        if (path.empty()) {
            std::cerr << "pavisectl procinfo: process " << pid << " has no readable executable path\n";
            return 1;
        }
    } else if (std::error_code error; !std::filesystem::exists(path, error)) {
        std::cerr << "pavisectl procinfo: " << path << ": no such file\n";
        return 1;
    }
    std::cout << "Path=" << path << "\n";
    if (info.ReadCreationDate(path))
        std::cout << "CreationDate=" << DateText(info.CreationDate) << "\n";
    else
        std::cout << "CreationDate=\n";
    info.ReadVersionInfo(path);
    for (std::size_t i = 0; i < pavise::TModuleInfor::kVersionKeyCount; ++i)
        std::cout << pavise::TModuleInfor::kVersionKeys[i] << "=" << info.VersionValues[i] << "\n";
    return 0;
}

pavisectl::RegisterCommand reg("procinfo", "procinfo PID|PATH", ProcInfo);

}  // namespace
