// Sub-commands of pavisectl register themselves here; main() dispatches on the
// first word of the command line.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace pavisectl {

using Args = std::vector<std::string>;
// Returns the process exit status. Throwing UsageError prints the usage text.
using CommandFn = std::function<int(const Args&)>;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CommandInfo {
    std::string usage;
    CommandFn run;
};

std::map<std::string, CommandInfo>& Commands();

struct RegisterCommand {
    RegisterCommand(const std::string& name, const std::string& usage, CommandFn fn) {
        Commands()[name] = CommandInfo{usage, std::move(fn)};
    }
};

}  // namespace pavisectl
