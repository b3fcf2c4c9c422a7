/*
 * Checks socket lookup, socket ownership and packet parsing against both the live kernel and
 * hand-made input. The SockDiag tests open real loopback sockets and compare what the kernel
 * reports with the descriptors they hold. The SocketOwners tests mostly build a small process tree
 * of symlinks in the temporary directory, change it between queries and watch how cached answers
 * follow. The parsing tests feed bytes from one header builder, whole or cut short, through
 * ParsePacket. Inode numbers tie the first two groups together: a lookup yields an inode, and an
 * inode yields a pid.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <vector>

#include "LoopbackSockets.h"
#include "platform/socketmon/PacketHeaders.h"
#include "platform/socketmon/PingSockets.h"
#include "platform/socketmon/SockDiag.h"
#include "platform/socketmon/SocketOwners.h"

namespace {

using namespace sockettest;
using socketmon::ParseResult;
using socketmon::SockDiag;
using socketmon::SocketOwners;

TEST(SockDiag, DumpListsListenerWithItsInode) {
    TcpPair pair;
    SockDiag diag;
    // The last argument is a bit mask of TCP states, one bit per state number. TCP_LISTEN is 10,
    // so the mask is 1 << 10, or 0x400, and the connected sockets of the pair are not asked for.
    const auto sockets = diag.Dump(IPPROTO_TCP, 1u << TCP_LISTEN);
    auto it = std::find_if(sockets.begin(), sockets.end(), [&](auto& s) { return s.localPort == pair.serverPort; });
    ASSERT_NE(it, sockets.end());
    EXPECT_EQ(it->inode, Inode(pair.listener.fd));
    EXPECT_EQ(it->state, TCP_LISTEN);
}

// The TCP dump answers for both families at once; an IPv6 socket must come
// back as one, with its own address, next to the IPv4 ones.
TEST(SockDiag, DumpListsBothFamilies) {
    TcpPair pair;
    Fd v6(::socket(AF_INET6, SOCK_STREAM, 0));
    // The port stays zero, so the kernel picks a free one and the test cannot collide with a
    // service on this machine.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_loopback;
    if (::bind(v6.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_EQ(::listen(v6.fd, 1), 0);
    SockDiag diag;
    const auto sockets = diag.Dump(IPPROTO_TCP);
    // Searches by inode rather than port, because the accepted side of the pair has the same local
    // port as its listener and a port alone would be ambiguous.
    auto find = [&](std::uint32_t inode) {
        return std::find_if(sockets.begin(), sockets.end(), [&](auto& s) { return s.inode == inode; });
    };
    const auto listener6 = find(Inode(v6.fd));
    ASSERT_NE(listener6, sockets.end());
    EXPECT_TRUE(listener6->ipv6);
    EXPECT_EQ(std::memcmp(listener6->local.data(), &in6addr_loopback, 16), 0);
    const auto client = find(Inode(pair.client.fd));
    ASSERT_NE(client, sockets.end());
    EXPECT_FALSE(client->ipv6);
    EXPECT_EQ(client->state, TCP_ESTABLISHED);
    EXPECT_EQ(client->remotePort, pair.serverPort);
    EXPECT_NE(find(Inode(pair.listener.fd)), sockets.end());
    // Finding the socket is not enough: a dump that gathers two families could return the same
    // socket twice, so the count must be exactly one.
    EXPECT_EQ(std::count_if(sockets.begin(), sockets.end(), [&](auto& s) { return s.inode == Inode(v6.fd); }), 1);
}

TEST(SockDiag, ExactLookupFindsTheConnectedClient) {
    TcpPair pair;
    SockDiag diag;
    const std::uint32_t lo = LoopbackAddr();
    auto found = diag.Lookup(IPPROTO_TCP, lo, pair.clientPort, lo, pair.serverPort);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->inode, Inode(pair.client.fd));
    EXPECT_EQ(found->remotePort, pair.serverPort);
    // The exact lookup must report nothing for a pair of ports with no such connection, rather
    // than return some near match.
    EXPECT_FALSE(diag.Lookup(IPPROTO_TCP, lo, 1, lo, 2));
}

TEST(SockDiag, ExactLookupFindsAnUnconnectedUdpSocket) {
    Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(Bind(udp.fd, 0));
    SockDiag diag;
    const std::uint32_t lo = LoopbackAddr();
    // The socket has no peer, so the remote port 53 is only a plausible destination. The match has
    // to come from the local address and port.
    auto found = diag.Lookup(IPPROTO_UDP, lo, LocalPort(udp.fd), lo, 53);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->inode, Inode(udp.fd));
    // The kernel's own cookie for the descriptor is the reference value. It is 64 bits wide, so a
    // lookup that kept only half of it could fail here.
    std::uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    ASSERT_EQ(::getsockopt(udp.fd, SOL_SOCKET, SO_COOKIE, &cookie, &length), 0);
    EXPECT_EQ(found->cookie, cookie);
}

// A socket bound to a device is found only with the packet's interface.
TEST(SockDiag, ExactLookupFindsADeviceBoundSocketByItsInterface) {
    Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
    // The length 3 covers "lo" and its terminating zero. A failure stops the test here, since
    // without the device binding the lookup below that expects nothing would prove nothing.
    ASSERT_EQ(::setsockopt(udp.fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0);
    ASSERT_TRUE(Bind(udp.fd, 0));
    SockDiag diag;
    const auto lo = socketmon::MappedAddress(LoopbackAddr());
    const std::uint32_t loIndex = ::if_nametoindex("lo");
    // The two lookups differ only in the interface index. Without it the socket must stay hidden,
    // and with it the same addresses and ports must find it.
    EXPECT_FALSE(diag.Lookup(IPPROTO_UDP, lo, LocalPort(udp.fd), lo, 53));
    const auto found = diag.Lookup(IPPROTO_UDP, lo, LocalPort(udp.fd), lo, 53, loIndex);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->inode, Inode(udp.fd));
}

TEST(SocketOwners, FindsThisProcessAndForgetsClosedSockets) {
    TcpPair pair;
    SocketOwners owners;
    // The inode is read while the descriptor is still open; after Close there is no descriptor
    // left to ask.
    const std::uint32_t inode = Inode(pair.client.fd);
    EXPECT_EQ(owners.PidOf(inode), static_cast<std::uint32_t>(::getpid()));
    // Zero is the answer for "no owner", both for inode 0 and for a number that no process holds.
    EXPECT_EQ(owners.PidOf(0), 0u);
    EXPECT_EQ(owners.PidOf(0xFFFFFFF0u), 0u);
    // Once closed and forgotten, no process is found holding it.
    pair.client.Close();
    owners.Forget(inode);
    EXPECT_EQ(owners.PidOf(inode), 0u);
    // Forgetting one inode must not disturb the others: the listener is still open and still
    // belongs to this process.
    EXPECT_EQ(owners.PidOf(Inode(pair.listener.fd)), static_cast<std::uint32_t>(::getpid()));
}

TEST(SocketOwners, ReadsDescriptorLinksOfAProcTree) {
    const auto root = std::filesystem::temp_directory_path() / "pavise-fake-proc";
    // Clears what an interrupted earlier run may have left, since create_symlink throws if the
    // link already exists. Each test that builds a tree uses its own directory name, so they do
    // not disturb one another.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "42" / "fd");
    // A directory whose name is not a number sits beside the process directories, and the walk has
    // to get past it.
    std::filesystem::create_directories(root / "self-not-a-pid");
    // The links dangle on purpose. Only their text matters, as with the descriptor links of a real
    // process tree. Beside the good one are a pipe, which must not count as a socket, and a number
    // with a stray letter.
    std::filesystem::create_symlink("socket:[777]", root / "42" / "fd" / "3");
    std::filesystem::create_symlink("pipe:[778]", root / "42" / "fd" / "4");
    std::filesystem::create_symlink("socket:[77x]", root / "42" / "fd" / "5");
    SocketOwners owners(root);
    EXPECT_EQ(owners.PidOf(777), 42u);
    EXPECT_EQ(owners.PidOf(778), 0u);
    // The order matters: the cached answer is dropped and the link removed before asking again, so
    // the final zero has to come from a fresh walk.
    owners.Forget(777);
    std::filesystem::remove(root / "42" / "fd" / "3");
    EXPECT_EQ(owners.PidOf(777), 0u);
    std::filesystem::remove_all(root);
}

// A cached owner answers only while it still holds the socket: one that
// exited (or closed it) does not, and the socket's holder now is found.
TEST(SocketOwners, ACachedOwnerIsTrustedOnlyWhileItHoldsTheSocket) {
    const auto root = std::filesystem::temp_directory_path() / "pavise-fake-proc-moved";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "42" / "fd");
    std::filesystem::create_directories(root / "43" / "fd");
    std::filesystem::create_symlink("socket:[777]", root / "42" / "fd" / "3");
    SocketOwners owners(root);
    EXPECT_EQ(owners.PidOf(777), 42u);
    // Asked twice so that the second answer can come from the cache while process 42 still holds
    // the socket.
    EXPECT_EQ(owners.PidOf(777), 42u);
    // The socket moves from process 42 to 43 with no call to Forget, so the object must notice by
    // itself that its remembered owner is stale. The answers run 42, 42, 43 and finally 0.
    std::filesystem::remove_all(root / "42");
    std::filesystem::create_symlink("socket:[777]", root / "43" / "fd" / "5");
    EXPECT_EQ(owners.PidOf(777), 43u);
    std::filesystem::remove(root / "43" / "fd" / "5");
    EXPECT_EQ(owners.PidOf(777), 0u);
    std::filesystem::remove_all(root);
}

// A thread that unshared its descriptor table holds sockets its process's
// table does not list: in a tree, and in this process for real.
TEST(SocketOwners, FindsASocketHeldOnlyByAThreadOfItsOwn) {
    const auto root = std::filesystem::temp_directory_path() / "pavise-fake-proc-threads";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "50" / "fd");
    std::filesystem::create_directories(root / "50" / "task" / "51" / "fd");
    // Only thread 51 lists the socket, while the descriptor directory of process 50 is empty. The
    // expected answer is the process id 50, not the thread id.
    std::filesystem::create_symlink("socket:[555]", root / "50" / "task" / "51" / "fd" / "3");
    EXPECT_EQ(SocketOwners(root).PidOf(555), 50u);
    std::filesystem::remove_all(root);

    std::mutex mutex;
    std::condition_variable changed;
    std::uint32_t inode = 0;
    bool ready = false, done = false;
    std::thread holder([&] {
        // A new thread shares its process's descriptor table. The table must be split before the
        // socket is opened, or the socket would show up in the process's table as well.
        const bool own = ::unshare(CLONE_FILES) == 0;
        Fd socket(::socket(AF_INET, SOCK_DGRAM, 0));
        std::unique_lock lock(mutex);
        // Inode 0 tells the main thread that unshare failed. The inode is passed instead of the
        // descriptor because the descriptor number means nothing in the main thread's table.
        inode = own ? Inode(socket.fd) : 0;
        ready = true;
        changed.notify_all();
        // Keeps the thread, and with it the private table and the socket, alive until the main
        // thread has finished its lookup.
        changed.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ready; });
    }
    // This check must not be a fatal one. An ASSERT would return from the test with the thread
    // still joinable, and destroying a joinable std::thread ends the whole program.
    EXPECT_NE(inode, 0u) << "unshare(CLONE_FILES) failed";
    if (inode != 0) {
        EXPECT_EQ(SocketOwners().PidOf(inode), static_cast<std::uint32_t>(::getpid()));
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    holder.join();
}

// A new socket behind the descriptor number of the program's last one, and
// one behind another number while that descriptor holds a socket too.
TEST(SocketOwners, FindsNewSocketsWhereverTheProgramPutsThem) {
    const auto root = std::filesystem::temp_directory_path() / "pavise-fake-proc-reuse";
    const auto fd = root / "42" / "fd";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(fd);
    std::filesystem::create_symlink("socket:[900]", fd / "3");
    SocketOwners owners(root);
    EXPECT_EQ(owners.PidOf(900), 42u);
    // Descriptor 3 now leads to socket 901 instead of 900, so whatever was remembered about that
    // descriptor is out of date.
    std::filesystem::remove(fd / "3");
    std::filesystem::create_symlink("socket:[901]", fd / "3");
    EXPECT_EQ(owners.PidOf(901), 42u);
    // Descriptor 3 still holds 901 here, so looking only at the last known descriptor would miss
    // 902 behind 6. Socket 903 is held by nobody and must still give 0.
    std::filesystem::create_symlink("socket:[902]", fd / "6");
    EXPECT_EQ(owners.PidOf(902), 42u);
    EXPECT_EQ(owners.PidOf(903), 0u);
    std::filesystem::remove_all(root);
}

// Unix-socket churn: every walk reads sockets no packet will ever ask about;
// those are kept only up to a bound.
TEST(SocketOwners, SocketsReadOnTheWayAreBounded) {
    const auto root = std::filesystem::temp_directory_path() / "pavise-fake-proc-churn";
    const auto fd = root / "42" / "fd";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(fd);
    // Goes 500 past the bound, so a cache that kept everything it read would fail the checks
    // below.
    const std::uint32_t sockets = SocketOwners::kMaxLearnt + 500;
    for (std::uint32_t i = 0; i < sockets; ++i)
        std::filesystem::create_symlink("socket:[" + std::to_string(1000 + i) + "]", fd / std::to_string(3 + i));
    SocketOwners owners(root);
    EXPECT_EQ(owners.PidOf(5), 0u);  // walks every descriptor
    EXPECT_LE(owners.Cached(), SocketOwners::kMaxLearnt);
    // Socket 1000 must be found whether or not the walk kept it. An inode that was asked about may
    // be held on top of the bound, hence the +1 below, and Forget has to give that place back.
    EXPECT_EQ(owners.PidOf(1000), 42u);
    EXPECT_LE(owners.Cached(), SocketOwners::kMaxLearnt + 1);
    owners.Forget(1000);
    EXPECT_LE(owners.Cached(), SocketOwners::kMaxLearnt);
    std::filesystem::remove_all(root);
}

// IPv4 or IPv6 bytes as copied from the queue: a header, `extension` bytes of
// IPv6 destination options, then a transport header of `protocol` cut to `l4`
// bytes.
std::vector<std::uint8_t> Headers(bool ipv6, std::size_t extension, std::uint8_t protocol, std::size_t l4) {
    // Offset of the transport header: 20 for IPv4 without options, 40 plus the extension for IPv6.
    // With an extension of 224 it is 264.
    const std::size_t at = ipv6 ? 40 + extension : 20;
    std::vector<std::uint8_t> b(at + l4);
    if (ipv6) {
        b[0] = 0x60;
        // The IPv6 header names what follows it: 60 for destination options, which then name the
        // transport protocol in their own first byte, or the transport protocol directly.
        b[6] = extension ? 60 : protocol;
        b[23] = 1;  // ::1 to ::2
        b[39] = 2;
        if (extension) {
            b[40] = protocol;
            // The length byte counts units of 8 bytes beyond the first 8, so 8 gives 0 and 224
            // gives 27. The extension must therefore be a multiple of 8.
            b[41] = static_cast<std::uint8_t>(extension / 8 - 1);
        }
    } else {
        // Version 4 with a header of 5 words of 4 bytes, which is 20 bytes. The length and
        // checksum fields stay zero.
        b[0] = 0x45;
        b[9] = protocol;
    }
    // Written for every protocol, so in an ICMP message these bytes land in the code and checksum
    // fields.
    if (l4 >= 4) {
        b[at + 1] = 10;  // ports 10 -> 20
        b[at + 3] = 20;
    }
    if (protocol == IPPROTO_TCP && l4 >= 14) {
        // The data offset sits in the upper four bits and counts words of 4 bytes: 5 means a
        // 20-byte header without options. The next byte sets the SYN flag.
        b[at + 12] = 5 << 4;
        b[at + 13] = 0x02;
    }
    return b;
}

TEST(ParsePacket, ReadsPortsOfEveryTransportAndRefusesWhatItCannotRead) {
    auto shortTcp = Headers(false, 0, IPPROTO_TCP, 20);
    shortTcp[20 + 12] = 4 << 4;  // a data offset of 16 bytes
    // Two IPv6 rows differ only in where a cut at 256 bytes falls. With 224 bytes of options the
    // transport header would start at 264, so the options themselves are incomplete. With 200 it
    // starts at 240 and is reached, but its 20 bytes would end at 260.
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::size_t copied;  // 0: all of them
        ParseResult expected;
    } cases[] = {
        {"TCP", Headers(false, 0, IPPROTO_TCP, 20), 0, ParseResult::Parsed},
        {"UDP-Lite", Headers(false, 0, IPPROTO_UDPLITE, 8), 0, ParseResult::Parsed},
        {"SCTP", Headers(false, 0, IPPROTO_SCTP, 12), 0, ParseResult::Parsed},
        {"IPv6 with a small extension header", Headers(true, 8, IPPROTO_TCP, 20), 0, ParseResult::Parsed},
        {"IPv6 options past the copied bytes", Headers(true, 224, IPPROTO_TCP, 20), 256, ParseResult::ExtensionHeaders},
        {"IPv6 TCP header past the copied bytes", Headers(true, 200, IPPROTO_TCP, 20), 256,
         ParseResult::BadTransportHeader},
        {"TCP header cut off", Headers(false, 0, IPPROTO_TCP, 12), 0, ParseResult::BadTransportHeader},
        {"TCP header shorter than its minimum", shortTcp, 0, ParseResult::BadTransportHeader},
        {"IPv4 header cut off", Headers(false, 0, IPPROTO_TCP, 0), 12, ParseResult::BadIpHeader},
        {"ICMP", Headers(false, 0, IPPROTO_ICMP, 8), 0, ParseResult::NoPorts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t size = c.copied ? std::min(c.copied, c.bytes.size()) : c.bytes.size();
        // The fifth value is how many bytes were copied and the sixth is the packet's full length;
        // a cut row makes them differ. The packet is marked outgoing, so the source port 10 is the
        // local one.
        const ndis::QueuedPacket q{1, true, 1, c.bytes.data(), size, c.bytes.size(), true};
        socketmon::ParsedPacket p;
        const ParseResult r = socketmon::ParsePacket(q, p);
        EXPECT_EQ(static_cast<int>(r), static_cast<int>(c.expected));
        if (r == ParseResult::Parsed) {
            EXPECT_EQ(p.localPort, 10);
            EXPECT_EQ(p.remotePort, 20);
        }
    }
}

// An echo socket's request sent and reply received carry its identifier as
// the local port; the kernel's reply to a peer and a peer's request do not
// belong to an echo socket and stay the IP rules' alone.
TEST(ParsePacket, EchoesOfEchoSocketsCarryTheirIdentifier) {
    auto echo = [](bool six, std::uint8_t type, std::size_t l4) {
        auto b = Headers(six, 0, std::uint8_t(six ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP)), l4);
        const std::size_t at = six ? 40 : 20;
        b[at] = type;
        // The identifier occupies bytes 4 and 5 of the message, high byte first, giving 0x8702. A
        // message cut to 4 bytes has a type but no identifier.
        if (l4 >= 6) b[at + 4] = 0x87, b[at + 5] = 0x02;
        return b;
    };
    // Type and direction decide together. The same reply of type 0 is parsed when it comes in and
    // has no ports when it goes out, and the request of type 8 is the other way round.
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool outgoing;
        ParseResult expected;
    } cases[] = {
        {"request sent", echo(false, 8, 8), true, ParseResult::Parsed},
        {"reply received", echo(false, 0, 8), false, ParseResult::Parsed},
        {"IPv6 request sent", echo(true, 128, 8), true, ParseResult::Parsed},
        {"IPv6 reply received", echo(true, 129, 8), false, ParseResult::Parsed},
        {"the kernel's reply to a peer", echo(false, 0, 8), true, ParseResult::NoPorts},
        {"a peer's request", echo(false, 8, 8), false, ParseResult::NoPorts},
        {"unreachable", echo(false, 3, 8), false, ParseResult::NoPorts},
        {"request cut off", echo(false, 8, 4), true, ParseResult::BadTransportHeader},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ndis::QueuedPacket q{1, c.outgoing, 1, c.bytes.data(), c.bytes.size(), c.bytes.size(), true};
        socketmon::ParsedPacket p;
        EXPECT_EQ(static_cast<int>(socketmon::ParsePacket(q, p)), static_cast<int>(c.expected));
        if (c.expected == ParseResult::Parsed) {
            EXPECT_EQ(p.localPort, 0x8702);
            EXPECT_EQ(p.remotePort, 0);
        }
    }
}

TEST(PingSockets, TheTableNamesEachSocketByItsIdentifier) {
    // One good row among rows that must be dropped: the heading, an inode of 0, a line with too
    // few fields and a port that is not hexadecimal. Ports are in hexadecimal but the inode and
    // uid are decimal, so 8702 reads as 0x8702 and 1000 as 1000.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
        "pointer drops\n"
        "   35: 00000000:8702 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 2665412 2 "
        "000000001d7dbc07 0\n"
        "   36: 0100007F:0010 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 0 2 0 0\n"
        "   37: garbage\n"
        "   38: 00000000:zz 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 77 2 0 0\n";
    const auto sockets = socketmon::PingSocketsIn(table, false);
    ASSERT_EQ(sockets.size(), 1u) << "a line without an inode, or one that does not read, names no socket";
    EXPECT_EQ(sockets[0].localPort, 0x8702);
    EXPECT_EQ(sockets[0].inode, 2665412u);
    EXPECT_EQ(sockets[0].uid, 1000u);
    EXPECT_EQ(sockets[0].protocol, IPPROTO_ICMP);
    EXPECT_TRUE(socketmon::PingSocketsIn("", true).empty());
}

// A SYN's options say what headers its connection's later segments carry:
// 12 bytes more with timestamps, whatever else it offers, and only the
// options that were copied are read.
TEST(ParsePacket, ASynTellsTheHeadersOfItsLaterSegments) {
    const std::vector<std::uint8_t> mss = {2, 4, 0x05, 0xb4};
    const std::vector<std::uint8_t> sackPermitted = {4, 2};
    const std::vector<std::uint8_t> timestamps = {8, 10, 0, 0, 0, 1, 0, 0, 0, 0};
    const std::vector<std::uint8_t> windowScale = {1, 3, 3, 7};  // NOP, then the option
    // Pads the options with zeros to a multiple of 4, because the TCP data offset can only express
    // whole words. A zero also marks the end of the options.
    auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        while (all.size() % 4) all.push_back(0);
        return all;
    };
    // The expected value is IP header plus 20 bytes of TCP, plus 12 when timestamps were seen: 20
    // + 20 + 12 = 52 for IPv4 and 40 + 20 + 12 = 72 for IPv6. The option of length 0 must end the
    // scan, since stepping by its length would never advance.
    const struct {
        const char* what;
        bool ipv6;
        std::vector<std::uint8_t> options;
        std::size_t cut;  // bytes of options copied; 0: all of them
        std::uint16_t expected;
    } cases[] = {
        {"Linux's SYN", false, join({mss, sackPermitted, timestamps, windowScale}), 0, 52},
        {"no timestamps", false, join({mss, windowScale}), 0, 40},
        {"IPv6 with timestamps", true, join({mss, sackPermitted, timestamps, windowScale}), 0, 72},
        {"timestamps after the end of the options", false, join({mss, {0}, timestamps}), 0, 40},
        {"an option of length 0", false, join({{3, 0}, timestamps}), 0, 40},
        {"timestamps not copied", false, join({mss, sackPermitted, timestamps}), 6, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> bytes = Headers(c.ipv6, 0, IPPROTO_TCP, 20);
        const std::size_t tcp = c.ipv6 ? 40 : 20;
        bytes.insert(bytes.end(), c.options.begin(), c.options.end());
        // Rewrites the data offset to include the appended options. For 20 bytes of options this
        // is 40 / 4 = 10, shifted into the upper four bits as 0xA0.
        bytes[tcp + 12] = static_cast<std::uint8_t>((20 + c.options.size()) / 4 << 4);
        // A cut of 6 leaves the first two options, 4 + 2 bytes, and stops right before the
        // timestamps. The header still announces the full length, so the parser has to stop at the
        // copied bytes, not at the data offset.
        const std::size_t copied = c.cut ? tcp + 20 + c.cut : bytes.size();
        const ndis::QueuedPacket q{1, true, 1, bytes.data(), copied, bytes.size(), true};
        socketmon::ParsedPacket p;
        ASSERT_EQ(socketmon::ParsePacket(q, p), ParseResult::Parsed);
        EXPECT_EQ(p.segmentHeaders, c.expected);
    }
}

}  // namespace
