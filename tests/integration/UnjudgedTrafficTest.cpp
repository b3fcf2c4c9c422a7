// Traffic that once passed without a verdict, played as a local program or a
// peer would: each attack next to the legitimate traffic of the same kind,
// which keeps working.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "ProgramSide.h"
#include "WaldrNetwork.h"

namespace integration {
namespace {

using pavise::harness::TestProgram;

// Debian's own, with python3-scapy.
constexpr const char* kPython = "/usr/bin/python3";

// Python programs the cases run as the local program or the peer; each
// prints one word of what came of it.
constexpr const char* kServeOnce = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('0.0.0.0', int(sys.argv[1])))
s.listen(8)
while True:
    c, _ = s.accept()
    c.settimeout(3)
    try:
        c.recv(100)
        c.sendall(b'ok')
    except OSError:
        pass
    c.close()  # the server closes first
)";

// Connects from a fixed local port; argv: address port local-port end
// (fin: wait for the server's close; rst: abort).
constexpr const char* kConnectFrom = R"(
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('0.0.0.0', int(sys.argv[3])))
s.settimeout(3)
try:
    s.connect((sys.argv[1], int(sys.argv[2])))
    s.sendall(b'hello')
    answer = s.recv(100)
except ConnectionRefusedError:
    print('refused'); sys.exit(0)
except OSError as e:
    print('failed', e); sys.exit(0)
if sys.argv[4] == 'rst':
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
else:
    s.recv(100)
s.close()
print('connected' if answer == b'ok' else 'unanswered')
)";

// Sends one datagram from one socket to each port in turn; argv: protocol
// (udp, udplite) address ports...
constexpr const char* kSendDatagrams = R"(
import socket, sys, time
proto = socket.IPPROTO_UDPLITE if sys.argv[1] == 'udplite' else socket.IPPROTO_UDP
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, proto)
for port in sys.argv[3:]:
    s.sendto(('to %s' % port).encode(), (sys.argv[2], int(port)))
    time.sleep(0.3)
print('sent')
)";

// Prints every datagram that comes to the ports within argv[2] seconds; argv:
// protocol seconds ports...
constexpr const char* kReceiveDatagrams = R"(
import select, socket, sys, time
proto = socket.IPPROTO_UDPLITE if sys.argv[1] == 'udplite' else socket.IPPROTO_UDP
socks = []
for port in sys.argv[3:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, proto)
    s.bind(('0.0.0.0', int(port)))
    socks.append(s)
print('ready', flush=True)
end = time.time() + float(sys.argv[2])
while time.time() < end:
    ready, _, _ = select.select(socks, [], [], max(0, end - time.time()))
    for s in ready:
        print(s.recv(100).decode(), flush=True)
)";

// UDP-Lite datagrams built by scapy and sent through a raw socket, one to
// each port; argv: address ports...
constexpr const char* kSendRawUdpLite = R"(
import socket, sys, time
from scapy.all import IP, UDP
out = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
for port in sys.argv[2:]:
    datagram = IP(dst=sys.argv[1], proto=136) / UDP(sport=40136, dport=int(port)) / ('to %s' % port).encode()
    out.sendto(bytes(datagram), (sys.argv[1], 0))
    time.sleep(0.3)
print('sent')
)";

// Prints the payload of every UDP-Lite datagram that arrives within argv[1]
// seconds, read from a raw socket (no UDP-Lite support needed).
constexpr const char* kSniffUdpLite = R"(
import select, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, 136)
print('ready', flush=True)
end = time.time() + float(sys.argv[1])
while time.time() < end:
    ready, _, _ = select.select([s], [], [], max(0, end - time.time()))
    if ready:
        packet = s.recv(2000)
        print(packet[(packet[0] & 15) * 4 + 8:].decode(errors='replace'), flush=True)
)";

// A SYN with `argv[3]` bytes of IPv6 destination options (ones a receiver
// skips, padded to whole
// 8-byte units), built by scapy and sent whole through a raw socket (the
// kernel finds the neighbour); prints whether a SYN-ACK came back. argv:
// address port option-bytes
constexpr const char* kSynWithOptions = R"(
import socket, sys, time
from scapy.all import IPv6, IPv6ExtHdrDestOpt, HBHOptUnknown, TCP
n = int(sys.argv[3])
sport, dport = 40000 + n, int(sys.argv[2])
options = []
while n > 0:
    chunk = min(n, 250)
    options.append(HBHOptUnknown(otype=0x1E, optdata=b'\0' * chunk))
    n -= chunk
syn = IPv6(dst=sys.argv[1]) / IPv6ExtHdrDestOpt(options=options) / TCP(sport=sport, dport=dport, flags='S', seq=1000)
replies = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_TCP)
out = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)
out.sendto(bytes(syn), (sys.argv[1], 0))
end = time.time() + 2
while time.time() < end:
    replies.settimeout(max(0.01, end - time.time()))
    try:
        tcp = TCP(replies.recv(2000))
    except socket.timeout:
        break
    if tcp.sport == dport and tcp.dport == sport and (int(tcp.flags) & 0x12) == 0x12:
        print('synack'); sys.exit(0)
