/*
 * Runs the built pavisectl as a separate process and checks its exit status and printed lines.
 * RunProcInfo passes one argument, a file path or a process id, collects standard output through a
 * pipe and then reaps the child. The test is skipped when the program has not been built.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Result {
    // Stays -1 when the pipe or the start fails, which matches neither expected status, 0 or 1.
    int status = -1;
    std::string out;
};

Result RunProcInfo(const std::string& what) {
    const std::string tool = std::string(PAVISE_PROGRAM_DIR) + "/pavisectl";
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    std::vector<char*> argv = {const_cast<char*>(tool.c_str()), const_cast<char*>("procinfo"),
                               const_cast<char*>(what.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read loop would never see end of file.
    close(pipefd[1]);
    Result r;
    char buf[4096];
    // Output is drained before waiting; a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) r.out.append(buf, std::size_t(n));
    close(pipefd[0]);
    if (rc == 0 && waitpid(pid, &r.status, 0) == pid) r.status = WEXITSTATUS(r.status);
    return r;
}

TEST(ProcInfoCommand, PrintsPathDateAndTheTwelveValuesInOrder) {
    if (!std::filesystem::exists(std::string(PAVISE_PROGRAM_DIR) + "/pavisectl")) GTEST_SKIP() << "pavisectl not built";
    for (const std::string& what : {std::string("/usr/bin/sleep"), std::to_string(getpid())}) {
        const Result r = RunProcInfo(what);
        ASSERT_EQ(r.status, 0) << what;
        std::istringstream lines(r.out);
        std::vector<std::string> keys;
        // A line without '=' is kept whole, so any stray output breaks the comparison.
        for (std::string line; std::getline(lines, line);) keys.push_back(line.substr(0, line.find('=')));
        const std::vector<std::string> expected = {
            "Path",         "CreationDate",     "Comments",       "InternalName",    "ProductName",
            "CompanyName",  "LegalCopyright",   "ProductVersion", "FileDescription", "LegalTrademarks",
            "PrivateBuild", "OriginalFilename", "SpecialBuild",   "FileVersion"};
        EXPECT_EQ(keys, expected) << r.out;
    }
    const Result sleep = RunProcInfo("/usr/bin/sleep");
    EXPECT_NE(sleep.out.find("Path=/usr/bin/sleep\n"), std::string::npos);
    EXPECT_NE(sleep.out.find("ProductName=coreutils\n"), std::string::npos);
    EXPECT_EQ(sleep.out.find("CreationDate=\n"), std::string::npos);
    // The impossible ids below include 4294967296, which is 2^32 and would become 0 if cut to 32
    // bits, and a number too large for 64 bits.
    EXPECT_EQ(RunProcInfo("999999999").status, 1);  // no such process
    // Ids no process can have are errors, never taken for file names.
    for (const char* impossible : {"0", "-1", "99999999999999999999", "4294967296"})
        EXPECT_EQ(RunProcInfo(impossible).status, 1) << impossible;
    EXPECT_EQ(RunProcInfo("/no/such/program").status, 1);
}

}  // namespace
