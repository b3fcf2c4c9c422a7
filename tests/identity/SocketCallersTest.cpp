// The socket hooks on a real kernel: attached to a cgroup of the test's own,
// with probe processes forked into it acting on real loopback sockets.
#include <bpf/bpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "Loopback.h"
#include "TestCgroup.h"
#include "platform/identity/Establish.h"
#include "platform/identity/SocketCallers.h"

namespace {

using namespace identitytest;
using identity::Caller;
using identity::SocketAct;
using identity::SocketCallers;

// What a probe reads of its own socket from inside its process. The tests compare it with what
// Lookup() answers, so the expected values never come from the hooks themselves.
struct Report {
    std::uint64_t cookie = 0;
    std::uint32_t pid = 0;
    std::uint32_t thread = 0;
    // The number in the socket's "socket:[N]" link under /proc, which the descriptor table test
    // searches for.
    std::uint32_t inode = 0;
    std::uint16_t port = 0;
};

// The kernel's id of the calling thread. It equals getpid() in the main thread and differs in one
// started later, which is how a test can tell that a worker made the call.
std::uint32_t ThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// Must run in the process and thread that used the socket, since both ids are taken from the
// caller, and before the socket is closed, since the cookie, inode and port are read through the
// descriptor.
Report Describe(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    // The values fill Report by position. pid, thread and inode share one type, so reordering the
    // fields there would swap them here without a compile error.
    return {CookieOf(fd), std::uint32_t(::getpid()), ThreadId(), std::uint32_t(st.st_ino), PortOf(fd)};
}

// Runs each test once per address family, with a cgroup and hooks of its own. The test process
// stays outside that cgroup, so its listeners and peers leave no record and what Lookup() finds
// comes from a probe.
class SocketHooks : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        family_ = GetParam();
        const int probe = BoundSocket(family_, SOCK_DGRAM);
        // Skipping in SetUp() keeps the test body from running, so no test meets callers_ while it
        // is still null.
        if (probe < 0) GTEST_SKIP() << "no loopback of this family here";
        ::close(probe);
        // Attached before any probe starts, so even a probe's socket() call is seen; the
        // inheritance test relies on that for SocketAct::Create.
        callers_ = SocketCallers::Open(cgroup_.Path());
    }

    // A connection from the probe to a listener of the test; the probe waits
    // for a word before it goes on with `then`.
    Probe Connector(
        int listener, const std::function<void()>& then = [] {}) {
        // The endpoint is worked out in the test process and copied into the lambda together with
        // `then`, so the probe body does not depend on locals of this function after it returns.
        const Endpoint to = LoopbackEndpoint(family_, PortOf(listener));
        return Probe(&cgroup_, [to, then, this](const Channel& test) {
            const int fd = ::socket(family_, SOCK_STREAM, 0);
            // The report goes out after connect() for two reasons: the kernel picks the local port
            // during the connect, and a test that has received the report can look the connect up
            // without racing it.
            if (::connect(fd, to.get(), to.length) != 0 || !test.Send(Describe(fd))) return 1;
            // Keeps the process and its socket alive while the test reads /proc and asks the hooks
            // about them.
            if (!test.Receive<char>()) return 2;
            then();
            return 0;
        });
    }

    // A probe sends one datagram to `to` (connected first, or with the
    // address) and closes the socket at once; what it reported of it.
    std::optional<Report> SendAndClose(const Endpoint& to, bool connected, pid_t* pid = nullptr) {
        // Capturing by reference is fine here because the probe is waited for before this function
        // returns.
        Probe probe(&cgroup_, [&](const Channel& test) {
            const int fd = ::socket(family_, SOCK_DGRAM, 0);
            if (connected && ::connect(fd, to.get(), to.length) != 0) return 1;
            const char line = 'l';
            // With an address, the send itself passes a hook. Without one, the kernel uses the
            // remote end set by connect(), and that connect is the last act recorded.
            if (::sendto(fd, &line, 1, 0, connected ? nullptr : to.get(), connected ? 0 : to.length) != 1) return 1;
            // Taken after the send, because an unbound socket gets its local port with its first
            // send or connect, and before the close, which ends the descriptor.
            const Report said = Describe(fd);
            ::close(fd);
            // Sent after the close, so a report that arrives means the socket is already closed.
            return test.Send(said) ? 0 : 2;
        });
        const auto said = probe.Link().Receive<Report>();
        // Once this returns the process has ended, which callers rely on when they expect
        // Establish() to find nothing under its pid.
        EXPECT_EQ(probe.Wait(), 0);
        if (pid) *pid = probe.Pid();
        return said;
    }

    int family_ = AF_INET;
    TestCgroup cgroup_;
    // Declared after cgroup_, so it is destroyed first: the hooks let go of the folder before the
    // folder's owner is torn down.
    std::unique_ptr<SocketCallers> callers_;
};