print('none')
)";

// Answers each of a client's two messages; argv: port.
constexpr const char* kAnswerTwice = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('0.0.0.0', int(sys.argv[1])))
s.listen(1)
c, _ = s.accept()
for answer in (b'first', b'second'):
    c.recv(100)
    c.sendall(answer)
c.recv(100)
)";

// Sends one message, then another after argv[3] seconds, and prints each
// answer as it comes; argv: address port seconds.
constexpr const char* kAskTwice = R"(
import socket, sys, time
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3)
s.sendall(b'a')
print(s.recv(100).decode(), flush=True)
time.sleep(float(sys.argv[3]))
s.sendall(b'b')
s.settimeout(20)
try:
    print(s.recv(100).decode(), flush=True)
except OSError as e:
    print('no answer', e, flush=True)
)";

class UnjudgedTraffic : public WaldrNetwork {
protected:
    std::string Python(const std::string& ns, const char* program, const Argv& args, Millis timeout = Millis(15000)) {
        Argv argv{kPython, "-c", program};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = net_->Exec(ns, argv, timeout);
        return r.out + r.err;
    }
    pavise::harness::Process& SpawnPython(const std::string& ns, const char* program, const Argv& args) {
        Argv argv{kPython, "-u", "-c", program};
        argv.insert(argv.end(), args.begin(), args.end());
        return net_->Spawn(ns, argv);
    }
    static bool Says(const std::string& out, const std::string& word) { return out.find(word) != std::string::npos; }
    static bool KernelHasUdpLite() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }
    // A denying program; one socket sends to port 53 and to 9999 of the LAN peer.
    void SendsToNameServerAndOtherPort(const char* protocol) {
        ProgramSide program(socket_, [](const waldr::AppRequest&) { return false; });
        ASSERT_TRUE(program.Opened());
        auto& receiver = SpawnPython(net_->Lan(), kReceiveDatagrams, {protocol, "4", "53", "9999"});
        ASSERT_TRUE(receiver.WaitForOutput("ready", Millis(5000))) << receiver.Output();
        const std::size_t asked = Asked(program, waldr::kOpUdpSend);
        EXPECT_TRUE(
            Says(Python(net_->Workstation(), kSendDatagrams, {protocol, TestNetwork::kLanAddress, "53", "9999"}), "sent"));
        receiver.Wait(Millis(8000));
        const std::string got = receiver.Output();
        EXPECT_TRUE(Says(got, "to 53")) << got;
        EXPECT_FALSE(Says(got, "to 9999")) << got;
        EXPECT_EQ(Asked(program, waldr::kOpUdpSend), asked + 1);
    }
    static std::size_t Asked(ProgramSide& program, std::uint32_t operation) {
        std::size_t n = 0;
        for (const auto& r : program.Requests()) n += r.Operation == operation;
        return n;
    }
};

// A denied program that takes the local port of an allowed connection that
// just ended (after the server's FIN, after the client's reset) and connects
// to the same peer is asked and refused; the allowed program reconnects.
TEST_F(UnjudgedTraffic, ANewConnectionOnAnEndedConnectionsPairIsAsked) {
    auto& server = SpawnPython(net_->Lan(), kServeOnce, {"8090"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), 8090)) << server.Output();
    std::atomic<bool> allow{true};
    ProgramSide program(socket_, [&](const waldr::AppRequest&) { return allow.load(); });
    ASSERT_TRUE(program.Opened());
    int localPort = 41000;
    for (const char* end : {"fin", "rst"}) {
        SCOPED_TRACE(end);
        const std::string port = std::to_string(++localPort);
        allow = true;
        ASSERT_TRUE(Says(Python(net_->Workstation(), kConnectFrom, {TestNetwork::kLanAddress, "8090", port, end}),
                         "connected"));
        const std::size_t asked = Asked(program, waldr::kOpTcpConnect);
        allow = false;
        const std::string denied =
            Python(net_->Workstation(), kConnectFrom, {TestNetwork::kLanAddress, "8090", port, "rst"});
        EXPECT_FALSE(Says(denied, "connected")) << denied;
        EXPECT_EQ(Asked(program, waldr::kOpTcpConnect), asked + 1) << "the new socket was asked about";
        allow = true;
        EXPECT_TRUE(Says(Python(net_->Workstation(), kConnectFrom, {TestNetwork::kLanAddress, "8090", port, "rst"}),
                         "connected"));
    }
}

