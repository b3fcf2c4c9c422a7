/*
 * Checks the desktop helpers: picking a local network address, writing the autostart entry,
 * version texts, launching a program and the reported OS version. Address selection reads a
 * hand-built interface list, so its expected values do not depend on the machine; only the last
 * check there looks at the real interfaces. The autostart and launch tests do their file work
 * inside a TempDir that goes away with the test. The OS version test steers its subject through an
 * environment variable of the whole process, so it unsets it when done.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "TestHelpers.h"
#include "platform/Desktop.h"

using namespace platform;
using testing_helpers::ReadFile;
using testing_helpers::TempDir;

namespace {

// A getifaddrs-shaped list built in the test.
struct FakeInterfaces {
    // Owns everything that entry points to, because ifaddrs itself holds only raw pointers.
    struct Node {
        ifaddrs entry{};
        sockaddr_in address{}, mask{}, broadcast{};
        std::string name;
    };
    // Held by pointer so that a growing vector never moves a Node: entry points at the name and
    // addresses inside its own Node, and the previous entry points at this one.
    std::vector<std::unique_ptr<Node>> nodes;

    // Every entry gets the same mask and broadcast address. The address is parsed as IPv4 whatever
    // the family is, so an AF_INET6 entry differs only in its family tag.
    void Add(const char* name, unsigned flags, const char* address, int family = AF_INET) {
        auto node = std::make_unique<Node>();
        node->name = name;
        node->address.sin_family = static_cast<sa_family_t>(family);
        inet_pton(AF_INET, address, &node->address.sin_addr);
        node->mask.sin_family = AF_INET;
        inet_pton(AF_INET, "255.255.255.0", &node->mask.sin_addr);
        node->broadcast.sin_family = AF_INET;
        inet_pton(AF_INET, "192.168.1.255", &node->broadcast.sin_addr);
        node->entry.ifa_name = node->name.data();
        node->entry.ifa_flags = flags;
        node->entry.ifa_addr = reinterpret_cast<sockaddr*>(&node->address);
        node->entry.ifa_netmask = reinterpret_cast<sockaddr*>(&node->mask);
        node->entry.ifa_broadaddr = reinterpret_cast<sockaddr*>(&node->broadcast);
        // Links the old tail to the new entry before it is pushed; the new entry's own ifa_next is
        // still null from its initializer, which ends the list.
        if (!nodes.empty()) nodes.back()->entry.ifa_next = &node->entry;
        nodes.push_back(std::move(node));
    }
    const ifaddrs* List() const { return nodes.empty() ? nullptr : &nodes.front()->entry; }
};

TEST(Desktop, SelectLocalAddressSkipsUnusableInterfaces) {
    FakeInterfaces list;
    // The first five stand for loopback, an interface that is down, a point-to-point link, a zero
    // address and a family other than IPv4. Both eth0 and eth1 would do, so the result also shows
    // that the earlier one in the list wins.
    list.Add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1");
    list.Add("down0", 0, "10.9.9.9");
    list.Add("ppp0", IFF_UP | IFF_POINTOPOINT, "10.8.8.8");
    list.Add("zero0", IFF_UP, "0.0.0.0");
    list.Add("v6", IFF_UP, "0.0.0.0", AF_INET6);
    list.Add("eth0", IFF_UP | IFF_BROADCAST, "192.168.1.20");
    list.Add("eth1", IFF_UP | IFF_BROADCAST, "192.168.2.20");
    InterfaceRecord found;
    ASSERT_TRUE(SelectLocalAddress(list.List(), found));
    EXPECT_EQ(found.Name, "eth0");
    // inet_addr gives network byte order, so the record is expected to hold its addresses in that
    // order too.
    EXPECT_EQ(found.Address, inet_addr("192.168.1.20"));
    EXPECT_EQ(found.Mask, inet_addr("255.255.255.0"));
    EXPECT_EQ(found.Broadcast, inet_addr("192.168.1.255"));

    FakeInterfaces none;
    none.Add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1");
    EXPECT_FALSE(SelectLocalAddress(none.List(), found));
    EXPECT_FALSE(SelectLocalAddress(nullptr, found));

    // This machine's own list: whatever it holds, loopback is never the answer.
    InterfaceRecord local;
    // A machine without a usable interface makes this return false, which is accepted here.
    if (FindLocalAddress(local)) {
        EXPECT_EQ(local.Flags & IFF_LOOPBACK, 0u);
        EXPECT_NE(local.Address, 0u);
    }
}

TEST(Desktop, SetRunAtStartWritesAndRemovesTheAutostartEntry) {
    TempDir dir;
    const auto folder = dir.path / "autostart";
    const auto entry = folder / "QUARLE Personal FireWall.desktop";

    // Removing an entry that was never written counts as success and must not create the folder on
    // the way.
    EXPECT_TRUE(SetRunAtStart(false, "QUARLE Personal FireWall", "/opt/pavise/pavise", folder));
    EXPECT_FALSE(std::filesystem::exists(folder));

    ASSERT_TRUE(SetRunAtStart(true, "QUARLE Personal FireWall", "/opt/my \"apps\"/pavise", folder));
    const std::string text = ReadFile(entry);
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("Name=QUARLE Personal FireWall\n"), std::string::npos);
    // Unescaped, the expected line is Exec="/opt/my \\"apps\\"/pavise". A quote inside a quoted
    // Exec argument takes one backslash, and the desktop entry's string escaping then doubles that
    // backslash.
    EXPECT_NE(text.find("Exec=\"/opt/my \\\\\"apps\\\\\"/pavise\"\n"), std::string::npos) << text;

    // The program path differs from the one written above, yet the entry goes: removal depends on
    // the name, not on the program.
    EXPECT_TRUE(SetRunAtStart(false, "QUARLE Personal FireWall", "/opt/pavise/pavise", folder));
    EXPECT_FALSE(std::filesystem::exists(entry));

    // The name becomes both a file name and a line of the entry, so an empty name, a parent
    // reference, a slash or a line break has to be refused.
    for (const char* badName : {"", "..", "a/b", "x\ny"})
        EXPECT_FALSE(SetRunAtStart(true, badName, "/opt/pavise/pavise", folder)) << badName;
    // A plain file where the folder should be: cannot be opened, nothing changes.
    testing_helpers::WriteFile(dir.path / "file", "x");
    EXPECT_FALSE(SetRunAtStart(true, "QUARLE Personal FireWall", "/opt/pavise/pavise", dir.path / "file"));
}

TEST(Desktop, VersionTextLeavesOutTheBuildNumber) {
    EXPECT_EQ(VersionText({2, 4, 4, 17}), "2.4.4");
    EXPECT_EQ(GetExeVersionText(), "1.0.0");
}

TEST(Desktop, RunProgramPassesThePathAsOneArgument) {
    TempDir dir;
    // Characters a shell would act on must reach the program untouched.
    const auto target = dir.path / "a b;$(echo x)&.txt";
    // touch creates a file named exactly as its argument, so the name found in the folder shows
    // what the program received.
    ASSERT_TRUE(RunProgram(target.string(), "touch"));
    // The file may appear only after RunProgram has returned, so this polls for up to 200 times 10
    // ms, about two seconds.
    for (int i = 0; i < 200 && !std::filesystem::exists(target); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(target));
    // Exactly one file: splitting the path at its blank would have left a file named "a" here as
    // well.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
    EXPECT_FALSE(RunProgram(target.string(), "/nonexistent/opener"));
}

TEST(Desktop, GetOSVersionIsNTUnlessConfigured) {
    // A null setting means the variable is unset and gives platform 2, version 5.0. Rejected
    // settings expect zeros in all three fields.
    const struct {
        const char* setting;
        bool ok;
        std::uint32_t platform, major, minor;
    } cases[] = {
        {nullptr, true, 2, 5, 0},      {"nt:5.1", true, 2, 5, 1}, {"9x:4.10", true, 1, 4, 10},
        {"win32s:3.1", true, 0, 3, 1}, {"9x", false, 0, 0, 0},    {"mac:10.0", false, 0, 0, 0},
        {"nt:five.0", false, 0, 0, 0}, {"nt:5.", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        if (c.setting)
            ::setenv("PAVISE_OS_VERSION", c.setting, 1);
        else
            ::unsetenv("PAVISE_OS_VERSION");
        OSVersionInfo info;
        // A value no case expects, so a rejected setting must actively reset the field to 0 rather
        // than leave it alone.
        info.MajorVersion = 99;
        EXPECT_EQ(GetOSVersion(info), c.ok);
        // The size is filled in even when the call returns false.
        EXPECT_EQ(info.OSVersionInfoSize, 148u);
        EXPECT_EQ(info.PlatformId, c.platform);
        EXPECT_EQ(info.MajorVersion, c.major);
        EXPECT_EQ(info.MinorVersion, c.minor);
    }
    ::unsetenv("PAVISE_OS_VERSION");
}

}  // namespace
