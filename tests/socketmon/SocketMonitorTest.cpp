#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "LoopbackSockets.h"
#include "platform/socketmon/SockDiag.h"
#include "platform/socketmon/SocketOwners.h"

namespace {

using namespace sockettest;
using socketmon::SockDiag;
using socketmon::SocketOwners;

TEST(SockDiag, DumpListsListenerWithItsInode) {
    TcpPair pair;
    SockDiag diag;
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
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_loopback;
    if (::bind(v6.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_EQ(::listen(v6.fd, 1), 0);
    SockDiag diag;
    const auto sockets = diag.Dump(IPPROTO_TCP);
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
    EXPECT_FALSE(diag.Lookup(IPPROTO_TCP, lo, 1, lo, 2));
}

TEST(SockDiag, ExactLookupFindsAnUnconnectedUdpSocket) {
    Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(Bind(udp.fd, 0));
    SockDiag diag;
    const std::uint32_t lo = LoopbackAddr();
    auto found = diag.Lookup(IPPROTO_UDP, lo, LocalPort(udp.fd), lo, 53);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->inode, Inode(udp.fd));
}

TEST(SocketOwners, FindsThisProcessAndForgetsClosedSockets) {
    TcpPair pair;
    SocketOwners owners;
    const std::uint32_t inode = Inode(pair.client.fd);
    EXPECT_EQ(owners.PidOf(inode), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(owners.PidOf(0), 0u);
    EXPECT_EQ(owners.PidOf(0xFFFFFFF0u), 0u);
    // Once closed and forgotten, no process is found holding it.
    pair.client.Close();
    owners.Forget(inode);
    EXPECT_EQ(owners.PidOf(inode), 0u);
    EXPECT_EQ(owners.PidOf(Inode(pair.listener.fd)), static_cast<std::uint32_t>(::getpid()));
}

TEST(SocketOwners, ReadsDescriptorLinksOfAProcTree) {
    const auto root = std::filesystem::temp_directory_path() / "pavise-fake-proc";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "42" / "fd");
    std::filesystem::create_directories(root / "self-not-a-pid");
    std::filesystem::create_symlink("socket:[777]", root / "42" / "fd" / "3");
    std::filesystem::create_symlink("pipe:[778]", root / "42" / "fd" / "4");
    std::filesystem::create_symlink("socket:[77x]", root / "42" / "fd" / "5");
    SocketOwners owners(root);
    EXPECT_EQ(owners.PidOf(777), 42u);
    EXPECT_EQ(owners.PidOf(778), 0u);
    owners.Forget(777);
    std::filesystem::remove(root / "42" / "fd" / "3");
    EXPECT_EQ(owners.PidOf(777), 0u);
    std::filesystem::remove_all(root);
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
    std::filesystem::remove(fd / "3");
    std::filesystem::create_symlink("socket:[901]", fd / "3");
    EXPECT_EQ(owners.PidOf(901), 42u);
    std::filesystem::create_symlink("socket:[902]", fd / "6");
    EXPECT_EQ(owners.PidOf(902), 42u);
    EXPECT_EQ(owners.PidOf(903), 0u);
    std::filesystem::remove_all(root);
}

}  // namespace