INSTANTIATE_TEST_SUITE_P(Families, SocketHooks, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST_P(SocketHooks, ConnectIsRecordedWithTheProcessThatMadeIt) {
    const int listener = BoundSocket(family_, SOCK_STREAM);
    Probe probe = Connector(listener);
    const auto said = probe.Link().Receive<Report>();
    ASSERT_TRUE(said);
    const auto caller = callers_->Lookup(said->cookie);
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->pid, std::uint32_t(probe.Pid()));
    EXPECT_EQ(caller->thread, said->thread);
    // Holds when the tests run as root, since the probe does not change its uid.
    EXPECT_EQ(caller->uid, 0u);
    EXPECT_EQ(caller->act, SocketAct::Connect);
    // Has to come before the word that releases the probe, while there is still a process under
    // the pid.
    const auto identity = identity::Establish(caller->pid);
    ASSERT_TRUE(identity);
    EXPECT_TRUE(identity::IsCaller(*identity, *caller));
    // Plays a pid that was reused: same pid, uid and file, but a start time one lower. IsCaller()
    // must refuse it on the start time alone.
    Caller earlierHolderOfThePid = *caller;
    earlierHolderOfThePid.startTime -= 1;
    EXPECT_FALSE(identity::IsCaller(*identity, earlierHolderOfThePid));
    EXPECT_FALSE(callers_->Lookup(CookieOf(listener))) << "a socket of a process outside the cgroup is not recorded";
    probe.Link().Send('g');
    EXPECT_EQ(probe.Wait(), 0);
    ::close(listener);
}

// Binding, receiving with the sender's address and sending to an address pass
// unchanged through the hooks, and each is recorded as what it was.
TEST_P(SocketHooks, DatagramCallsPassAndAreRecordedAsTheirAct) {
    const int peer = BoundSocket(family_, SOCK_DGRAM);
    const Endpoint peerAt = LoopbackEndpoint(family_, PortOf(peer));
    Probe probe(&cgroup_, [&](const Channel& test) {
        const int fd = BoundSocket(family_, SOCK_DGRAM);
        if (fd < 0 || !test.Send(Describe(fd))) return 1;
        Endpoint from;
        // recvfrom() reads this as the room available and overwrites it with the sender's address
        // length, so it has to start as the full storage size.
        from.length = sizeof from.storage;
        char got = 0;
        // Passing an address buffer is what makes this a receive with the sender's address. The
        // byte is echoed afterwards, so the test asks once the act is recorded.
        if (::recvfrom(fd, &got, 1, 0, from.get(), &from.length) != 1 || !test.Send(got)) return 2;
        if (!test.Receive<char>()) return 3;
        const char reply = 'r';
        if (::sendto(fd, &reply, 1, 0, peerAt.get(), peerAt.length) != 1 || !test.Send(reply)) return 4;
        return test.Receive<char>() ? 0 : 5;
    });
    const Channel link = probe.Link();
    const auto said = link.Receive<Report>();
    ASSERT_TRUE(said);
    ASSERT_TRUE(callers_->Lookup(said->cookie));
    // A record holds the latest act: socket() came first, and the bind has replaced its Create.
    EXPECT_EQ(callers_->Lookup(said->cookie)->act, SocketAct::Bind);

    const Endpoint probeAt = LoopbackEndpoint(family_, said->port);
    const char ping = 'p';
    ASSERT_EQ(::sendto(peer, &ping, 1, 0, probeAt.get(), probeAt.length), 1);
    // The echo shows that the payload came through unchanged and that recvfrom() has returned, so
    // the next lookup cannot still see Bind.
    EXPECT_EQ(link.Receive<char>(), ping);
    EXPECT_EQ(callers_->Lookup(said->cookie)->act, SocketAct::Receive);

    link.Send('g');
    // Waiting for the probe's word orders the lookup below after the send; the recv() then checks
    // that the datagram really reached the peer.
    ASSERT_EQ(link.Receive<char>(), 'r');
    char reply = 0;
    EXPECT_EQ(::recv(peer, &reply, 1, 0), 1);
    EXPECT_EQ(reply, 'r');
    const auto caller = callers_->Lookup(said->cookie);
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->act, SocketAct::Send);
    EXPECT_EQ(caller->pid, std::uint32_t(probe.Pid()));
    link.Send('g');
    EXPECT_EQ(probe.Wait(), 0);
    ::close(peer);
}

