// `pavisectl log` run as users run it, on record files written here.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "driver/shared/DriverRecords.h"

namespace {

namespace fs = std::filesystem;

// `status` is the exit code, or -1 if the program did not exit normally.
struct Run {
    int status;
    std::string output;
};

// The command runs through a shell, so `args` is split at spaces. Standard error is merged into
// the output, which lets tests match messages and log text alike.
Run Pavisectl(const std::string& args) {
    const std::string command = std::string(PAVISE_PROGRAM_DIR) + "/pavisectl log " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    Run run{-1, {}};
    char buffer[4096];
    // Reads to end of file before pclose, appending by count so that zero bytes survive.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class PavisectlLog : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir = fs::temp_directory_path() / ("pavisectl_log_" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string WriteRecords(const std::string& bytes) {
        const auto path = dir / "records.bin";
        // The temporary stream is destroyed at the end of this statement, so the bytes are on file
        // before the path is returned. The name is fixed: a second call in a test replaces the
        // first file.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    fs::path dir;
};

// The raw bytes of one record, exactly as a record file holds them, so files of several records
// are plain concatenations.
std::string SynRecord() {
    waldr::PacketLogRecord r{};
    r.EtherType.setHost(waldr::kEtherTypeIPv4);
    r.IpProtocol = 6;
    r.RemoteAddr.setHost(0x0A000005);
    r.LocalPortLow = 80;
    r.RemotePortLow = 1025;
    r.TcpFlags = waldr::kTcpSyn;
    r.Direction = waldr::kDirReceive;
    r.Action = waldr::kActionBlock;
    r.AlertType = waldr::kAlertLog;
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

TEST_F(PavisectlLog, WordsRecordsWithTheShippedPortNames) {
    const auto run = Pavisectl("--records " + WriteRecords(SynRecord() + SynRecord()) + " --time 09:15:02");
    // The formatter's \r\n is expected as \n here, and the empty closing line yields the blank
    // line between records.
    const std::string one =
        "[09:15:02] 10.0.0.5试图连接本机的HTTP[80]端口，\n           TCP标志：S，\n           该操作被拒绝。\n\n";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, one + one);
}

TEST_F(PavisectlLog, WithoutPortNamesShowsNumbers) {
    // The test directory holds no Protocol.dat, so the port stays a number. The message is
    // printed, yet the exit code is still 0.
    const auto run = Pavisectl("--records " + WriteRecords(SynRecord()) + " --time t --dir " + dir.string());
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("Protocol.dat: No such file or directory"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[t] 10.0.0.5试图连接本机的80端口"), std::string::npos) << run.output;
}

TEST_F(PavisectlLog, RejectsBadInput) {
    // Unusable files give 1, wrong usage 2. One 34-byte record plus "x" makes the 35 bytes of the
    // first message.
    const struct {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"--records " + WriteRecords(SynRecord() + "x"), 1, "35 bytes is not a whole number of 34-byte log records"},
        {"--records " + (dir / "missing").string(), 1, "missing: cannot be read"},
        {"", 2, "--records FILE is required"},
        {"--records", 2, "missing value after --records"},
        {"--colour red", 2, "unknown option --colour"},
    };
    for (const auto& c : cases) {
        const auto run = Pavisectl(c.args);
        EXPECT_EQ(run.status, c.status) << c.args;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.args << ": " << run.output;
    }
}

// Zero bytes count as zero whole records, so this is no error. The exact comparison also rules out
// messages on standard error.
TEST_F(PavisectlLog, EmptyFileWordsNothing) {
    const auto run = Pavisectl("--records " + WriteRecords(""));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
}

}  // namespace
