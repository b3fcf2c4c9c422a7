/*
 * Turns the command line into one call of a registered command and that call's outcome into an
 * exit status. The first word is looked up in a shared table of commands, and a request for help
 * is answered from the same table entry without running anything. Help exits with 0, a usage error
 * with 2, another standard exception with 1, and otherwise the command's own return value is
 * passed on.
 */
#include <exception>
#include <iostream>

#include "tools/pavisectl/Command.h"

namespace pavisectl {

// The function-local static is built on the first call, so registrars in other source files can
// reach the table during static initialisation, whatever order those files are initialised in.
std::map<std::string, CommandInfo>& Commands() {
    static std::map<std::string, CommandInfo> commands;
    return commands;
}

}  // namespace pavisectl

namespace {

bool AsksForHelp(const pavisectl::Args& args) {
    for (const auto& a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

int PrintUsage(std::ostream& out) {
    out << "usage: pavisectl COMMAND ...\n";
    for (const auto& [name, info] : pavisectl::Commands()) out << "  pavisectl " << info.usage << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return PrintUsage(std::cerr);
    std::string name = argv[1];
    pavisectl::Args args(argv + 2, argv + argc);
    const bool help = name == "help" || name == "--help" || name == "-h";
    if (help && args.empty()) {
        PrintUsage(std::cout);
        return 0;
    }
    // "pavisectl help COMMAND" is "pavisectl COMMAND --help".
    if (help) name = args.front();
    auto it = pavisectl::Commands().find(name);
    if (it == pavisectl::Commands().end()) {
        std::cerr << "pavisectl: unknown command '" << name << "'\n";
        return PrintUsage(std::cerr);
    }
    // Tested before run, so a help word anywhere in the arguments wins, even where an option's
    // value would stand.
    if (help || AsksForHelp(args)) {
        std::cout << "usage: pavisectl " << it->second.usage << "\n";
        return 0;
    }
    try {
        return it->second.run(args);
    } catch (const pavisectl::UsageError& e) {
        std::cerr << "pavisectl " << name << ": " << e.what() << "\nusage: pavisectl " << it->second.usage << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "pavisectl " << name << ": " << e.what() << "\n";
        return 1;
    }
}