// One datagram to port 53 is never asked about, and stands for nothing else:
// the same socket's datagram to another port is asked and, denied, dropped.
TEST_F(UnjudgedTraffic, NameLookUpsPassUnaskedAndTheRestIsAsked) { SendsToNameServerAndOtherPort("udp"); }

// UDP-Lite is asked about as UDP.
TEST_F(UnjudgedTraffic, UdpLiteIsAskedAsUdp) {
    if (!KernelHasUdpLite()) GTEST_SKIP() << "this kernel has no UDP-Lite (socket() refuses protocol 136)";
    SendsToNameServerAndOtherPort("udplite");
}

// UDP-Lite no local socket sent (a raw socket's, as on a kernel without
// UDP-Lite) is refused while programs are asked, a name look-up excepted;
// with per-program control off it passes, judged by the IP rules alone.
TEST_F(UnjudgedTraffic, RawUdpLiteIsRefusedWhileProgramsAreAsked) {
    auto crafted = [&]() {
        auto& sniffer = SpawnPython(net_->Lan(), kSniffUdpLite, {"3"});
        EXPECT_TRUE(sniffer.WaitForOutput("ready", Millis(5000))) << sniffer.Output();
        EXPECT_TRUE(Says(Python(net_->Workstation(), kSendRawUdpLite, {TestNetwork::kLanAddress, "53", "9999"}),
                         "sent"));
        sniffer.Wait(Millis(6000));
        return sniffer.Output();
    };
    const std::string unasked = crafted();
    EXPECT_TRUE(Says(unasked, "to 53")) << unasked;
    EXPECT_TRUE(Says(unasked, "to 9999")) << unasked;
    ProgramSide program(socket_, [](const waldr::AppRequest&) { return true; });
    ASSERT_TRUE(program.Opened());
    const std::string asked = crafted();
    EXPECT_TRUE(Says(asked, "to 53")) << asked;
    EXPECT_FALSE(Says(asked, "to 9999")) << asked;
}

// A peer's SYN whose TCP header lies past the bytes the daemon reads is
// dropped, never matched as a packet without a transport; one behind a small
// or a few hundred bytes of options is read and judged as the SYN it is.
TEST_F(UnjudgedTraffic, IPv6SynsAreReadPastTheirOptionsOrDropped) {
    net_->EnableIpv6();
    net_->Spawn(net_->Workstation(), {TestProgram("tcp_sink"), "9000", "--bind", "::", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Workstation(), 9000));
    ProgramSide program(socket_, [](const waldr::AppRequest&) { return true; });
    ASSERT_TRUE(program.Opened());
    auto syn = [&](int optionBytes) {
        return Python(net_->Lan(), kSynWithOptions,
                      {TestNetwork::kWorkstationAddress6, "9000", std::to_string(optionBytes)});
    };
    const std::string small = syn(4), large = syn(300), past = syn(750);
    EXPECT_TRUE(Says(small, "synack")) << small;
    EXPECT_TRUE(Says(large, "synack")) << large;
    EXPECT_TRUE(Says(past, "none")) << past;
    EXPECT_TRUE(Says(daemon_->Output(), "extension headers")) << daemon_->Output();
    // The level closes listening ports: a SYN behind options is a SYN too.
    LoadLevel("high");
    const std::string closed = syn(300);
    EXPECT_TRUE(Says(closed, "none")) << closed;
}

// A server answered a peer while per-program control was off; once control
// is on, its next answer is asked about, and while nobody has answered yet
// the rest of the machine's traffic keeps flowing: the question waits on the
// server's worker, not on the queue reader.
TEST_F(UnjudgedTraffic, AQuestionAboutASendHoldsUpOnlyItsSocket) {
    LoadLevel("low");  // packets are judged, programs not yet asked
    auto& server = SpawnPython(net_->Workstation(), kAnswerTwice, {"8095"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Workstation(), 8095)) << server.Output();
    auto& client = SpawnPython(net_->Lan(), kAskTwice, {TestNetwork::kWorkstationAddress, "8095", "2"});
    ASSERT_TRUE(client.WaitForOutput("first", Millis(5000))) << client.Output();

    ProgramSide program(socket_, [](const waldr::AppRequest& r) -> std::optional<bool> {
        if (r.Operation == waldr::kOpTcpSend) return std::nullopt;  // the user has not clicked yet
        return true;
    });
    ASSERT_TRUE(program.Opened());
    ASSERT_TRUE(program.WaitForRequests(1, 10000)) << client.Output();
    EXPECT_EQ(program.Requests().back().Operation, waldr::kOpTcpSend);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Ping(net_->Lan(), TestNetwork::kWorkstationAddress)) << "ping " << i;
    EXPECT_FALSE(Says(client.Output(), "second")) << "answered before the user";
    program.AnswerDeferred(true);
    EXPECT_TRUE(client.WaitForOutput("second", Millis(10000))) << client.Output();
}

}  // namespace
}  // namespace integration
