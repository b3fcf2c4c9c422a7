// The identity of real processes read as root, and its byte record.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "TestCgroup.h"
#include "platform/identity/Establish.h"
#include "platform/identity/ProcessIdentity.h"

namespace {

using identity::Decode;
using identity::Encode;
using identity::Establish;
using identity::ProcessIdentity;
using identitytest::Channel;
using identitytest::Probe;
namespace fs = std::filesystem;

constexpr std::uint32_t kNobody = 65534;

std::string OwnExecutable() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs as nobody, unreadable to every other unprivileged process.
int HideAsNobody(const Channel& test) {
    // The groups go first, because after giving up the root uid the process may no longer change
    // them. The dumpable flag goes last, because a change of credentials resets it.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0 || ::prctl(PR_SET_DUMPABLE, 0) != 0)
        return 1;
    // The 'h' reports that the process is now hidden; waiting for an answer keeps it alive while
    // the test looks at it.
    return test.Send('h') && test.Receive<char>() ? 0 : 2;
}

TEST(Establish, NonDumpableProcessOfAnotherUserIsReadByRoot) {
    Probe hidden(HideAsNobody);
    // Without this wait the process could be examined while it is still root.
    ASSERT_EQ(hidden.Link().Receive<char>(), 'h');
    // What an unprivileged reader meets: the path is refused.
    const std::string exe = "/proc/" + std::to_string(hidden.Pid()) + "/exe";
    Probe reader([&](const Channel& test) {
        // Giving up all three uids also clears root's capabilities, so the read below is truly
        // unprivileged.
        if (::setresuid(kNobody, kNobody, kNobody) != 0) return 1;
        char buf[256];
        // Carries the errno back as the result, or 0 if the link could be read after all.
        const int error = ::readlink(exe.c_str(), buf, sizeof buf) < 0 ? errno : 0;
        return test.Send(error) ? 0 : 2;
    });
    EXPECT_EQ(reader.Link().Receive<int>(), EACCES);

    const auto identity = Establish(hidden.Pid());
    ASSERT_TRUE(identity);
    // The hidden process runs this same test binary, so the test's own executable supplies the
    // expected path, device and inode.
    struct stat own {};
    ASSERT_EQ(::stat("/proc/self/exe", &own), 0);
    EXPECT_EQ(identity->path, OwnExecutable());
    EXPECT_EQ(identity->uid, kNobody);
    EXPECT_EQ(identity->pid, std::uint32_t(hidden.Pid()));
    EXPECT_EQ(identity->device, own.st_dev);
    EXPECT_EQ(identity->inode, own.st_ino);
    EXPECT_GT(identity->startTime, 0u);
    // Releases the hidden process from its wait; exit code 0 then confirms that each of its steps
    // worked.
    hidden.Link().Send('g');
    EXPECT_EQ(hidden.Wait(), 0);
}

TEST(Establish, AProcessThatIsGoneHasNone) {
    Probe quick([](const Channel&) { return 0; });
    siginfo_t info{};
    // WNOWAIT waits for the exit without reaping, so the pid still exists as a zombie. The Wait
    // below reaps it, and the next check meets a pid with no process behind it.
    ASSERT_EQ(::waitid(P_PID, id_t(quick.Pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(Establish(quick.Pid())) << "a zombie runs no program";
    EXPECT_EQ(quick.Wait(), 0);
    EXPECT_FALSE(Establish(quick.Pid()));
    EXPECT_FALSE(Establish(0));
}

// Two processes started together differ by pid and may share a start tick;
// the same process read twice is the same identity.
TEST(Establish, ReadsTheSameProcessTheSameWay) {
    const auto first = Establish(::getpid());
    ASSERT_TRUE(first);
    EXPECT_EQ(Establish(::getpid()), first);
    EXPECT_EQ(first->uid, ::getuid());
}

// A program whose file is replaced (a package upgrade) or removed while it
// runs keeps the path it was started from and the old file's inode; a file
// that is really called "... (deleted)" keeps its whole name.
TEST(Establish, ProgramWhoseFileIsReplacedOrRemovedKeepsItsStartedPath) {
    // The test's pid in the name keeps parallel runs out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("pavise-identity-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path sleepBinary = fs::canonical("/bin/sleep");
    enum class Then { Replace, Remove, Keep };
    // The last name ends in the very suffix the kernel adds to the link of a removed file, so
    // cutting that suffix off unconditionally would fail here.
    const struct {
        const char* name;
        Then then;
    } cases[] = {{"tool", Then::Replace}, {"other", Then::Remove}, {"named (deleted)", Then::Keep}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path program = folder / c.name;
        fs::copy_file(sleepBinary, program, fs::copy_options::overwrite_existing);
        Probe running([&](const Channel&) {
            ::execl(program.c_str(), program.c_str(), "10", nullptr);
            // Reached only if execl fails; 127 is the shell's code for a command that cannot be
            // found.
            return 127;
        });
        const std::string exe = "/proc/" + std::to_string(running.Pid()) + "/exe";
        // Until the exec has happened, the link still names the test binary. Tries 250 times at 20
        // ms, about 5 seconds, before the assertions below decide.
        for (int i = 0; i < 250 && !fs::equivalent(exe, program); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto started = Establish(running.Pid());
        ASSERT_TRUE(started);
        ASSERT_EQ(started->path, program.string());

        if (c.then == Then::Replace) {
            // The new file is written beside the old one and renamed over it, as writing into a
            // running program's file is refused. The old inode lives on through the process.
            const fs::path next = folder / "tool.new";
            fs::copy_file(sleepBinary, next, fs::copy_options::overwrite_existing);
            fs::rename(next, program);
        } else if (c.then == Then::Remove) {
            fs::remove(program);
        }
        const auto now = Establish(running.Pid());
        ASSERT_TRUE(now);
        EXPECT_EQ(*now, *started);
        if (c.then == Then::Replace) {
            // Shows that the kernel really marks the link here, so an unmarked path in the
            // identity cannot have been copied straight from it.
            EXPECT_TRUE(fs::read_symlink(exe).string().ends_with(" (deleted)"));
            struct stat replacement {};
            ASSERT_EQ(::stat(program.c_str(), &replacement), 0);
            // The running process holds the old inode, so its number cannot have been given to the
            // new file.
            EXPECT_NE(now->inode, replacement.st_ino);
        }
    }
    fs::remove_all(folder);
}

// Most numbers are built from differing bytes, so a swapped byte or field shows up in the layout
// test.
ProcessIdentity Sample(std::string path) {
    ProcessIdentity id;
    id.pid = 0x01020304;
    id.uid = 1000;
    id.startTime = 0x1122334455667788ull;
    id.device = 0x0000000000fd0001ull;
    id.inode = 0x8877665544332211ull;
    id.path = std::move(path);
    return id;
}

TEST(IdentityRecord, RoundTripsEveryPathItCanHold) {
    // Includes the empty path and multi-byte text. The last one is "/" plus kIdentityPathMax - 1
    // letters, exactly the longest allowed.
    for (const std::string& path : {std::string("/usr/bin/curl"), std::string("/opt/程序/网络工具"), std::string(),
                                    "/" + std::string(identity::kIdentityPathMax - 1, 'a')}) {
        const auto record = Encode(Sample(path));
        ASSERT_TRUE(record) << path.size();
        EXPECT_EQ(Decode(*record), Sample(path)) << path.size();
    }
}

TEST(IdentityRecord, LayoutIsLittleEndianAtFixedOffsets) {
    const auto record = Encode(Sample("/bin/x"));
    ASSERT_TRUE(record);
    // Three 8-byte and three 4-byte fields make 36 bytes, which leaves 4096 for the path area.
    ASSERT_EQ(record->size(), 4132u);
    // 42 is the 36 bytes of fixed fields plus the 6 of "/bin/x".
    const std::vector<std::uint8_t> head(record->begin(), record->begin() + 42);
    const std::vector<std::uint8_t> expected = {0x01, 0x00, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00,  // device
                                                0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // inode
                                                0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // start time
                                                0x04, 0x03, 0x02, 0x01,                          // pid
                                                0xe8, 0x03, 0x00, 0x00,                          // uid
                                                0x06, 0x00, 0x00, 0x00,                          // path length
                                                '/',  'b',  'i',  'n',  '/',  'x'};
    EXPECT_EQ(head, expected);
    // The unused path area must be zero, so equal identities give equal bytes.
    EXPECT_TRUE(std::all_of(record->begin() + 42, record->end(), [](std::uint8_t b) { return b == 0; }));
}

// Paths that are not text, or could not be told apart once shown as text.
const std::vector<std::string> kNotText = {
    std::string("/a\0b", 4),  // NUL
    "/a\xff",                 // never in UTF-8
    "/\xc0\xaf",              // overlong '/'
    "/\xed\xa0\x80",          // surrogate
    "/\xf4\x90\x80\x80",      // beyond U+10FFFF
    "/\x80",                  // continuation without a lead
    "/\xe4\xb8",              // cut short
};

TEST(IdentityRecord, EncodeRefusesWhatCannotTravel) {
    for (const auto& path : kNotText) EXPECT_FALSE(Encode(Sample(path))) << path;
    // One byte over the longest path that the round-trip test accepts.
    EXPECT_FALSE(Encode(Sample("/" + std::string(identity::kIdentityPathMax, 'a'))));
}

TEST(IdentityRecord, DecodeRejectsShortOrMalformedRecords) {
    const auto good = *Encode(Sample("/bin/x"));
    auto withLength = [&](std::uint32_t length) {
        auto r = good;
        // The length field sits at 32, after 8 + 8 + 8 + 4 + 4 bytes.
        std::memcpy(r.data() + 32, &length, 4);  // the test host is little-endian, as the field
        return r;
    };
    auto withByte = [&](std::size_t at, std::uint8_t value) {
        auto r = good;
        r[at] = value;
        return r;
    };
    // Each entry spoils the good record in a single way: its size, its length field or its
    // padding.
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},
        std::vector<std::uint8_t>(good.begin(), good.end() - 1),
        [&] {
            std::vector<std::uint8_t> longer(good.begin(), good.end());
            longer.push_back(0);
            return longer;
        }(),
        [&] {
            // Claims the whole path area, so the zeros behind "/bin/x" would become part of the
            // path.
            auto r = withLength(4096);
            return std::vector<std::uint8_t>(r.begin(), r.end());
        }(),
        [&] {
            // The largest length catches a bounds check that wraps: 36 + 0xFFFFFFFF is 35 in 32
            // bits.
            auto r = withLength(0xFFFFFFFF);
            return std::vector<std::uint8_t>(r.begin(), r.end());
        }(),
        [&] {
            // Byte 42 is the first after the path; the length still says 6, so this is padding
            // that is not zero.
            auto r = withByte(36 + 6, 'y');
            return std::vector<std::uint8_t>(r.begin(), r.end());
        }(),
        [&] {
            // The same at the very end, so checking only the start of the padding is not enough.
            auto r = withByte(good.size() - 1, 1);
            return std::vector<std::uint8_t>(r.begin(), r.end());
        }(),
    };
    for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(Decode(bad[i])) << "case " << i;
    for (const auto& path : kNotText) {
        // Encode refuses these paths, so the record is made with an empty one, and the length and
        // bytes are then written in by hand.
        auto r = *Encode(Sample(""));
        const auto length = std::uint32_t(path.size());
        std::memcpy(r.data() + 32, &length, 4);
        std::memcpy(r.data() + 36, path.data(), path.size());
        EXPECT_FALSE(Decode(r)) << path;
    }
}

}  // namespace
