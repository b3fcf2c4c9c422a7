#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/CipherStreams.h"
#include "store/RC6.h"

namespace fs = std::filesystem;

namespace {

struct Result {
    // The exit code, or -1 when the program did not end by exiting, which matches none of the
    // expected codes.
    int status;
    std::string out;  // standard output and error
};

// The folder name holds the process id, so parallel test processes stay apart. Tests within one
// process share the name, which is why SetUp clears it first.
class RulesCommand : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("pavise-rules-cmd-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The arguments go to the shell as they are, so a caller must quote paths itself. The key
    // variable is removed from the environment, or a value set on the machine would change which
    // key the program uses. Pass false for withStderr when the output is compared exactly.
    Result Run(const std::string& args, bool withStderr = true) {
        const std::string command = "cd '" + dir_.string() +
                                    "' && env -u PAVISE_CIPHER_KEY '" PAVISE_PROGRAM_DIR "/pavisectl' " + args +
                                    (withStderr ? " 2>&1" : " 2>/dev/null");
        FILE* pipe = ::popen(command.c_str(), "r");
        Result r{-1, {}};
        char buffer[4096];
        // Reads to the end before closing the pipe, so the program can finish writing and long
        // output arrives whole.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) r.out.append(buffer, n);
        const int status = ::pclose(pipe);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }
    void Write(const std::string& name, const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the program starts.
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name) {
        // An absolute name replaces dir_ in the joined path; the shipped files are read this way.
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path dir_;
};

// The 23 columns in the order a dump prints them. Tests compare against this text exactly, so a
// new or moved field has to be changed here too.
const char* const kIPHeader =
    "Name\tFilterDesc\tOrderID\tRemoteIPType\tRemoteIP\tRemoteIPMask\tRemotePort\tRemotePort2\tLocalPort\tLocalPort2\t"
    "EtherType\tProtocolOnIP\tTCPFlags\tICMPType\tICMPCode\tFilterAction\tAlertType\tDirection\tPriority\tUse\tHigh\t"
    "Middle\tLow\n";

TEST_F(RulesCommand, LoadThenDumpGivesTheSourceBack) {
    // OrderID is computed on loading; a backslash escape keeps tabs and line breaks.
    const std::string source =
        std::string(kIPHeader) +
        "禁止 ping\t来自外网\\t的\\r\\n回显 "
        "\\\\\t0800-01-0001\t0\t\t\t0\t0\t0\t0\t2048\t1\t0\t8\t255\t0\t5\t0\t1\t1\t1\t1\t0\n"
        "NetBIOS\t\t0800-06-0002\t1\t\t\t\t\t137\t139\t2048\t6\t2\t255\t255\t1\t0\t0\t2\t0\t0\t0\t1\n";
    Write("ip.txt", source);
    ASSERT_EQ(Run("rules load ip.txt IPRule.dat").status, 0);
    const Result dump = Run("rules dump IPRule.dat", false);
    EXPECT_EQ(dump.status, 0);
    EXPECT_EQ(dump.out, source);

    store::TRC6 cipher("MORVAL");
    const std::string plain = store::DecipherBytes(cipher, Read("IPRule.dat"));
    const std::size_t texts = 9 + 19 + 12 + 7 + 12;  // GBK bytes of the names, descriptions and keys
    // 414 bytes of header and descriptors, 107 fixed bytes for each of two records and 59 of text
    // make 687, rounded up to whole 16-byte blocks: 688.
    EXPECT_EQ(plain.size(), (414 + 2 * 107 + texts + 15) / 16 * 16);
}

TEST_F(RulesCommand, ColumnsMatchByNameInAnyOrderAndCase) {
    Write("app.txt", "nactionwhenaccessnet\tcAppModuleName\n2\t/usr/bin/x\n");
    ASSERT_EQ(Run("rules load app.txt AppRule.dat").status, 0);
    const Result dump = Run("rules dump AppRule.dat", false);
    // The first column is empty, the path is second, and fifteen tabs lead to the value 2 in the
    // seventeenth and last column.
    EXPECT_EQ(dump.out.substr(dump.out.find('\n') + 1), "\t/usr/bin/x" + std::string(15, '\t') + "2\n");

    Write("empty.txt", "cAppName\n");
    ASSERT_EQ(Run("rules load empty.txt Empty.dat").status, 0);
    EXPECT_EQ(Read("Empty.dat").size(), 384u);
}

TEST_F(RulesCommand, ErrorsNameTheFileAndTheProblem) {
    Write("garbage.dat", std::string(64, 'x'));
    const struct {
        const char* source;
        const char* args;
        int status;
        const char* message;
    } cases[] = {
        {"Name\tBogus\n", "rules load s.txt out.dat", 1, "s.txt: line 1: 'Bogus' is not a field"},
        {"Name\tcAppName\n", "rules load s.txt out.dat", 1, "s.txt: line 1: the columns mix"},
        {"Name\tName\n", "rules load s.txt out.dat", 1, "column 'Name' appears twice"},
        {"Name\tUse\nok\t1\nbad\tx\n", "rules load s.txt out.dat", 1,
         "s.txt: line 3: column Use: 'x' is not a valid integer"},
        {"Name\na\tb\n", "rules load s.txt out.dat", 1, "line 2: 2 values for 1 columns"},
        {"Name\na\\q\n", "rules load s.txt out.dat", 1, "line 2: unknown escape '\\q'"},
        {"RemoteIP\n192.168.100.100x\n", "rules load s.txt out.dat", 1, "longer than the field's 15 bytes"},
        {"", "rules load missing.txt out.dat", 1, "missing.txt"},
        {"Name\nx\n", "rules load s.txt no/such/dir/out.dat", 1, "no/such/dir/out.dat"},
        {"", "rules dump garbage.dat", 1,
         "garbage.dat: not a rule file: deciphered, it does not begin with a rule table"},
        {"", "rules dump", 2, "usage"},
        {"", "rules twist a b", 2, "unknown sub-command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Write("s.txt", c.source);
        const Result r = Run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(dir_ / "out.dat"));
    }
}

// A file cut short: what was read is printed, the damage said on standard
// error, and the status tells it apart from success (0) and unreadable (1).
TEST_F(RulesCommand, DumpOfADamagedFilePrintsWhatItReadAndExitsTwo) {
    std::string source = kIPHeader;
    // Rows with fewer values than columns are accepted, unlike rows with more.
    for (int i = 0; i < 40; ++i) source += "rule" + std::to_string(i) + "\n";
    Write("ip.txt", source);
    ASSERT_EQ(Run("rules load ip.txt IPRule.dat").status, 0);
    const std::string whole = Read("IPRule.dat");
    Write("IPRule.dat", whole.substr(0, whole.size() / 2));
    const Result out = Run("rules dump IPRule.dat", false);
    EXPECT_EQ(out.status, 2);
    EXPECT_TRUE(out.out.starts_with(kIPHeader)) << out.out;
    // The tab keeps rule10 to rule19 from matching.
    EXPECT_NE(out.out.find("rule1\t"), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find("rule39\t"), std::string::npos);
    const Result both = Run("rules dump IPRule.dat");
    EXPECT_NE(both.out.find("IPRule.dat: the file is damaged"), std::string::npos) << both.out;
}

// Cuts inside the descriptors and right after a record at a block boundary
// leave no record cut off, yet the file is not whole.
TEST_F(RulesCommand, DumpOfAShippedFileCutAtABlockBoundaryExitsTwo) {
    const std::string app = Read(PAVISE_PROGRAM_DIR "/rules/AppRule.dat");
    const std::string ip = Read(PAVISE_PROGRAM_DIR "/rules/IPRule.dat");
    // Each length is a multiple of 16 (3184 is 199 blocks), so no cut can be told by a partial
    // cipher block.
    const struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"application rules cut to one block", app.substr(0, 16)},
        {"application rules cut to two blocks", app.substr(0, 32)},
        {"IP rules cut inside the descriptors", ip.substr(0, 256)},
        {"IP rules cut right after a record", ip.substr(0, 3184)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Write("Cut.dat", c.file);
        const Result r = Run("rules dump Cut.dat");
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("Cut.dat: the file is damaged"), std::string::npos) << r.out;
    }
    // The same file uncut gives 0, which shows that the cuts alone caused the status 2.
    Write("Whole.dat", ip);
    EXPECT_EQ(Run("rules dump Whole.dat").status, 0);
}