// A socket made by one process and used by a child it forked belongs, for
// that use, to the child.
TEST_P(SocketHooks, InheritedSocketIsRecordedAsTheChildThatSends) {
    const int peer = BoundSocket(family_, SOCK_DGRAM);
    const Endpoint peerAt = LoopbackEndpoint(family_, PortOf(peer));
    Probe parent(&cgroup_, [&](const Channel& test) {
        // Neither bound nor connected, so Create is still the latest act when the test first asks.
        const int fd = ::socket(family_, SOCK_DGRAM, 0);
        if (!test.Send(Describe(fd)) || !test.Receive<char>()) return 1;
        // The child inherits the descriptor and also starts in its parent's cgroup, so its send
        // passes the same hooks on the same socket.
        const pid_t child = ::fork();
        if (child == 0) {
            // The child leaves through _exit(), so it does not run the exit handlers and
            // destructors of the test program it was copied from.
            const char datagram = 'c';
            ::_exit(::sendto(fd, &datagram, 1, 0, peerAt.get(), peerAt.length) == 1 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // The child's pid is sent after waitpid(), so its send is finished and recorded by the
        // time the test looks. It is sent whatever the child's status, which decides the return
        // value.
        return test.Send(std::uint32_t(child)) && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
    });
    const Channel link = parent.Link();
    const auto said = link.Receive<Report>();
    ASSERT_TRUE(said);
    auto caller = callers_->Lookup(said->cookie);
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->pid, std::uint32_t(parent.Pid()));
    EXPECT_EQ(caller->act, SocketAct::Create);

    link.Send('g');
    const auto child = link.Receive<std::uint32_t>();
    ASSERT_TRUE(child);
    EXPECT_EQ(parent.Wait(), 0);
    // Same cookie as before: the socket has not changed, only who acted on it last.
    caller = callers_->Lookup(said->cookie);
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->pid, *child);
    EXPECT_NE(caller->pid, std::uint32_t(parent.Pid()));
    EXPECT_EQ(caller->act, SocketAct::Send);
    ::close(peer);
}

