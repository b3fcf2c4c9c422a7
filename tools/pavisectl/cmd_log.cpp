// `pavisectl log --records FILE`: words a file of packet log records the way
// the program's log shows them, with the port names of the installation.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "platform/ProgramFolder.h"
#include "tools/pavisectl/Command.h"
#include "tools/pavisectl/LogPrinter.h"

namespace {

using pavisectl::LogPrinter;
namespace fs = std::filesystem;

// Words a file of stored log records as text on the command line. ParseOptions() settles the three
// options, ReadRecords() loads the file and refuses a partial record, and Log() hands the bytes to
// a LogPrinter built from the folder and time text.
struct LogOptions {
    fs::path records;
    fs::path programDir;
    std::string time;
};

// Each option takes a value, so the missing value is tested before the name is: a lone unknown
// word is reported as lacking a value. A repeated option keeps its last value.
LogOptions ParseOptions(const pavisectl::Args& args) {
    LogOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& word = args[i];
        if (i + 1 >= args.size()) throw pavisectl::UsageError("missing value after " + word);
        if (word == "--records")
            options.records = args[++i];
        else if (word == "--dir")
            options.programDir = args[++i];
        else if (word == "--time")
            options.time = args[++i];
        else
            throw pavisectl::UsageError("unknown option " + word);
    }
    if (options.records.empty()) throw pavisectl::UsageError("--records FILE is required");
    // The installed program folder is looked up only when --dir left the path empty.
    if (options.programDir.empty()) options.programDir = platform::ProgramFolder();
    return options;
}

std::string ReadRecords(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path.string() + ": cannot be read");
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // With 34-byte records, 68 bytes pass as two and 70 are refused. An empty file passes as zero
    // records.
    if (bytes.size() % waldr::kFilterRecordSize != 0)
        throw std::runtime_error(path.string() + ": " + std::to_string(bytes.size()) +
                                 " bytes is not a whole number of " + std::to_string(waldr::kFilterRecordSize) +
                                 "-byte log records");
    return bytes;
}

int Log(const pavisectl::Args& args) {
    const auto options = ParseOptions(args);
    const auto bytes = ReadRecords(options.records);
    // The printer is a temporary that reads straight from bytes, which outlives the statement.
    LogPrinter(options.programDir, "log", options.time)
        .Print(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return 0;
}

pavisectl::RegisterCommand reg("log",
                               "log --records FILE [--dir PROGRAMFOLDER] [--time TEXT]   "
                               "(word 34-byte packet log records; port names from PROGRAMFOLDER/Protocol.dat)",
                               Log);

}  // namespace
