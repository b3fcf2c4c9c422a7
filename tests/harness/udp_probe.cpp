// Sends datagrams to ADDR:PORT from a connected UDP socket (so an ICMP port-unreachable
// shows as "refused") and optionally waits for one reply per datagram. With --count and
// --quiet it doubles as a bounded flood.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "ProbeCommon.h"

using namespace pavise::probe;

namespace {
const char* kUsage =
    "udp_probe ADDR PORT [--bind PORT] [--size N] [--count N] [--recv] [--timeout MS] [--quiet]";
}

int main(int argc, char** argv) {
  if (argc < 3) Usage(kUsage);
  sockaddr_in to = Address(argv[1], Port(argv[2], kUsage), kUsage);
  unsigned long size = 32, count = 1, timeoutMs = 2000;
  bool receive = false, quiet = false;
  int bindPort = -1;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--bind" && more) bindPort = Port(argv[++i], kUsage);
    else if (a == "--size" && more) size = Number(argv[++i], 65507, kUsage);
    else if (a == "--count" && more) count = Number(argv[++i], 1000000, kUsage);
    else if (a == "--recv") receive = true;
    else if (a == "--quiet") quiet = true;
    else if (a == "--timeout" && more) timeoutMs = Number(argv[++i], 3600000, kUsage);
    else Usage(kUsage);
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure(errno);
  if (bindPort >= 0 && !BindLocalPort(fd, static_cast<std::uint16_t>(bindPort))) return Failure(errno);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Failure(errno);
  std::vector<char> out(size, 'u'), in(65536);
  unsigned long sent = 0, refused = 0;
  for (unsigned long i = 0; i < count; ++i) {
    if (send(fd, out.data(), out.size(), 0) < 0) {
      // An earlier datagram's port-unreachable surfaces here; a flood keeps going.
      if (errno != ECONNREFUSED || receive) return Failure(errno);
      ++refused;
      continue;
    }
    ++sent;
    if (!quiet) Say("sent %zu from %s", out.size(), LocalOf(fd).c_str());
    if (!receive) continue;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeoutMs)) == 0) return Failure(ETIMEDOUT);
    ssize_t n = recv(fd, in.data(), in.size(), 0);
    if (n < 0) return Failure(errno);
    if (!quiet) Say("reply %zd from %s", n, Format(to).c_str());
  }
  Say("total sent=%lu refused=%lu", sent, refused);
  close(fd);
  return kOk;
}
