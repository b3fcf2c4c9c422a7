#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <string>
#include <vector>

#include "TestHelpers.h"
#include "store/CipherStreams.h"
#include "store/RC6.h"

using testing_helpers::ReadFile;
using testing_helpers::TempDir;
using testing_helpers::WriteFile;

namespace {

// status is the exit code, or -1 if the program did not exit normally.
struct Result {
    int status;
    std::string out;
};

// Runs pavisectl in `dir` with the given arguments (already shell-quoted).
Result RunCtl(const std::filesystem::path& dir, const std::string& args) {
    // The key variable is removed so that the caller's environment cannot change the cipher
    // results. Error output joins out, but when args redirects standard output to a file, error
    // output follows it there, because 2>&1 comes last.
    const std::string command =
        "cd '" + dir.string() + "' && env -u PAVISE_CIPHER_KEY '" PAVISE_PROGRAM_DIR "/pavisectl' " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    Result result{-1, {}};
    char buffer[4096];
    // Reads to the end before pclose, so a program with much output is not left blocked on a full
    // pipe.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(Pavisectl, CipherRoundTripsThroughTheFileFormat) {
    TempDir dir;
    // 17 bytes is one more than a 16-byte block, so the file grows to 32 bytes. The true length is
    // not kept: decrypting gives the text plus 15 zero bytes.
    WriteFile(dir.path / "plain", "seventeen bytes!!");
    ASSERT_EQ(RunCtl(dir.path, "cipher encrypt < plain > enc").status, 0);
    store::TRC6 cipher("MORVAL");
    EXPECT_EQ(ReadFile(dir.path / "enc"), store::EncipherBytes(cipher, "seventeen bytes!!"));
    ASSERT_EQ(RunCtl(dir.path, "cipher decrypt < enc > back").status, 0);
    EXPECT_EQ(ReadFile(dir.path / "back"), "seventeen bytes!!" + std::string(15, '\0'));

    ASSERT_EQ(RunCtl(dir.path, "cipher encrypt --key other < plain > enc2").status, 0);
    store::TRC6 other("other");
    EXPECT_EQ(ReadFile(dir.path / "enc2"), store::EncipherBytes(other, "seventeen bytes!!"));
    EXPECT_EQ(RunCtl(dir.path, "cipher sideways").status, 2);
}

TEST(Pavisectl, ConfigSetAndShow) {
    TempDir dir;
    // The folder is empty at this point, so the set itself has to create config.ini.
    EXPECT_EQ(RunCtl(dir.path, "config set Safty_Level=2 Local_Net_Ip_0=10.0.0.1 Local_Net_Mask_0=255.0.0.0").status,
              0);
    const Result shown = RunCtl(dir.path, "config show");
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find("Safty_Level=2\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Local_Net_Ip_0=10.0.0.1\nLocal_Net_Mask_0=255.0.0.0\n"), std::string::npos);

    // Each message begins with the file concerned: config.ini unless the arguments name another.
    const struct {
        const char* args;
        const char* message;
    } failures[] = {
        {"config set Safty_Level=9", "config.ini: Safty_Level"},
        {"config set Bogus=1", "config.ini: unknown key 'Bogus'"},
        {"config set Local_Net_Ip_3=1.1.1.1", "config.ini: Local_Net_Ip_3"},
        {"config show missing.ini", "missing.ini: no such file"},
        {"config set Run_At_Start=x new.ini", "new.ini: Run_At_Start takes a number"},
    };
    for (const auto& f : failures) {
        const Result r = RunCtl(dir.path, f.args);
        EXPECT_EQ(r.status, 1) << f.args;
        EXPECT_NE(r.out.find(f.message), std::string::npos) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path / "new.ini")) << "a rejected set creates no file";
}

// Input a newcomer gets wrong: each is refused with what was wrong and what is
// accepted, 2 for a usage error and 1 for input that is not what it should be;
// nothing is written.
TEST(Pavisectl, WrongInputIsRefusedSayingWhatIsAccepted) {
    TempDir dir;
    WriteFile(dir.path / "config.ini", "[System]\n");
    WriteFile(dir.path / "plain.txt", "not enciphered\n");
    const std::string compile = "compile --level middle --dir '" PAVISE_PROGRAM_DIR "' --out out.bin ";
    const struct {
        std::string args;
        int status;
        const char* message;
    } cases[] = {
        {compile + "--lan 999.1.1.1", 2, "--lan '999.1.1.1': not an IPv4 address; give a.b.c.d or a.b.c.d/PREFIX"},
        {compile + "--lan garbage", 2, "--lan 'garbage': not an IPv4 address"},
        {compile + "--lan 10.0.0.1/33", 2, "--lan '10.0.0.1/33': the prefix is not a number 1..32"},
        {compile + "--lan 10.0.0.1/", 2, "the prefix is not a number 1..32"},
        {compile + "--lan 0.0.0.0", 2, "--lan '0.0.0.0': not the address of a machine"},
        {compile + "--level 4", 2, "--level 4 means no level is set and compiles no rule at all; give low, middle"},
        {compile + "--level medium", 2, "--level 'medium' is not a level; give low, middle, high, custom or 0..3"},
        {"rules dump config.ini", 1, "config.ini: not a rule file: its 9 bytes are less than one cipher block"},
        {"cipher decrypt < plain.txt", 1,
         "standard input is not enciphered text: its 15 bytes are not whole 16-byte cipher blocks"},
    };
    for (const auto& c : cases) {
        const Result r = RunCtl(dir.path, c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << ": " << r.out;
        EXPECT_FALSE(std::filesystem::exists(dir.path / "out.bin")) << c.args;
    }
}

}  // namespace

// Every sub-command the overview lists explains itself, whichever way it is asked
// and wherever --help stands.
TEST(Pavisectl, EverySubCommandAnswersHelp) {
    TempDir dir;
    const Result overview = RunCtl(dir.path, "--help");
    ASSERT_EQ(overview.status, 0);
    std::vector<std::string> names;
    // The leading newline and indent match only at the start of a listed line, not where the
    // program name occurs inside a sentence.
    const std::string line = "\n  pavisectl ";
    for (std::size_t at = 0; (at = overview.out.find(line, at)) != std::string::npos;) {
        at += line.size();
        // The name ends at the next blank or newline, so a line starting "  pavisectl config "
        // yields "config". A command listed on several lines is simply tested again.
        names.push_back(overview.out.substr(at, overview.out.find_first_of(" \n", at) - at));
    }
    // Guards against a changed overview layout: with no names found, the loop below would pass
    // without testing anything.
    ASSERT_GE(names.size(), 10u) << overview.out;
    for (const auto& name : names)
        for (const std::string& asked :
             {name + " --help", "help " + name, name + " -h", name + " --records x --help"}) {
            const Result r = RunCtl(dir.path, asked);
            EXPECT_EQ(r.status, 0) << asked << ": " << r.out;
            // rfind with position 0 tests for a prefix; the blank after the name keeps a longer
            // name from matching.
            EXPECT_EQ(r.out.rfind("usage: pavisectl " + name + " ", 0), 0u) << asked << ": " << r.out;
        }
    EXPECT_EQ(RunCtl(dir.path, "help nosuch").status, 2);
}
