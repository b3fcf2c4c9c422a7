#include <exception>
#include <iostream>

#include "tools/pavisectl/Command.h"

namespace pavisectl {

std::map<std::string, CommandInfo>& Commands() {
    static std::map<std::string, CommandInfo> commands;
    return commands;
}

}  // namespace pavisectl

namespace {

int PrintUsage(std::ostream& out) {
    out << "usage: pavisectl COMMAND ...\n";
    for (const auto& [name, info] : pavisectl::Commands()) out << "  pavisectl " << info.usage << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return PrintUsage(std::cerr);
    const std::string name = argv[1];
    if (name == "help" || name == "--help" || name == "-h") {
        PrintUsage(std::cout);
        return 0;
    }
    auto it = pavisectl::Commands().find(name);
    if (it == pavisectl::Commands().end()) {
        std::cerr << "pavisectl: unknown command '" << name << "'\n";
        return PrintUsage(std::cerr);
    }
    try {
        return it->second.run(pavisectl::Args(argv + 2, argv + argc));
    } catch (const pavisectl::UsageError& e) {
        std::cerr << "pavisectl " << name << ": " << e.what() << "\nusage: pavisectl " << it->second.usage << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "pavisectl " << name << ": " << e.what() << "\n";
        return 1;
    }
}
