// More questions than the daemon has slots for: nothing passes unasked, and
// a burst answered late still gets every answer.
#include <chrono>
#include <thread>

#include "ProgramSide.h"
#include "WaldrNetwork.h"

namespace integration {
namespace {

using pavise::harness::TestProgram;

class QuestionSlots : public WaldrNetwork {
protected:
    void SetUp() override {
        WaldrNetwork::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), "8080", "--quiet"});
        ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), 8080));
    }

    pavise::harness::Process& ParallelConnects(int n) {
        return net_->Spawn(net_->Workstation(), {TestProgram("tcp_probe"), TestNetwork::kLanAddress, "8080",
                                                 "--parallel", std::to_string(n), "--timeout", "40000"});
    }
};

// One program holds every slot with questions nobody answers; its next
// connects and a fresh UDP socket's datagram never pass: the connects' SYNs
// are dropped without a reset, so they wait for a slot as the kernel tries
// again, and the datagram is dropped.
TEST_F(QuestionSlots, WithEverySlotTakenMoreQuestionsAreRefused) {
    net_->Spawn(net_->Lan(), {TestProgram("udp_server"), "9999"});
    ASSERT_TRUE(pavise::harness::WaitForUdpBound(net_->Lan(), 9999));
    ProgramSide program(socket_, [](const waldr::AppRequest&) { return std::nullopt; });
    ASSERT_TRUE(program.Opened());
    auto& holders = ParallelConnects(98);
    ASSERT_TRUE(program.WaitForRequests(98, 20000)) << program.Requests().size() << " questions came";

    const auto more = net_->Exec(
        net_->Workstation(),
        {TestProgram("tcp_probe"), TestNetwork::kLanAddress, "8080", "--parallel", "20", "--timeout", "5000"},
        Millis(30000));
    EXPECT_NE(more.out.find("connected=0 refused=0 timeout=20"), std::string::npos) << more.out;
    const auto datagram = net_->Exec(
        net_->Workstation(),
        {TestProgram("udp_probe"), TestNetwork::kLanAddress, "9999", "--recv", "--timeout", "15000"}, Millis(30000));
    EXPECT_FALSE(datagram.Ok()) << datagram.out;
    EXPECT_EQ(program.Requests().size(), 98u) << "a question was put without a slot";

    program.AnswerDeferred(true);
    const auto code = holders.Wait(Millis(20000));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << holders.Output();
}

// 99 connects at once, answered only later: the one without a slot waits
// for the first answer and is then asked; all 99 connect.
TEST_F(QuestionSlots, ABurstLargerThanTheSlotsIsAnsweredInFull) {
    ProgramSide program(socket_, [](const waldr::AppRequest&) { return std::nullopt; });
    ASSERT_TRUE(program.Opened());
    auto& burst = ParallelConnects(99);
    ASSERT_TRUE(program.WaitForRequests(98, 20000)) << program.Requests().size() << " questions came";
    program.AnswerDeferred(true);
    ASSERT_TRUE(program.WaitForRequests(99, 9000)) << "the 99th question was not put when a slot freed";
    program.AnswerDeferred(true);
    const auto code = burst.Wait(Millis(20000));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << burst.Output();
}

// A program opening more connections than there are slots and waiting
// places before its user answers: none is reset; those without a slot are
// asked as the kernel sends their SYNs again, and all complete once answered.
TEST_F(QuestionSlots, ABurstPastTheSlotsAndWaitersIsAskedInFullNotReset) {
    ProgramSide program(socket_, [](const waldr::AppRequest&) { return std::nullopt; });
    ASSERT_TRUE(program.Opened());
    auto& burst = ParallelConnects(150);
    ASSERT_TRUE(program.WaitForRequests(98, 20000)) << program.Requests().size() << " questions came";
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the user takes a while
    // Each answer frees a slot that a waiting or retransmitted SYN takes.
    ASSERT_TRUE(pavise::harness::WaitFor(
        [&] {
            program.AnswerDeferred(true);
            return program.Requests().size() >= 150;
        },
        Millis(10000)))
        << program.Requests().size() << " of 150 asked";
    program.AnswerDeferred(true);
    const auto code = burst.Wait(Millis(10000));
    ASSERT_TRUE(code.has_value()) << "not all connects completed within 10 s of the answers";
    EXPECT_EQ(*code, 0) << burst.Output();
    EXPECT_NE(burst.Output().find("connected=150 refused=0"), std::string::npos) << burst.Output();
}

}  // namespace
}  // namespace integration
