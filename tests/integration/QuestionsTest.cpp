// Questions to the program side under stress: the answering program dies with
// a connect parked, and a full request queue waits while other traffic flows.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include "ProgramSide.h"
#include "WaldrNetwork.h"

namespace integration {
namespace {

using pavise::harness::TestProgram;
using Clock = std::chrono::steady_clock;

class Questions : public WaldrNetwork {
protected:
    void ServeOnLan(int port) {
        net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), std::to_string(port), "--quiet"});
        ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), static_cast<std::uint16_t>(port)));
    }
};

// A child process that starts control, tells its parent when a question came
// and never answers it; killed, its handle closes as a crashed program's does.
class SilentAnswerer {
public:
    explicit SilentAnswerer(const std::string& socket) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            ProgramSide program(socket, [](const waldr::AppRequest&) { return std::nullopt; });
            if (program.Opened() && ::write(fds[1], "o", 1) == 1 && program.WaitForRequests(1, 20000)) [[maybe_unused]]
                auto n = ::write(fds[1], "q", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(fds[1]);
        pipe_ = fds[0];
    }
    ~SilentAnswerer() {
        Kill();
        if (pipe_ >= 0) ::close(pipe_);
    }
    // Waits for the child's next report ('o' opened, 'q' a question came).
    char Next(int timeoutMs) {
        pollfd p{pipe_, POLLIN, 0};
        char c = 0;
        if (::poll(&p, 1, timeoutMs) != 1 || ::read(pipe_, &c, 1) != 1) return 0;
        return c;
    }
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int pipe_ = -1;
};

TEST_F(Questions, AKilledAnswererReleasesTheParkedConnectAndHoldsNoLaterOne) {
    ServeOnLan(8080);
    SilentAnswerer answerer(socket_);
    ASSERT_EQ(answerer.Next(10000), 'o');
    auto& parked = net_->Spawn(net_->Workstation(),
                               {TestProgram("tcp_probe"), TestNetwork::kLanAddress, "8080", "--timeout", "8000"});
    ASSERT_EQ(answerer.Next(10000), 'q');
    EXPECT_FALSE(parked.Wait(Millis(500)).has_value()) << "the connect waits for its answer";

    const auto killed = Clock::now();
    answerer.Kill();
    const auto code = parked.Wait(Millis(6000));
    ASSERT_TRUE(code.has_value()) << parked.Output();
    EXPECT_EQ(*code, 0) << parked.Output();
    EXPECT_LT(Clock::now() - killed, std::chrono::milliseconds(2500));
    // Control has ended: a new program's connect is not held for an answer.
    const auto later = Clock::now();
    EXPECT_EQ(Connect(net_->Workstation(), TestNetwork::kLanAddress, 8080, 3000), 0);
    EXPECT_LT(Clock::now() - later, std::chrono::milliseconds(1500));
}

TEST_F(Questions, NinetyEightQuestionsWaitWhileTrafficThatNeedsNoneFlows) {
    ServeOnLan(8080);
    net_->Spawn(net_->Lan(), {TestProgram("udp_server"), "53"});
    ASSERT_TRUE(pavise::harness::WaitForUdpBound(net_->Lan(), 53));
    ProgramSide program(socket_, [](const waldr::AppRequest& r) -> std::optional<bool> {
        if (r.Operation == waldr::kOpTcpConnect && r.Port == 8080) return std::nullopt;
        return true;
    });
    ASSERT_TRUE(program.Opened());
    auto& many = net_->Spawn(net_->Workstation(), {TestProgram("tcp_probe"), TestNetwork::kLanAddress, "8080",
                                                   "--parallel", "98", "--timeout", "30000"});
    ASSERT_TRUE(program.WaitForRequests(98, 20000)) << program.Requests().size() << " questions came";

    // A name look-up is never asked about; it must not wait behind the questions.
    const auto dns = net_->Exec(
        net_->Workstation(), {TestProgram("udp_probe"), TestNetwork::kLanAddress, "53", "--recv", "--timeout", "2000"});
    EXPECT_TRUE(dns.Ok()) << dns.out;

    program.AnswerDeferred(true);
    const auto code = many.Wait(Millis(20000));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << many.Output();
}

}  // namespace
}  // namespace integration
