// Shell commands and the package as CPack builds it from this build folder,
// for the packaging tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pavise::test {

namespace fs = std::filesystem;

struct Result {
    int status = -1;
    std::string out;
};

inline Result Shell(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    Result run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

inline std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds the package into `dir` (about 2 s); the .deb, or an empty path with
// CPack's output in `log`.
inline fs::path BuildPackage(const fs::path& dir, std::string& log) {
    fs::create_directories(dir);
    const Result built = Shell("cd " + Quote(dir) + " && cpack -G DEB -B " + Quote(dir) + " --config " +
                               Quote(fs::path(PAVISE_BUILD_DIR) / "CPackConfig.cmake"));
    log = built.out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".deb") return e.path();
    return {};
}

}  // namespace pavise::test
