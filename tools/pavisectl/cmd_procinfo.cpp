// Shows what the program learns about a process or file: the path a rule is
// keyed on, its creation date and its version strings.
#include <charconv>
#include <cstdio>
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

int ProcInfo(const pavisectl::Args& args) {
    if (args.size() != 1 || args[0].empty()) throw pavisectl::UsageError("expected one PID or PATH");
    const std::string& what = args[0];
    pavise::TModuleInfor info;
    std::string path = what;
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(what.data(), what.data() + what.size(), pid);
    if (ec == std::errc() && end == what.data() + what.size()) {
        path = info.GetProcessPath(pid);
        if (path.empty()) {
            std::cerr << "pavisectl procinfo: process " << pid << " has no readable executable path\n";
            return 1;
        }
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
