// The rules changed: what sockets were answered before is judged again, so
// that a program the rules now refuse stops at once rather than when its
// sockets close.
#include <arpa/inet.h>

#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "platform/socketmon/SocketMonitor.h"

namespace socketmon {

namespace {

using namespace std::chrono_literals;

// A worker parked on a question for a person keeps its socket's turn; the
// pass does not wait for it longer than this.
constexpr auto kPassBound = 1s;

std::string AddressText(const Address& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (IsMapped(a)) {
        const std::uint32_t v4 = Ipv4Of(a);
        ::inet_ntop(AF_INET, &v4, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET6, a.data(), text, sizeof text);
    }
    return text;
}

}  // namespace

std::optional<SocketMonitor::Turn> SocketMonitor::TurnBefore(const std::shared_ptr<Socket>& s,
                                                             std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto turn = TakeTurn(s, nullptr)) return turn;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// A datagram socket's answers cover every peer and port: a refusal of the
// program replaces them; an allowance leaves a refusal a person gave.
void SocketMonitor::RejudgeDatagrams(Socket& s, const Judge& judge) {
    if (s.send == Answer::Allowed && judge(s.pid, Act::UdpSend, 0) == false) s.send = Answer::Denied;
    if (s.receive == Answer::Allowed && judge(s.pid, Act::UdpReceive, s.localPort) == false) s.receive = Answer::Denied;
}

bool SocketMonitor::EndConnection(const FlowKey& key, const Socket& s) {
    try {
        const auto entry =
            reconcileDiag_.Lookup(IPPROTO_TCP, key.localAddr, key.localPort, key.remoteAddr, key.remotePort);
        if (!entry || !reconcileDiag_.Destroy(*entry)) return false;
    } catch (const std::exception&) {
        return false;
    }
    std::fprintf(stderr,
                 "waldr: ended the connection of process %u from port %u to %s port %u: its program's rules now "
                 "refuse it\n",
                 unsigned(s.pid), unsigned(key.localPort), AddressText(key.remoteAddr).c_str(),
                 unsigned(key.remotePort));
    return true;
}

std::size_t SocketMonitor::Rejudge(const Judge& judge) {
    std::vector<std::pair<FlowKey, std::shared_ptr<Flow>>> flows;
    {
        std::lock_guard lock(mu_);
        flows = flows_.AllFlows();
    }
    // One answer per process, act and port for the whole pass.
    std::map<std::tuple<std::uint32_t, Act, std::uint16_t>, std::optional<bool>> answers;
    const Judge once = [&](std::uint32_t pid, Act act, std::uint16_t port) {
        const auto key = std::tuple{pid, act, port};
        const auto it = answers.find(key);
        return it != answers.end() ? it->second : answers[key] = judge(pid, act, port);
    };
    const auto deadline = std::chrono::steady_clock::now() + kPassBound;
    std::set<const Socket*> seen;
    std::size_t ended = 0, busy = 0;
    for (const auto& [key, flow] : flows) {
        const auto turn = TurnBefore(flow->socket, deadline);
        if (!turn) {
            ++busy;
            continue;
        }
        Socket& s = *flow->socket;
        if (s.kind == SocketKind::Udp) {
            if (seen.insert(&s).second) RejudgeDatagrams(s, once);
            continue;
        }
        // A listener's connections stand or fall with its listen; a client's
        // with its connect to this port.
        const bool listener = s.kind == SocketKind::TcpListener;
        if (s.registered == Answer::Allowed &&
            once(s.pid, listener ? Act::TcpListen : Act::TcpConnect, listener ? s.localPort : key.remotePort) == false)
            s.registered = Answer::Denied;
        if (s.registered == Answer::Denied && !flow->closed && flow->connection != 0 && EndConnection(key, s)) ++ended;
    }
    if (busy > 0)
        std::fprintf(stderr,
                     "waldr: %zu connections were busy while the rules changed; their next packets are judged\n", busy);
    return ended;
}

}  // namespace socketmon