// A thread that left its process's descriptor table holds its socket where
// /proc/PID/fd does not show it; the hook still names its process.
TEST_P(SocketHooks, ThreadWithItsOwnDescriptorTableIsRecorded) {
    const int listener = BoundSocket(family_, SOCK_STREAM);
    const Endpoint to = LoopbackEndpoint(family_, PortOf(listener));
    Probe probe(&cgroup_, [&](const Channel& test) {
        // Stays 1 if the worker returns early. The worker writes it and it is read after join(),
        // so the two threads never touch it at once.
        int rc = 1;
        std::thread worker([&] {
            // Must come before socket(): unshare() gives this thread a copy of the table, and a
            // descriptor opened afterwards exists in that copy alone.
            if (::unshare(CLONE_FILES) != 0) return;
            const int fd = ::socket(family_, SOCK_STREAM, 0);
            if (::connect(fd, to.get(), to.length) != 0 || !test.Send(Describe(fd))) return;
            // Waiting in the worker keeps its private table, and so the socket, alive while the
            // test walks /proc.
            rc = test.Receive<char>() ? 0 : 2;
        });
        worker.join();
        return rc;
    });
    const auto said = probe.Link().Receive<Report>();
    ASSERT_TRUE(said);
    // Shows that the report came from the worker and not from the main thread, whose table
    // /proc/PID/fd lists.
    EXPECT_NE(said->thread, said->pid);
    // The form in which /proc names a socket descriptor: inode 4711 reads "socket:[4711]".
    const std::string socketLink = "socket:[" + std::to_string(said->inode) + "]";
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(probe.Pid()) + "/fd"))
        EXPECT_NE(std::filesystem::read_symlink(fd.path()).string(), socketLink) << "the walk would find it";
    const auto caller = callers_->Lookup(said->cookie);
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->pid, std::uint32_t(probe.Pid()));
    EXPECT_EQ(caller->thread, said->thread);
    EXPECT_EQ(caller->act, SocketAct::Connect);
    probe.Link().Send('g');
    EXPECT_EQ(probe.Wait(), 0);
    ::close(listener);
}

// The "send one datagram and close" pattern of a logger: by the time anyone
// asks, the socket and its process are gone, and the answer is still there.
TEST_P(SocketHooks, DatagramSocketClosedRightAfterSendingStaysAnswerable) {
    const int peer = BoundSocket(family_, SOCK_DGRAM);
    const Endpoint peerAt = LoopbackEndpoint(family_, PortOf(peer));
    pid_t sender = 0;
    const auto said = SendAndClose(peerAt, false, &sender);
    ASSERT_TRUE(said);
    char got = 0;
    // The sender has already exited, so the datagram should be waiting; the flag turns a missing
    // one into a failure instead of a hang.
    EXPECT_EQ(::recv(peer, &got, 1, MSG_DONTWAIT), 1);
    const auto caller = callers_->Lookup(said->cookie);
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->pid, std::uint32_t(sender));
    EXPECT_EQ(caller->act, SocketAct::Send);
    EXPECT_FALSE(identity::Establish(caller->pid)) << "the process is gone; its answer stays";
    // Its datagram, still queued, names only its ends: they join it to the socket.
    const std::uint8_t nowhere[16] = {};
    // The remote end given is not the peer's, yet the socket is found: for a send without connect,
    // protocol and local port are enough. The next check shows that the protocol does count.
    EXPECT_EQ(callers_->DatagramSocket(IPPROTO_UDP, said->port, nowhere, 9), said->cookie);
    EXPECT_FALSE(callers_->DatagramSocket(IPPROTO_UDPLITE, said->port, nowhere, 9));
    ::close(peer);
}

// A connected datagram socket's send passes no hook: its connect's remote
// end joins its datagram to it.
TEST_P(SocketHooks, ConnectedDatagramSocketIsFoundByItsRemoteEnd) {
    const int peer = BoundSocket(family_, SOCK_DGRAM);
    const Endpoint peerAt = LoopbackEndpoint(family_, PortOf(peer));
    const auto said = SendAndClose(peerAt, true);
    ASSERT_TRUE(said);
    std::uint8_t remote[16] = {};
    if (family_ == AF_INET) {
        remote[10] = remote[11] = 0xff;
        std::memcpy(remote + 12, &reinterpret_cast<const sockaddr_in*>(peerAt.get())->sin_addr, 4);
    } else {
        std::memcpy(remote, &reinterpret_cast<const sockaddr_in6*>(peerAt.get())->sin6_addr, 16);
    }
    EXPECT_EQ(callers_->DatagramSocket(IPPROTO_UDP, said->port, remote, PortOf(peer)), said->cookie);
    // Flipping the lowest bit gives a neighbouring port, 40000 becoming 40001. No answer and
    // another socket's cookie both pass; this socket's cookie does not.
    EXPECT_NE(callers_->DatagramSocket(IPPROTO_UDP, said->port, remote, PortOf(peer) ^ 1), said->cookie);
    ::close(peer);
}

