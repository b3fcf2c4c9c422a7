// Plays both ends of a DNS exchange with chosen ids and ports, so that tests
// can send the answers a spoofer would:
//   dns_probe ask SERVER NAME ID LOCALPORT WAITMS
//     sends an A query for NAME with ID from LOCALPORT to SERVER:53, says
//     "asked", then prints "answer" for each reply that comes within WAITMS;
//   dns_probe answer TO PORT NAME ID A.B.C.D
//     sends, from port 53, a reply to TO:PORT naming A.B.C.D as NAME's address;
//   dns_probe ask-tcp SERVER NAME ID
//     asks over TCP (each message behind its two-byte length) and prints
//     "answer" once the whole reply has come.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../dnsnames/DnsWire.h"
#include "ProbeCommon.h"

using namespace pavise::probe;

namespace {

const char* kUsage =
    "dns_probe ask SERVER NAME ID LOCALPORT WAITMS | dns_probe answer TO PORT NAME ID A.B.C.D |\n"
    "dns_probe ask-tcp SERVER NAME ID";

int BoundSocket(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Failure(errno), -1;
    return fd;
}

int Send(int fd, const dnswire::Bytes& message, const sockaddr_in& to) {
    if (sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        return Failure(errno);
    return kOk;
}

int Ask(char** argv) {
    const sockaddr_in server = Address(argv[2], 53, kUsage);
    const auto id = static_cast<std::uint16_t>(Number(argv[4], 0xFFFF, kUsage));
    const int fd = BoundSocket(static_cast<std::uint16_t>(Number(argv[5], 0xFFFF, kUsage)));
    if (fd < 0 || Send(fd, dnswire::Query(id, argv[3]), server) != kOk) return kError;
    Say("asked");
    const int waitMs = static_cast<int>(Number(argv[6], 60000, kUsage));
    pollfd p{fd, POLLIN, 0};
    char reply[512];
    while (poll(&p, 1, waitMs) > 0)
        if (recv(fd, reply, sizeof reply, 0) > 0) Say("answer");
    return kOk;
}

int Answer(char** argv) {
    const sockaddr_in to = Address(argv[2], Port(argv[3], kUsage), kUsage);
    const auto id = static_cast<std::uint16_t>(Number(argv[5], 0xFFFF, kUsage));
    in_addr a{};
    if (inet_pton(AF_INET, argv[6], &a) != 1) Usage(kUsage);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
    const auto reply = dnswire::Message(id, 0x8180, argv[4], dnsnames::kTypeA,
                                        {dnswire::A(argv[4], 300, b[0], b[1], b[2], b[3])});
    const int fd = BoundSocket(53);
    return fd < 0 ? kError : Send(fd, reply, to);
}

// Reads exactly `size` bytes within three seconds.
bool ReadAll(int fd, std::uint8_t* out, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1) return false;
        const ssize_t n = recv(fd, out + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

int AskTcp(char** argv) {
    const sockaddr_in server = Address(argv[2], 53, kUsage);
    const auto id = static_cast<std::uint16_t>(Number(argv[4], 0xFFFF, kUsage));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return Failure(errno);
    const dnswire::Bytes query = dnswire::Query(id, argv[3]);
    dnswire::Bytes framed{std::uint8_t(query.size() >> 8), std::uint8_t(query.size())};
    framed.insert(framed.end(), query.begin(), query.end());
    if (send(fd, framed.data(), framed.size(), 0) != static_cast<ssize_t>(framed.size())) return Failure(errno);
    std::uint8_t length[2];
    if (!ReadAll(fd, length, 2)) return kTimeout;
    dnswire::Bytes reply(std::size_t(length[0] << 8 | length[1]));
    if (!ReadAll(fd, reply.data(), reply.size())) return kTimeout;
    Say("answer");
    close(fd);
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "ask-tcp") return AskTcp(argv);
    if (argc == 7 && std::string(argv[1]) == "ask") return Ask(argv);
    if (argc == 7 && std::string(argv[1]) == "answer") return Answer(argv);
    Usage(kUsage);
}