TEST_F(RulesCommand, KeyOptionChoosesTheCipherKey) {
    Write("ip.txt", "Name\nx\n");
    ASSERT_EQ(Run("rules load --key other ip.txt IPRule.dat").status, 0);
    store::TRC6 other("other");
    EXPECT_EQ(store::DecipherBytes(other, Read("IPRule.dat")).substr(0, 3), "Ver");
    // With only a name given, the key is computed from empty fields as zeros, and the other 20
    // columns stay empty.
    EXPECT_EQ(Run("rules dump IPRule.dat --key other", false).out,
              std::string(kIPHeader) + "x\t\t0000-00-0000" + std::string(20, '\t') + "\n");
}

TEST_F(RulesCommand, ShippedDefaultRulesLoadAndCoverEveryLevel) {
    const Result dump = Run("rules dump '" PAVISE_PROGRAM_DIR "/rules/DftIPRule.dat'", false);
    ASSERT_EQ(dump.status, 0);
    std::istringstream lines(dump.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line + "\n", kIPHeader);
    int perLevel[3] = {};  // High, Middle, Low: the last three columns
    while (std::getline(lines, line)) {
        // The line ends like "1<tab>1<tab>0", five characters with the flags at 0, 2 and 4. This
        // holds only while each flag is printed as one digit.
        const std::string flags = line.substr(line.size() - 5);
        for (int level = 0; level < 3; ++level) perLevel[level] += flags[2 * level] == '1';
    }
    for (int count : perLevel) EXPECT_GT(count, 0);
}

}  // namespace