// After an exec the pid and start time stay; the executable does not, and
// the identity read then is no longer the caller's.
TEST_P(SocketHooks, ProcessThatExecsAfterConnectingIsNoLongerTheCaller) {
    const int listener = BoundSocket(family_, SOCK_STREAM);
    // The sleep of ten seconds outlasts the polling below, which gives up after about five, so the
    // process is still there to be read.
    Probe probe = Connector(listener, [] { ::execl("/bin/sleep", "sleep", "10", nullptr); });
    const auto said = probe.Link().Receive<Report>();
    ASSERT_TRUE(said);
    const auto caller = callers_->Lookup(said->cookie);
    // Read while the probe waits for its word, so this is the program from before the exec.
    const auto before = identity::Establish(probe.Pid());
    ASSERT_TRUE(caller && before);
    EXPECT_TRUE(identity::IsCaller(*before, *caller));

    probe.Link().Send('g');
    std::optional<identity::ProcessIdentity> after;
    // The exec happens at some moment after the word, and a read may still give the old path or
    // nothing. Polls until the path changes, at most 250 times 20 ms.
    for (int i = 0; i < 250 && (!after || after->path == before->path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = identity::Establish(probe.Pid());
    }
    ASSERT_TRUE(after);
    // Resolved first, because /bin or sleep itself may be a symbolic link while the identity
    // carries the path of the real file.
    EXPECT_EQ(after->path, std::filesystem::canonical("/bin/sleep").string());
    EXPECT_EQ(after->pid, before->pid);
    EXPECT_EQ(after->startTime, before->startTime);
    EXPECT_NE(after->inode, before->inode);
    EXPECT_FALSE(identity::IsCaller(*after, *caller));
    EXPECT_EQ(callers_->Lookup(said->cookie)->pid, caller->pid) << "the exec itself is no act on the socket";
    ::close(listener);
}

// The daemon joins a queued packet to its socket through sock_diag: its
// answer for the packet's address pair carries the socket's cookie.
std::optional<std::uint64_t> DiagCookie(int family, std::uint16_t localPort, std::uint16_t remotePort) {
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    // Header and request lie back to back as one netlink message, so nlmsg_len is the size of the
    // whole struct.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag this asks for the one socket that matches the addresses and ports, so a
    // single recv() is enough.
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = std::uint8_t(family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    // Copies as many bytes as the family's address has; for IPv4 the rest of the 16-byte field
    // stays zero from the initialiser.
    std::memcpy(ask.request.id.idiag_src, LoopbackAddress(family).data(), LoopbackAddress(family).size());
    std::memcpy(ask.request.id.idiag_dst, LoopbackAddress(family).data(), LoopbackAddress(family).size());
    // Ports go out in network byte order. Source is the local end of the socket sought,
    // destination its remote end.
    ask.request.id.idiag_sport = htons(localPort);
    ask.request.id.idiag_dport = htons(remotePort);
    // Tells the kernel that no cookie is known yet; any other value would have to match the
    // socket's own.
    ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    alignas(nlmsghdr) char answer[8192];
    std::optional<std::uint64_t> cookie;
    if (::send(nl, &ask, sizeof ask, 0) == ssize_t(sizeof ask)) {
        const ssize_t n = ::recv(nl, answer, sizeof answer, 0);
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
        // The length is checked first, so a failed or short recv() is never read as a message. A
        // refusal comes as another message type and leaves the cookie empty.
        if (n >= ssize_t(NLMSG_LENGTH(sizeof(inet_diag_msg))) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            cookie = identity::DiagCookie(found->id.idiag_cookie[0], found->id.idiag_cookie[1]);
        }
    }
    ::close(nl);
    return cookie;
}

TEST_P(SocketHooks, SockDiagAnswerForTheAddressPairJoinsThePacketToItsCaller) {
    const int listener = BoundSocket(family_, SOCK_STREAM);
    Probe probe = Connector(listener);
    const auto said = probe.Link().Receive<Report>();
    ASSERT_TRUE(said);
    // Both ends of the connection are on this host. The probe's port goes first to pick its end
    // and not the listener's side of the same pair.
    const auto cookie = DiagCookie(family_, said->port, PortOf(listener));
    ASSERT_TRUE(cookie);
    EXPECT_EQ(*cookie, said->cookie);
    const auto caller = callers_->Lookup(*cookie);
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->pid, std::uint32_t(probe.Pid()));
    probe.Link().Send('g');
    EXPECT_EQ(probe.Wait(), 0);
    ::close(listener);
}

// A program on an overlay over two file systems: stat() gives its file the
// device of its layer, while the hooks see the overlay's own. The caller is
// still recognised as itself. The overlay lives in the probe's own mount
// namespace and goes with it.
TEST(SocketCallers, CallerRunningFromAnOverlayIsRecognised) {
    namespace fs = std::filesystem;
    TestCgroup cgroup;
    const auto callers = SocketCallers::Open(cgroup.Path());
    const fs::path folder = fs::temp_directory_path() / ("pavise-overlay-" + std::to_string(::getpid()));
    for (const char* part : {"lower", "upper", "work", "merged"}) fs::create_directories(folder / part);
    const int listener = BoundSocket(AF_INET, SOCK_STREAM);
    // Bash opens the connection itself, so the connect happens after the exec and belongs to the
    // copy run from the overlay. The read keeps the shell and its socket alive for up to ten
    // seconds.
    const std::string script =
        "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(PortOf(listener)) + " && read -t 10 x <&3";
    const std::string layers = "lowerdir=" + (folder / "lower").string() + ",upperdir=" + (folder / "upper").string() +
                               ",workdir=" + (folder / "work").string();
    const fs::path shell = folder / "merged" / "bash";
    Probe probe(&cgroup, [&](const Channel&) {
        std::error_code error;
        // The order matters: a new mount namespace, then private propagation so the mounts do not
        // reach the host, then tmpfs before the copy, which it would otherwise hide. The overlay
        // comes last, joining the tmpfs below with the temporary folder's file system above.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", (folder / "lower").c_str(), "tmpfs", 0, nullptr) != 0 ||
            !fs::copy_file(fs::canonical("/bin/bash"), folder / "lower" / "bash", error) ||
            ::mount("overlay", (folder / "merged").c_str(), "overlay", 0, layers.c_str()) != 0)
            return 1;
        ::execl(shell.c_str(), "bash", "-c", script.c_str(), nullptr);
        // Reached when execl() fails, since a successful one does not return.
        return 2;
    });
    pollfd ready{listener, POLLIN, 0};
    // Bounds the wait to ten seconds: if a mount or the exec failed, no connection comes and
    // accept() would block.
    ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the shell did not connect";
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    // The accepted peer's port is the shell's local port. It is turned to host order because
    // DiagCookie() converts its ports itself.
    const auto cookie = DiagCookie(AF_INET, ntohs(peer.sin_port), PortOf(listener));
    ASSERT_TRUE(cookie);
    const auto caller = callers->Lookup(*cookie);
    const auto identity = identity::Establish(probe.Pid());
    ASSERT_TRUE(caller && identity);
    EXPECT_TRUE(identity->path.ends_with("/merged/bash")) << identity->path;
    // Guards the test's own setup: if both devices were equal, the recognition below would prove
    // nothing about overlays.
    EXPECT_NE(identity->device, caller->device) << "stat reports the layer's device here";
    EXPECT_TRUE(identity::IsCaller(*identity, *caller));
    ::close(accepted);
    // With the accepted end closed, the shell's read ends at once. That makes its exit status
    // nonzero, so the status is not checked. The wait must precede the removal, as the overlay
    // goes with the process.
    probe.Wait();
    ::close(listener);
    fs::remove_all(folder);
}

