// Processes in mount namespaces of their own, named as root reads them: a
// path counts only where it is the machine's path of the file the process
// runs; any other process is named by its sandbox.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "TestCgroup.h"
#include "platform/identity/Establish.h"
#include "platform/identity/ProcessIdentity.h"

namespace {

using identity::Establish;
using identitytest::Channel;
using identitytest::Probe;
using identitytest::TestCgroup;
namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr uid_t kNobody = 65534;

// A folder of the test's own, open to every user (an impostor runs as nobody).
struct TempFolder {
    fs::path path = fs::temp_directory_path() / ("pavise-mountns-" + std::to_string(::getpid()));
    TempFolder() {
        fs::create_directories(path);
        fs::permissions(path, fs::perms(0755));
    }
    ~TempFolder() { fs::remove_all(path); }
};

// The text /proc/PID/exe reads as, once the process runs `path`.
std::string ExeOnceItRuns(pid_t pid, const std::string& path) {
    const fs::path exe = "/proc/" + std::to_string(pid) + "/exe";
    std::error_code error;
    std::string link;
    for (int i = 0; i < 250; ++i) {
        link = fs::read_symlink(exe, error).string();
        if (link == path) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return link;
}

struct stat StatOf(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st;
}

// What `unshare -Urm` gives any user: as nobody, a user and a mount namespace
// (and a cgroup namespace when asked); then `bindFrom`, when given, is bound
// over `program`, which is then run. The bind stays in that namespace.
int InOwnNamespace(int moreFlags, bool asNobody, const char* bindFrom, const char* program) {
    if (asNobody && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                     ::setresuid(kNobody, kNobody, kNobody) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0))
        return 1;
    if (::unshare((asNobody ? CLONE_NEWUSER : 0) | CLONE_NEWNS | moreFlags) != 0) return 2;
    if (asNobody) {
        std::ofstream map("/proc/self/uid_map");
        map << "0 " << kNobody << " 1" << std::flush;
        if (!map) return 3;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 4;
    if (bindFrom && ::mount(bindFrom, program, nullptr, MS_BIND, nullptr) != 0) return 5;
    ::execl(program, program, "10", nullptr);
    return 127;
}

TEST(MountNamespace, APathCountsOnlyWhereItIsTheMachinesPathOfTheFileRun) {
    TempFolder folder;
    const fs::path impostor = folder.path / "impostor";
    fs::copy_file(fs::canonical("/bin/sleep"), impostor);
    const std::string allowed = fs::canonical("/bin/true").string();
    const std::string sleepPath = fs::canonical("/bin/sleep").string();

    // A cgroup name that holds what the identity's text must not carry bare.
    TestCgroup cgroup;
    const fs::path oddCgroup = cgroup.Path() / "a b:c%";
    fs::create_directory(oddCgroup);
    const struct RemovedAtEnd {
        fs::path folder;
        ~RemovedAtEnd() { ::rmdir(folder.c_str()); }
    } removeOddCgroup{oddCgroup};
    const std::string oddCgroupText = "/" + cgroup.Path().filename().string() + "/a%20b%3Ac%25";

    enum class Then { Run, RemoveFile };
    const struct Case {
        const char* name;
        int flags;
        bool asNobody;
        const char* bindFrom;
        std::string program;
        Then then;
        std::string expected;
    } cases[] = {
        {"an impostor bound over an allowed path", 0, true, impostor.c_str(), allowed, Then::Run,
         "namespace:" + allowed},
        {"an impostor whose own file is then removed", 0, true, impostor.c_str(), allowed, Then::RemoveFile,
         "namespace:" + allowed},
        {"an impostor in a cgroup namespace too", CLONE_NEWCGROUP, true, impostor.c_str(), allowed, Then::Run,
         "container:" + oddCgroupText + ":" + allowed},
        // A service with a private /tmp: its programs are the machine's own.
        {"a mount namespace that runs a machine file", 0, false, nullptr, sleepPath, Then::Run, sleepPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!fs::exists(impostor)) fs::copy_file(fs::canonical("/bin/sleep"), impostor);
        const struct stat runs = StatOf(c.bindFrom ? c.bindFrom : c.program);
        Probe process([&](const Channel&) {
            if (c.flags & CLONE_NEWCGROUP) {
                std::ofstream procs(oddCgroup / "cgroup.procs");
                procs << ::getpid() << std::flush;
                if (!procs) return 99;
            }
            return InOwnNamespace(c.flags, c.asNobody, c.bindFrom, c.program.c_str());
        });
        ASSERT_EQ(ExeOnceItRuns(process.Pid(), c.program), c.program);
        if (c.then == Then::RemoveFile) {
            fs::remove(impostor);
            ASSERT_EQ(ExeOnceItRuns(process.Pid(), c.program + " (deleted)"), c.program + " (deleted)");
        }
        const auto found = Establish(process.Pid());
        ASSERT_TRUE(found);
        EXPECT_EQ(found->path, c.expected);
        EXPECT_EQ(found->device, runs.st_dev);
        EXPECT_EQ(found->inode, runs.st_ino);
        EXPECT_EQ(found->uid, c.asNobody ? kNobody : 0u);
        const auto record = identity::Encode(*found);
        ASSERT_TRUE(record);
        EXPECT_EQ(identity::Decode(*record), found);
    }
}

// A sandbox as Flatpak makes one: a mount namespace whose root is a tmpfs
// holding /usr of the machine, `prepare`'s /.flatpak-info and the program, a
// copy of sleep made at `program` (an absolute path) after the root changed.
int FlatpakLike(const fs::path& root, const std::function<bool(const fs::path&)>& prepare, const std::string& program) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 1;
    if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) return 2;
    std::error_code error;
    fs::create_directories(root / "usr");
    fs::create_directories(root / "old");
    for (const char* link : {"bin", "lib", "lib64", "sbin"})
        fs::create_symlink(std::string("usr/") + link, root / link);
    if (::mount("/usr", (root / "usr").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return 3;
    if (!prepare(root)) return 4;
    if (::syscall(SYS_pivot_root, root.c_str(), (root / "old").c_str()) != 0 || ::chdir("/") != 0 ||
        ::umount2("/old", MNT_DETACH) != 0)
        return 5;
    // Folder by folder: the whole path may be longer than a path given to mkdir.
    const fs::path path(program);
    for (const auto& folder : path.parent_path().relative_path()) {
        ::mkdir(folder.c_str(), 0755);
        if (::chdir(folder.c_str()) != 0) return 6;
    }
    if (!fs::copy_file("/usr/bin/sleep", path.filename(), error)) return 7;
    ::execl(("./" + path.filename().string()).c_str(), "x", "10", nullptr);
    return 127;
}

std::function<bool(const fs::path&)> InfoText(std::string text) {
    return [text = std::move(text)](const fs::path& root) {
        std::ofstream(root / ".flatpak-info", std::ios::binary) << text;
        return true;
    };
}

TEST(MountNamespace, AFlatpakSandboxIsNamedByItsApplicationIdTakenSafely) {
    TempFolder folder;
    const std::string program = "/app/bin/x";
    const std::string named = "flatpak:org.example.Test:" + program;
    const std::string unnamed = "namespace:" + program;
    const std::string valid = "[Application]\nname=org.example.Test\n";
    const std::string longest = "org.example." + std::string(255 - 12, 'a');
    // Only whole lines of the first 16 KiB are read: this one is cut just
    // after "org.example.Test" and must not be taken for it.
    std::string cutLine = "[Application]\n";
    cutLine += "#" + std::string(16 * 1024 - cutLine.size() - 1 - 1 - 21, 'c') + "\n";
    cutLine += "name=org.example.Test";
    cutLine += "ing\n";
    const struct {
        const char* name;
        std::function<bool(const fs::path&)> prepare;
        std::string expected;
        std::function<bool(pid_t)> untouched = [](pid_t) { return true; };
    } cases[] = {
        {"an application id", InfoText(valid), named},
        {"other groups, spaces, CRLF",
         InfoText("[Instance]\nname=org.evil.App\n\n# c\n[Application]\r\n  name = org.example.Test \r\nruntime=x\n"),
         named},
        {"the longest id", InfoText("[Application]\nname=" + longest + "\n"), "flatpak:" + longest + ":" + program},
        {"a huge file, the id at its start", InfoText(valid + std::string(1 << 20, '#')), named},
        {"no file", [](const fs::path&) { return true; }, unnamed},
        {"an empty file", InfoText(""), unnamed},
        {"the name in another group only", InfoText("[Instance]\nname=org.example.Test\n"), unnamed},
        {"a huge file, the id past the bound", InfoText(std::string(1 << 20, '\n') + valid), unnamed},
        {"a huge line", InfoText("[Application]\nname=org.example.Test" + std::string(1 << 20, 'x')), unnamed},
        {"a line cut by the bound", InfoText(cutLine), unnamed},
        {"an id too long", InfoText("[Application]\nname=" + longest + "a\n"), unnamed},
        {"a colon", InfoText("[Application]\nname=org.example.Te:st\n"), unnamed},
        {"a slash", InfoText("[Application]\nname=org.example/../../usr/bin/true\n"), unnamed},
        {"a terminal escape", InfoText("[Application]\nname=org.example.Test\x1b]0;x\x07\n"), unnamed},
        {"a NUL", InfoText("[Application]\nname=org.example.Test\0.x\n"s), unnamed},
        {"not ASCII", InfoText("[Application]\nname=org.例子.Test\n"), unnamed},
        {"two elements", InfoText("[Application]\nname=org.example\n"), unnamed},
        {"an empty element", InfoText("[Application]\nname=org..example.Test\n"), unnamed},
        {"an element starting with a digit", InfoText("[Application]\nname=org.example.1Test\n"), unnamed},
        {"a symlink to a valid file",
         [&](const fs::path& root) {
             std::ofstream(root / "info") << valid;
             fs::create_symlink("info", root / ".flatpak-info");
             return true;
         },
         unnamed},
        {"a folder", [](const fs::path& root) { return fs::create_directory(root / ".flatpak-info"); }, unnamed},
        {"a device node",
         [](const fs::path& root) {
             return ::mknod((root / ".flatpak-info").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
         },
         unnamed},
        // A FIFO holding a valid text, which nobody may have read.
        {"a FIFO",
         [&](const fs::path& root) {
             const fs::path fifo = root / ".flatpak-info";
             if (::mkfifo(fifo.c_str(), 0644) != 0) return false;
             const int end = ::open(fifo.c_str(), O_RDWR);  // kept open across the exec
             return end >= 0 && ::write(end, valid.data(), valid.size()) == ssize_t(valid.size());
         },
         unnamed,
         [&](pid_t pid) {
             const std::string fifo = "/proc/" + std::to_string(pid) + "/root/.flatpak-info";
             const int end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             int unread = -1;
             const bool ok = end >= 0 && ::ioctl(end, FIONREAD, &unread) == 0;
             if (end >= 0) ::close(end);
             return ok && unread == int(valid.size());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe sandbox([&](const Channel&) { return FlatpakLike(folder.path, c.prepare, program); });
        ASSERT_EQ(ExeOnceItRuns(sandbox.Pid(), program), program);
        const auto found = Establish(sandbox.Pid());
        ASSERT_TRUE(found);
        EXPECT_EQ(found->path, c.expected);
        EXPECT_TRUE(identity::Encode(*found));
        EXPECT_TRUE(c.untouched(sandbox.Pid()));
    }
}

// The longest path a process can run from, named with its sandbox, no longer
// fits the record: it is not sent, so its question is refused.
TEST(MountNamespace, ANameTooLongForTheRecordIsNotSent) {
    TempFolder folder;
    std::string program;
    for (int i = 0; i < 16; ++i) program += "/" + std::string(250, 'd');
    program += "/" + std::string(4090 - program.size() - 1, 'x');
    Probe sandbox([&](const Channel&) {
        return FlatpakLike(
            folder.path, [](const fs::path&) { return true; }, program);
    });
    ASSERT_EQ(ExeOnceItRuns(sandbox.Pid(), program), program);
    const auto found = Establish(sandbox.Pid());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, "namespace:" + program);
    EXPECT_GT(found->path.size(), identity::kIdentityPathMax);
    EXPECT_FALSE(identity::Encode(*found));
}

}  // namespace
