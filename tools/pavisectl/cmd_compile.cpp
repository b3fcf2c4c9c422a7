// pavisectl compile: the filter table the program would load for a security
// level, written as raw 34-byte records.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "driverlink/FilterCreator.h"
#include "platform/ProgramFolder.h"
#include "store/TDM.h"
#include "tools/pavisectl/Command.h"

namespace {

namespace fs = std::filesystem;

// Matches exactly, so "High" is refused. Level 4 has no word and can be given only as a number.
store::TSaftyLevel ParseLevel(const std::string& text) {
    static const std::map<std::string, store::TSaftyLevel> names = {
        {"low", store::slLow},       {"middle", store::slMiddle}, {"high", store::slHigh},
        {"custom", store::slCustom}, {"0", store::slLow},         {"1", store::slMiddle},
        {"2", store::slHigh},        {"3", store::slCustom},      {"4", store::slNoSet}};
    const auto it = names.find(text);
    if (it == names.end()) throw pavisectl::UsageError("--level is low, middle, high, custom or 0..4");
    return it->second;
}

int RunCompile(const pavisectl::Args& args) {
    fs::path programDir;
    fs::path out;
    std::string level;
    std::vector<std::string> lan;
    // Options come in pairs, and the word after an option is its value even if it looks like
    // another option. Repeated --lan values add up; for the other options the last one wins.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i + 1 >= args.size()) throw pavisectl::UsageError(args[i] + " needs a value");
        const std::string& word = args[i];
        const std::string& value = args[++i];
        if (word == "--level")
            level = value;
        else if (word == "--dir")
            programDir = value;
        else if (word == "--lan")
            lan.push_back(value);
        else if (word == "--out")
            out = value;
        else
            throw pavisectl::UsageError("unknown option " + word);
    }
    // These checks and the two below come before the output is opened, because opening truncates
    // it: a mistyped level leaves an existing file as it was.
    if (level.empty() || out.empty()) throw pavisectl::UsageError("--level and --out are required");
    const store::TSaftyLevel safty = ParseLevel(level);
    if (programDir.empty()) programDir = platform::ProgramFolder();
    if (!fs::is_directory(programDir)) throw std::runtime_error(programDir.string() + ": no such program folder");

    store::TDM dm(programDir);
    // No masks can be given on the command line, so the creator gets an empty list. It receives
    // pointers to lan, masks and the tables of dm, which are declared before it and so outlive it.
    const std::vector<std::string> masks;
    pavise::TFilterCreator creator;
    creator.SetIPRules(&dm.tblIPRules, [&dm] { dm.OpenIPRules(); });
    creator.SetDefaultIPRules(&dm.tblDefaultIPRules, [&dm] { dm.OpenDefaultIPRules(); });
    creator.SetLocalNetIP(&lan);
    creator.SetLocalNetMask(&masks);
    // Set after the rule tables and local addresses, and before the records are read.
    creator.SetFilterLevel(safty);

    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    // The file has no header: 3 records make exactly 102 bytes.
    file.write(reinterpret_cast<const char*>(creator.Records()),
               std::streamsize(std::size_t(creator.RecordCount()) * waldr::kFilterRecordSize));
    // A stream that failed to open stays failed, so this one test covers opening, writing and
    // flushing.
    if (!file.flush()) throw std::runtime_error(out.string() + ": cannot be written");
    std::cerr << creator.RecordCount() << " records\n";
    return 0;
}

pavisectl::RegisterCommand reg("compile",
                               "compile --level low|middle|high|custom|0..4 [--dir PROGRAMFOLDER] [--lan ADDR]... "
                               "--out FILE   (the filter table of a security level, 34-byte records)",
                               RunCompile);

}  // namespace