// Programs attached directly to the folder for one of the hooks.
std::uint32_t AttachedConnectHooks(const std::filesystem::path& cgroup) {
    const int fd = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // With no array for program ids and a count of zero, the query reports just how many programs
    // there are.
    std::uint32_t count = 0, flags = 0;
    ::bpf_prog_query(fd, BPF_CGROUP_INET4_CONNECT, 0, &flags, nullptr, &count);
    ::close(fd);
    return count;
}

// The attachment lives exactly as long as its owner: closed, or killed.
TEST(SocketCallers, AttachmentEndsWithItsOwnerHoweverItEnds) {
    TestCgroup cgroup;
    auto callers = SocketCallers::Open(cgroup.Path());
    EXPECT_EQ(AttachedConnectHooks(cgroup.Path()), 1u);
    callers.reset();
    EXPECT_EQ(AttachedConnectHooks(cgroup.Path()), 0u);

    // Started without the cgroup, as the owner merely holds the attachment and does not act on
    // sockets in it. The test has dropped its own by now, so the one program counted below is the
    // owner's.
    Probe owner([&](const Channel& test) {
        auto held = SocketCallers::Open(cgroup.Path());
        // Sent once Open() has returned, so the test counts after the attachment is made.
        test.Send('a');
        ::pause();
        return 0;
    });
    ASSERT_EQ(owner.Link().Receive<char>(), 'a');
    EXPECT_EQ(AttachedConnectHooks(cgroup.Path()), 1u);
    ::kill(owner.Pid(), SIGKILL);
    owner.Wait();
    // The kernel releases a dead process's links as its descriptors are freed.
    for (int i = 0; i < 250 && AttachedConnectHooks(cgroup.Path()) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(AttachedConnectHooks(cgroup.Path()), 0u);
}

TEST(SocketCallers, OpenSaysWhatFailed) {
    const auto missing = std::filesystem::temp_directory_path() / "pavise-no-such-cgroup";
    // The first folder cannot be opened at all; the second opens as a folder but is not on
    // cgroup2. Each must give its own error code and a message naming both the reason and the
    // folder.
    const struct {
        std::filesystem::path folder;
        int error;
        const char* says;
    } cases[] = {
        {missing, ENOENT, "cannot open the cgroup folder"},
        {std::filesystem::temp_directory_path(), ENOTDIR, "not a cgroup2 folder"},
    };
    for (const auto& c : cases) {
        try {
            SocketCallers::Open(c.folder);
            ADD_FAILURE() << c.folder << " was accepted";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error) << c.folder;
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.folder.string()), std::string::npos) << e.what();
        }
    }
    // A user without the right to load programs: refused, with libbpf's reasons.
    TestCgroup cgroup;
    Probe unprivileged([&](const Channel& test) {
        // Sets the real, effective and saved ids, leaving no root id to return to. It is done in a
        // probe so that the test process keeps its rights.
        if (::setresuid(65534, 65534, 65534) != 0) return 1;
        try {
            SocketCallers::Open(cgroup.Path());
        } catch (const std::system_error& e) {
            const bool explained = std::string(e.what()).find("cannot load the socket hooks") != std::string::npos &&
                                   std::string(e.what()).find("libbpf: ") != std::string::npos;
            // The message is checked here and only the code is sent. Sending comes first, so the
            // test still learns the code when the text is wrong and the probe returns 2.
            return test.Send(e.code().value()) && explained ? 0 : 2;
        }
        // Reached when Open() did not throw.
        return 3;
    });
    EXPECT_EQ(unprivileged.Link().Receive<int>(), EPERM);
    EXPECT_EQ(unprivileged.Wait(), 0);
}

TEST(SocketCallers, Cgroup2RootIsTheUnifiedHierarchy) {
    const auto root = identity::Cgroup2Root();
    ASSERT_TRUE(root);
    // A cgroup below the root has this file too, so it shows only that the folder is a cgroup; the
    // missing cgroup.type is what marks the root.
    EXPECT_TRUE(std::filesystem::exists(*root / "cgroup.procs"));
    EXPECT_FALSE(std::filesystem::exists(*root / "cgroup.type")) << "the root folder has no type file";
}

}  // namespace
