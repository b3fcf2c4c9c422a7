// pavisectl compile: the filter table the program would load for a security
// level, written as raw 34-byte records.
#include <arpa/inet.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "driverlink/FilterCreator.h"
#include "platform/ProgramFolder.h"
#include "store/TDM.h"
#include "store/Utilities.h"
#include "tools/pavisectl/Command.h"

namespace {

namespace fs = std::filesystem;

// Matches the text exactly, so "High" is refused. The digits are table entries of their own rather
// than casts to the enum, which keeps the accepted words independent of the enum's values.
store::TSaftyLevel ParseLevel(const std::string& text) {
    static const std::map<std::string, store::TSaftyLevel> names = {
        {"low", store::slLow}, {"middle", store::slMiddle}, {"high", store::slHigh}, {"custom", store::slCustom},
        {"0", store::slLow},   {"1", store::slMiddle},      {"2", store::slHigh},    {"3", store::slCustom}};
    // Level 4 is "no level chosen": its table holds no rule and would let every packet pass.
    if (text == "4")
        throw pavisectl::UsageError(
            "--level 4 means no level is set and compiles no rule at all; "
            "give low, middle, high, custom or 0..3");
    const auto it = names.find(text);
    if (it == names.end())
        throw pavisectl::UsageError("--level '" + text + "' is not a level; give low, middle, high, custom or 0..3");
    return it->second;
}

// One local-network entry: ADDRESS (a.b.c.d) with its class mask, or
// ADDRESS/PREFIX with the mask of the prefix.
struct LanEntry {
    std::string address;
    std::string mask;
};

LanEntry ParseLan(const std::string& text) {
    // Builds the exception and leaves the throw to the caller, so each refusal below is visibly
    // the end of its path.
    const auto refuse = [&text](const std::string& why) {
        return pavisectl::UsageError("--lan '" + text + "': " + why +
                                     "; give a.b.c.d or a.b.c.d/PREFIX (each number 0..255, PREFIX 1..32)");
    };
    const std::size_t slash = text.find('/');
    // Without a slash, find gives npos and substr takes the whole text as the address.
    const std::string address = text.substr(0, slash);
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) throw refuse("not an IPv4 address");
    if (parsed.s_addr == INADDR_ANY || parsed.s_addr == INADDR_NONE) throw refuse("not the address of a machine");
    if (slash == std::string::npos) return {address, store::ClassfulMaskText(address)};
    const std::string prefix = text.substr(slash + 1);
    unsigned bits = 0;
    const auto [end, error] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
    if (prefix.empty() || error != std::errc() || end != prefix.data() + prefix.size() || bits < 1 || bits > 32)
        throw refuse("the prefix is not a number 1..32");
    return {address, store::DottedText(store::PrefixMask(bits))};
}

int RunCompile(const pavisectl::Args& args) {
    fs::path programDir;
    fs::path out;
    std::string level;
    std::vector<std::string> lan;
    std::vector<std::string> masks;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Each option takes a value, so a last word with nothing after it is refused before it is
        // looked at.
        if (i + 1 >= args.size()) throw pavisectl::UsageError(args[i] + " needs a value");
        const std::string& word = args[i];
        const std::string& value = args[++i];
        if (word == "--level")
            level = value;
        else if (word == "--dir")
            programDir = value;
        else if (word == "--lan") {
            // Each --lan adds one address and one mask together, so the two lists stay the same
            // length and pair up by index.
            const LanEntry entry = ParseLan(value);
            lan.push_back(entry.address);
            masks.push_back(entry.mask);
        } else if (word == "--out")
            out = value;
        else
            throw pavisectl::UsageError("unknown option " + word);
    }
    if (level.empty() || out.empty()) throw pavisectl::UsageError("--level and --out are required");
    // The level is checked before the program folder is opened or the output file touched.
    const store::TSaftyLevel safty = ParseLevel(level);
    if (programDir.empty()) programDir = platform::ProgramFolder();
    if (!fs::is_directory(programDir)) throw std::runtime_error(programDir.string() + ": no such program folder");

    store::TDM dm(programDir);
    // The creator is given pointers to dm's tables and to lan and masks, and callbacks that refer
    // to dm. All of them are declared before it and so outlive it.
    pavise::TFilterCreator creator;
    creator.SetIPRules(&dm.tblIPRules, [&dm] { dm.OpenIPRules(); });
    creator.SetDefaultIPRules(&dm.tblDefaultIPRules, [&dm] { dm.OpenDefaultIPRules(); });
    creator.SetLocalNetIP(&lan);
    creator.SetLocalNetMask(&masks);
    creator.SetFilterLevel(safty);

    // Opened only once the table is compiled, because opening truncates: an exception thrown
    // earlier leaves an existing file as it was.
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(creator.Records()),
               std::streamsize(std::size_t(creator.RecordCount()) * waldr::kFilterRecordSize));
    // A failed open or write stays in the stream state, so this one test covers opening, writing
    // and flushing.
    if (!file.flush()) throw std::runtime_error(out.string() + ": cannot be written");
    std::cerr << creator.RecordCount() << " records\n";
    return 0;
}

pavisectl::RegisterCommand reg(
    "compile",
    "compile --level low|middle|high|custom|0..3 [--dir PROGRAMFOLDER] [--lan ADDR[/PREFIX]]... "
    "--out FILE   (the filter table of a security level, 34-byte records; "
    "a LAN address without a prefix takes its class mask)",
    RunCompile);

}  // namespace
