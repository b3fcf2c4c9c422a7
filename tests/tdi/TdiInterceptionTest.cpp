/*
 * Runs the driver's interception layer against a model of the transport and checks what it asks,
 * refuses, counts and lists. TdiClient calls go through the hooked dispatch table; the driver puts
 * its questions to TestServices, which records them and gives the answer the test chose, and then
 * passes the call on or refuses it. Tests play the network through the transport model, which
 * completes connects and indicates incoming data. The interception layer and the transport are
 * shared by all tests, so TdiTest loads, installs, removes and unloads them around each one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>

#include "TdiClient.h"
#include "driver/TdiInterception.h"

namespace {

using namespace tditest;
using waldr::ConnectionRecord;
using waldr::TdiInterception;

// Differs from kClientPid, so a row showing kPid proves that the key worked for a process other
// than the one it came from.
constexpr std::uint32_t kPid = 4242;
constexpr std::uint32_t kClientPid = 777;

// One question as the driver put it. The process is a 32-bit handle, not a pid, and the remote
// address is in the form Ip() gives.
struct AskRecord {
    std::uint32_t operation;
    std::uint32_t process;
    std::uint32_t remote;
    std::uint16_t port;
};

// Answers the driver's questions in place of a user. Asks may come from several threads, hence the
// lock around the list and the atomic switch; the answer function itself is not locked, so it must
// be set before other threads start.
class TestServices final : public waldr::TdiDriverServices {
public:
    bool AppControlOn() const override { return control; }
    void SetAppControl(bool on) override { control = on; }
    // A handle XORed with the key gives the pid back, as long as handle and pid differ by the same
    // pattern for each process: (pid ^ key) ^ key = pid.
    std::uint32_t ProcessIdKey() const override {
        // The key the device derives when the program reports its own pid.
        return vxd::ProcessHandleFromPid(kClientPid) ^ kClientPid;
    }
    bool Ask(std::uint32_t operation, std::uint32_t process, std::uint32_t remote, std::uint16_t port) override {
        AskRecord r{operation, process, remote, port};
        {
            // The lock ends before the answer is fetched. An answer may block for a long time, and
            // holding the lock that long would stop other threads from asking and the test from
            // reading the list.
            std::lock_guard lock(mu);
            asks.push_back(r);
        }
        return answer(r);
    }
    // Control off and everything allowed is the state each test starts from.
    void Reset() {
        control = false;
        answer = [](const AskRecord&) { return true; };
        std::lock_guard lock(mu);
        asks.clear();
    }
    // Returns a copy, so a test can look at it while further questions arrive.
    std::vector<AskRecord> Asks() {
        std::lock_guard lock(mu);
        return asks;
    }

    std::atomic<bool> control{false};
    std::function<bool(const AskRecord&)> answer = [](const AskRecord&) { return true; };

private:
    std::mutex mu;
    std::vector<AskRecord> asks;
};

std::function<bool(const AskRecord&)> Answer(bool allow) {
    return [allow](const AskRecord&) { return allow; };
}

// Reads the table as the program would, through a byte buffer, and returns one record for each 56
// bytes written. The default size has room for the largest table the driver gives out.
std::vector<ConnectionRecord> ReadTable(std::size_t size = waldr::kMaxConnectionRecords * 56) {
    std::vector<std::uint8_t> buffer(size);
    std::size_t bytes = TdiInterception::Instance().ReadConnections(buffer.data(), buffer.size());
    std::vector<ConnectionRecord> rows(bytes / sizeof(ConnectionRecord));
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!rows.empty()) std::memcpy(rows.data(), buffer.data(), bytes);
    return rows;
}

// The four counters of 32 bits make 16 bytes; a smaller buffer gets nothing.
waldr::TrafficCounters Counters() {
    waldr::TrafficCounters t{};
    EXPECT_EQ(TdiInterception::Instance().ReadCounters(reinterpret_cast<std::uint8_t*>(&t), sizeof t), 16u);
    return t;
}

class TdiTest : public ::testing::Test {
protected:
    // The order matters: the hooks can only go in once the transport is loaded, and the services
    // must be known before a hooked call can ask.
    void SetUp() override {
        {
            std::lock_guard lock(Log().mu);
            Log().completions.clear();
            Log().received = Log().datagrams = Log().acceptWith = 0;
        }
        services.Reset();
        TransportModel::Mstcp().Load();
        TdiInterception::Instance().SetServices(&services);
        ASSERT_TRUE(TdiInterception::Instance().InstallTdiHooks());
    }
    // The reverse order: the hooks go first, so no call can reach the services any more, and the
    // pointer is cleared because the services die with this fixture.
    void TearDown() override {
        TdiInterception::Instance().RemoveTdiHooks();
        TdiInterception::Instance().SetServices(nullptr);
        TransportModel::Mstcp().Unload();
    }

    TestServices services;
    TdiClient app{kPid};
    TransportModel& net = TransportModel::Mstcp();
};

TEST_F(TdiTest, InstallReplacesFifteenEntriesAndRemovalRestoresThem) {
    const TdiDispatchTable& original = TransportModel::OriginalEntries();
    TdiDispatchTable& table = TdiClient::Table();
    using Entry = void (*)();
    Entry now[kDispatchEntries], before[kDispatchEntries];
    std::memcpy(now, &table, sizeof now);
    std::memcpy(before, &original, sizeof before);
    // Only the first 15 entries are hooked; the rest must still point into the transport.
    for (std::size_t i = 0; i < kDispatchEntries; ++i) EXPECT_EQ(now[i] != before[i], i < 15) << "entry " << i;
    EXPECT_TRUE(TdiInterception::Instance().InstallTdiHooks());  // second install changes nothing
    TdiInterception::Instance().RemoveTdiHooks();
    // This also checks the second install: had it saved the hooks as the originals, removing them
    // would leave the table hooked.
    EXPECT_EQ(std::memcmp(&table, &original, sizeof table), 0);
}

TEST_F(TdiTest, InstallSwitchesControlOffAndWithoutTransportFails) {
    TdiInterception::Instance().RemoveTdiHooks();
    // Switched on by hand, to show that installing turns it off.
    services.control = true;
    ASSERT_TRUE(TdiInterception::Instance().InstallTdiHooks());
    EXPECT_FALSE(services.control);
    TdiInterception::Instance().RemoveTdiHooks();
    // With the transport gone there is no table to hook, so the install reports failure instead of
    // succeeding without effect.
    net.Unload();
    EXPECT_FALSE(TdiInterception::Instance().InstallTdiHooks());
}

// The requested port is what the program asked for, the local port what it got. A socket that
// asked for 0 still needs its real port in the table, either from the option it passed or from the
// transport.
TEST_F(TdiTest, AddressRecordsKeepRequestedAndBoundPorts) {
    struct Case {
        std::uint32_t protocol;
        std::uint16_t requested, bound, expectLocal;  // 0: the port the transport chose
    };
    const Case cases[] = {
        {kProtocolUdp, 0, 0, 0},          // found by querying the transport after the open
        {kProtocolUdp, 0, 40001, 40001},  // ephemeral port the socket already has
        {kProtocolUdp, 5000, 0, 5000},   {kProtocolTcp, 0, 0, 0}, {kProtocolTcp, 8080, 0, 8080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.protocol << " " << c.requested << " " << c.bound);
        std::uint32_t a = app.OpenAddress(c.protocol, c.requested, c.bound);
        ASSERT_NE(a, 0u);
        // A TCP address without a connection gets a row only once it listens, while a UDP address
        // has one from the start.
        if (c.protocol == kProtocolTcp) app.SetEvent(a, TDI_EVENT_CONNECT, OnConnect);  // listening rows only
        auto rows = ReadTable();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].RequestedPort.get(), c.requested);
        std::uint16_t chosen = net.Address(a)->port;
        if (c.expectLocal == 0) {
            // Ports the transport chooses start at 49152.
            EXPECT_GE(chosen, 49152);
        }
        EXPECT_EQ(rows[0].LocalPort.get(), c.expectLocal ? c.expectLocal : chosen);
        EXPECT_EQ(rows[0].Protocol.get(), c.protocol);
        EXPECT_EQ(rows[0].ProcessId.get(), kPid);
        app.CloseAddress(a);
        EXPECT_TRUE(ReadTable().empty());
    }
}

TEST_F(TdiTest, OpenerOutsideAUserProgramHasNoProcess) {
    TaIpAddress address = MakeIpAddress(0, 0);
    TdiRequest request{};
    // Called without a ScopedCaller, so there is no current process at the time of the open.
    ASSERT_EQ(TdiClient::Table().TdiOpenAddress(&request, &address, kProtocolUdp, nullptr), TDI_SUCCESS);
    app.SendDatagram(request.Handle, Ip(1, 2, 3, 4), 80, 10);
    ASSERT_EQ(services.Asks().size(), 1u);  // the queue answers for no process
    // The send came from kPid, but the question names the opener of the address, which has no
    // process.
    EXPECT_EQ(services.Asks()[0].process, 0u);
    // No process reads as pid 0; putting 0 through the key would give a meaningless number.
    EXPECT_EQ(ReadTable()[0].ProcessId.get(), 0u);
}

TEST_F(TdiTest, FailedOpenLeavesNoRecord) {
    TdiStatus status;
    app.OpenAddress(kProtocolUdp, 5000);
    // The port is taken, so the transport refuses. The driver must then keep no record, or the
    // table would show a socket that does not exist.
    EXPECT_EQ(app.OpenAddress(kProtocolUdp, 5000, 0, &status), 0u);
    EXPECT_EQ(status, TDI_ADDR_IN_USE);
    EXPECT_EQ(ReadTable().size(), 1u);
}

TEST_F(TdiTest, OpenWithoutAFreeRecordFailsAndLeavesNothingOpen) {
    // Uses up the address records. The remainder keeps the bound port between 1 and 60000, so it
    // is not 0 and fits 16 bits.
    for (std::size_t i = 0; i < waldr::kMaxTdiRecords; ++i)
        ASSERT_NE(app.OpenAddress(kProtocolUdp, 0, std::uint16_t(1 + i % 60000)), 0u);
    vxd::ScopedCaller caller(kPid);
    TaIpAddress address = MakeIpAddress(0, 0);
    TdiRequest request{};
    // The driver has no record for this address and fails the open, because an untracked one would
    // escape the questions. The transport had already opened it, so the driver must close it
    // again.
    EXPECT_EQ(TdiClient::Table().TdiOpenAddress(&request, &address, kProtocolUdp, nullptr), TDI_NO_RESOURCES);
    EXPECT_FALSE(net.Address(request.Handle).has_value());
    // A connection beyond the limit is simply not tracked.
    for (std::size_t i = 0; i <= waldr::kMaxTdiRecords; ++i) ASSERT_NE(app.OpenConnection(1), 0u);
}

class ConnectAnswerTest : public TdiTest, public ::testing::WithParamInterface<bool> {};

// Two connections share one address. The answer is kept with the address, so the second connect
// gets the same result without a question, although it goes to another host and port.
TEST_P(ConnectAnswerTest, ConnectAsksOnceAndRemembersTheAnswerForTheAddress) {
    const bool allow = GetParam();
    services.control = true;
    services.answer = Answer(allow);
    std::uint32_t address;
    std::uint32_t first = app.TcpSocket(0, 1, &address);
    std::uint32_t second = app.OpenConnection(2);
    app.Associate(second, address);
    // An allowed connect is pending because the transport model finishes it only when
    // CompleteConnect is called.
    TdiStatus expect = allow ? TDI_PENDING : tdi::kTdiRefused;
    EXPECT_EQ(app.Connect(first, Ip(10, 0, 0, 1), 80), expect);
    EXPECT_EQ(app.Connect(second, Ip(10, 0, 0, 2), 443), expect);
    auto asks = services.Asks();
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].operation, waldr::kOpTcpConnect);
    EXPECT_EQ(asks[0].remote, Ip(10, 0, 0, 1));
    EXPECT_EQ(asks[0].port, 80);
    EXPECT_EQ(asks[0].process, vxd::ProcessHandleFromPid(kPid));
    // A refused connect never reaches the transport.
    EXPECT_EQ(net.Connection(first)->state, allow ? ConnectionState::Connecting : ConnectionState::Idle);
}

INSTANTIATE_TEST_SUITE_P(AllowedOrRefused, ConnectAnswerTest, ::testing::Bool());

// With control off the answer has no effect on the connect but is still stored, so the row says
// denied for a connection that works.
TEST_F(TdiTest, WithControlOffConnectIsAskedAndStoredButNeverRefused) {
    services.answer = Answer(false);
    std::uint32_t c = app.TcpSocket(0, 1);
    EXPECT_EQ(app.Connect(c, Ip(10, 0, 0, 1), 80), TDI_PENDING);
    EXPECT_EQ(services.Asks().size(), 1u);
    net.CompleteConnect(c, TDI_SUCCESS);
    auto rows = ReadTable();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Permission.get(), waldr::kPermissionDenied);
}

// What a completed connect leaves behind; state counts only when a row is expected.
struct CompletionCase {
    TdiStatus status;
    std::size_t rows;
    std::uint32_t state;
};
// Lets a failing case show its status instead of the raw bytes of the struct.
void PrintTo(const CompletionCase& c, std::ostream* os) { *os << "status " << c.status; }
class ConnectCompletionTest : public TdiTest, public ::testing::WithParamInterface<CompletionCase> {};

// The driver has to see the completion to update its row, and still has to call the client's own
// routine with the client's own context, here 99.
TEST_P(ConnectCompletionTest, ConnectCompletionSetsStateAndReachesTheClient) {
    const CompletionCase& c = GetParam();
    std::uint32_t conn = app.TcpSocket(0, 1);
    ASSERT_EQ(app.Connect(conn, Ip(10, 0, 0, 1), 80, /*context=*/99), TDI_PENDING);
    auto connecting = ReadTable();
    ASSERT_EQ(connecting.size(), 1u);
    EXPECT_EQ(connecting[0].ConnectionState.get(), waldr::kConnectionConnecting);
    EXPECT_EQ(connecting[0].AddressState.get(), waldr::kAddressConnecting);
    net.CompleteConnect(conn, c.status);
    {
        std::lock_guard lock(Log().mu);
        ASSERT_EQ(Log().completions.size(), 1u);
        EXPECT_EQ(Log().completions[0].context, 99u);
        EXPECT_EQ(Log().completions[0].status, c.status);
    }
    auto rows = ReadTable();
    // A refused connect takes the row away, since a TCP address that neither listens nor has an
    // active connection is not listed.
    ASSERT_EQ(rows.size(), c.rows);
    if (c.rows) {
        EXPECT_EQ(rows[0].ConnectionState.get(), c.state);
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ConnectCompletionTest,
                         ::testing::Values(CompletionCase{TDI_SUCCESS, 1, waldr::kConnectionConnected},
                                           CompletionCase{TDI_CONN_REFUSED, 0, 0}));

TEST_F(TdiTest, UnknownEndpointsPassUnasked) {
    // Opened before the hooks went in: the driver has no record of them.
    TdiInterception::Instance().RemoveTdiHooks();
    std::uint32_t address;
    std::uint32_t conn = app.TcpSocket(0, 1, &address);
    std::uint32_t udp = app.OpenAddress(kProtocolUdp, 0);
    // The endpoints stay open across the install, yet the driver knows none of their handles. It
    // passes their calls on even though control is on and the answer would be no.
    ASSERT_TRUE(TdiInterception::Instance().InstallTdiHooks());
    services.control = true;
    services.answer = Answer(false);
    EXPECT_EQ(app.Connect(conn, Ip(10, 0, 0, 1), 80), TDI_PENDING);
    EXPECT_EQ(app.SendDatagram(udp, Ip(10, 0, 0, 1), 80, 5), TDI_SUCCESS);
    EXPECT_EQ(app.SetEvent(address, TDI_EVENT_CONNECT, OnConnect), TDI_SUCCESS);
    EXPECT_TRUE(services.Asks().empty());
}

// Port first, then address; the brace lists below depend on this order.
struct DatagramStep {
    std::uint16_t port;
    std::uint32_t ip;
};
// asks is the number of questions for the whole sequence, and lastStatus the result of its last
// send only.
struct DatagramCase {
    const char* name;
    std::vector<DatagramStep> sends;
    bool allow;
    std::size_t asks;
    std::uint32_t permission;
    TdiStatus lastStatus;
};
void PrintTo(const DatagramCase& c, std::ostream* os) { *os << c.name; }
class DatagramSendTest : public TdiTest, public ::testing::WithParamInterface<DatagramCase> {};

// A datagram to port 53 passes without a question while the socket has no answer, and leaves it
// without one, so the next datagram to another port is still asked. Once an answer is stored it
// holds for port 53 as well: after a refusal even the look-up is refused.
TEST_P(DatagramSendTest, DatagramsAskWithShortcuts) {
    const DatagramCase& c = GetParam();
    services.control = true;
    services.answer = Answer(c.allow);
    std::uint32_t udp = app.OpenAddress(kProtocolUdp, 0);
    TdiStatus status = 0;
    for (const DatagramStep& s : c.sends) status = app.SendDatagram(udp, s.ip, s.port, 12);
    EXPECT_EQ(status, c.lastStatus);
    auto asks = services.Asks();
    ASSERT_EQ(asks.size(), c.asks);
    if (c.asks) {
        EXPECT_EQ(asks[0].operation, waldr::kOpUdpSend);
        // In each sequence the question is about port 9999, whether that datagram comes first or
        // second.
        EXPECT_EQ(asks[0].port, 9999);
        EXPECT_EQ(asks[0].remote, Ip(1, 2, 3, 4));
    }
    EXPECT_EQ(ReadTable()[0].Permission.get(), c.permission);
}

INSTANTIATE_TEST_SUITE_P(Sequences, DatagramSendTest,
                         ::testing::Values(DatagramCase{"dns first: answers nothing for the socket",
                                                        {{53, Ip(9, 9, 9, 9)}, {9999, Ip(1, 2, 3, 4)}},
                                                        false,
                                                        1,
                                                        waldr::kPermissionDenied,
                                                        tdi::kTdiRefused},
                                           DatagramCase{"other first: asked once",
                                                        {{9999, Ip(1, 2, 3, 4)}, {53, Ip(9, 9, 9, 9)}},
                                                        true,
                                                        1,
                                                        waldr::kPermissionAllowed,
                                                        TDI_SUCCESS},
                                           DatagramCase{"denied stays denied",
                                                        {{9999, Ip(1, 2, 3, 4)}, {53, Ip(9, 9, 9, 9)}},
                                                        false,
                                                        1,
                                                        waldr::kPermissionDenied,
                                                        tdi::kTdiRefused}));

// A name look-up passes on any thread; a datagram that needs a question is
// not asked on a thread that must not wait, and asked where it may.
TEST_F(TdiTest, DatagramsThatNeedAQuestionAreNotAskedWhereNoOneMayWait) {
    services.control = true;
    services.answer = Answer(true);
    std::uint32_t udp = app.OpenAddress(kProtocolUdp, 0);
    {
        // Marks this thread as one that must not wait, until the end of the block.
        const tdi::ScopedNoWaiting reader;
        EXPECT_EQ(app.SendDatagram(udp, Ip(9, 9, 9, 9), 53, 12), TDI_SUCCESS);
        EXPECT_EQ(app.SendDatagram(udp, Ip(1, 2, 3, 4), 9999, 12), tdi::kTdiWouldWait);
    }
    EXPECT_TRUE(services.Asks().empty());
    // Being told to wait is not an answer: storing it as one would refuse the socket for good.
    EXPECT_EQ(ReadTable()[0].Permission.get(), waldr::kPermissionNotAsked);
    EXPECT_EQ(app.SendDatagram(udp, Ip(1, 2, 3, 4), 9999, 12), TDI_SUCCESS);
    EXPECT_EQ(services.Asks().size(), 1u);
    // 12 bytes for the look-up and 12 for the last send; the datagram that was turned back is not
    // counted.
    EXPECT_EQ(Counters().UdpSent.get(), 24u);
}

// A requested port other than 0 marks a server. With port 0 the socket is a client waiting for
// replies, even if it is already bound.
struct DatagramHandlerCase {
    std::uint16_t requested, bound;
    bool allow;
    std::size_t asks;
    TdiStatus status;
    std::uint32_t permission;
};
void PrintTo(const DatagramHandlerCase& c, std::ostream* os) {
    *os << "requested " << c.requested << " bound " << c.bound << (c.allow ? " allowed" : " refused");
}
class DatagramHandlerTest : public TdiTest, public ::testing::WithParamInterface<DatagramHandlerCase> {};

// Registering a receive handler is how a UDP socket starts to listen. A refusal is stored with the
// address, while a yes is not: the permission stays at not asked.
TEST_P(DatagramHandlerTest, DatagramHandlerOfAServerIsAskedAndOfAClientIsNot) {
    const DatagramHandlerCase& c = GetParam();
    services.control = true;
    services.answer = Answer(c.allow);
    std::uint32_t udp = app.OpenAddress(kProtocolUdp, c.requested, c.bound);
    EXPECT_EQ(app.SetEvent(udp, TDI_EVENT_RECEIVE_DATAGRAM, OnDatagram), c.status);
    auto asks = services.Asks();
    ASSERT_EQ(asks.size(), c.asks);
    if (c.asks) {
        EXPECT_EQ(asks[0].operation, waldr::kOpUdpReceive);
        EXPECT_EQ(asks[0].port, 5000);
        EXPECT_EQ(asks[0].remote, 0u);
    }
    auto rows = ReadTable();
    EXPECT_EQ(rows[0].Permission.get(), c.permission);
    // The address counts as listening even after a refusal; it is the stored denial that keeps its
    // port from being authorised.
    EXPECT_EQ(rows[0].AddressState.get(), waldr::kAddressListening);
    // Authorised if the user agreed or was not asked at all.
    EXPECT_EQ(TdiInterception::Instance().IsAuthorisedPort(17, rows[0].LocalPort.get()), c.allow || c.asks == 0);
}

INSTANTIATE_TEST_SUITE_P(
    ServerOrClient, DatagramHandlerTest,
    ::testing::Values(DatagramHandlerCase{5000, 0, true, 1, TDI_SUCCESS, waldr::kPermissionNotAsked},
                      DatagramHandlerCase{5000, 0, false, 1, tdi::kTdiRefused, waldr::kPermissionDenied},
                      DatagramHandlerCase{0, 40002, false, 0, TDI_SUCCESS, waldr::kPermissionNotAsked}));

TEST_F(TdiTest, ListenIsAskedEveryTimeAndNotStored) {
    services.control = true;
    std::uint32_t address;
    std::uint32_t conn = app.TcpSocket(2121, 1, &address);
    EXPECT_EQ(app.Listen(conn), TDI_PENDING);
    // Ends the first listen, so that the same connection can listen again.
    app.Disconnect(conn);
    services.answer = Answer(false);
    EXPECT_EQ(app.Listen(conn), tdi::kTdiRefused);
    auto asks = services.Asks();
    // The first yes was not reused: two listens, two questions.
    ASSERT_EQ(asks.size(), 2u);
    for (const AskRecord& a : asks) {
        EXPECT_EQ(a.operation, waldr::kOpTcpListen);
        EXPECT_EQ(a.port, 2121);
        EXPECT_EQ(a.remote, 0u);
    }
    auto rows = ReadTable();
    ASSERT_EQ(rows.size(), 1u);  // the listening row of the first, allowed listen
    // Neither the yes nor the later no is stored, so the port stays authorised by the listen that
    // did succeed.
    EXPECT_EQ(rows[0].Permission.get(), waldr::kPermissionNotAsked);
    EXPECT_TRUE(TdiInterception::Instance().IsAuthorisedPort(6, 2121));
}

// The driver looks a listen up by its connection handle. A handle it does not know, or a
// connection without an address, goes on to the transport, whose own error comes back.
TEST_F(TdiTest, ListenFindsItsConnectionByHandleAndUnknownOnesPass) {
    services.control = true;
    services.answer = Answer(false);
    // A context that looks nothing like a handle, so that mixing the two up would show as a wrong
    // status below.
    std::uint32_t conn = app.TcpSocket(2121, /*context=*/0xC0FFEE);
    EXPECT_EQ(app.Listen(conn), tdi::kTdiRefused);
    // The client's context is no key for a listen: the transport's answer, unasked.
    EXPECT_EQ(app.Listen(0xC0FFEE), TDI_INVALID_CONNECTION);
    std::uint32_t loose = app.OpenConnection(5);
    EXPECT_EQ(app.Listen(loose), TDI_NOT_ASSOCIATED);
    // The one question belongs to the first listen.
    EXPECT_EQ(services.Asks().size(), 1u);
}

struct ListenerCase {
    bool control, allow;
    TdiStatus status;
    bool authorised;
};
void PrintTo(const ListenerCase& c, std::ostream* os) {
    *os << (c.control ? "control on, " : "control off, ") << (c.allow ? "allowed" : "refused");
}
class ConnectHandlerTest : public TdiTest, public ::testing::WithParamInterface<ListenerCase> {};

// A TCP server listens by registering a connect handler. The port is authorised for that protocol
// and number only, and not before the handler is in place.
TEST_P(ConnectHandlerTest, ConnectHandlerRegistrationDecidesTheAuthorisedPort) {
    const ListenerCase& c = GetParam();
    services.control = c.control;
    services.answer = Answer(c.allow);
    std::uint32_t address = app.OpenAddress(kProtocolTcp, 21);
    EXPECT_FALSE(TdiInterception::Instance().IsAuthorisedPort(6, 21));  // not listening yet
    EXPECT_EQ(app.SetEvent(address, TDI_EVENT_CONNECT, OnConnect), c.status);
    // Unlike an outgoing connect, which is asked even with control off, a connect handler is asked
    // only while control is on.
    EXPECT_EQ(services.Asks().size(), c.control ? 1u : 0u);
    EXPECT_EQ(TdiInterception::Instance().IsAuthorisedPort(6, 21), c.authorised);
    EXPECT_FALSE(TdiInterception::Instance().IsAuthorisedPort(17, 21));
    EXPECT_FALSE(TdiInterception::Instance().IsAuthorisedPort(6, 22));
}

INSTANTIATE_TEST_SUITE_P(ControlAndAnswer, ConnectHandlerTest,
                         ::testing::Values(ListenerCase{true, true, TDI_SUCCESS, true},
                                           ListenerCase{true, false, tdi::kTdiRefused, false},
                                           // not asked while control is off
                                           ListenerCase{false, false, TDI_SUCCESS, true}));

// When two programs listen on the same port, the older address decides for it.
TEST_F(TdiTest, AuthorisedPortTakesTheOldestListeningAddress) {
    services.control = true;
    // Says yes to process 1 and no to the rest, so the two listeners end up with different
    // answers.
    services.answer = [](const AskRecord& r) { return r.process == vxd::ProcessHandleFromPid(1); };
    TdiClient first(1), second(2);
    std::uint32_t a = first.OpenAddress(kProtocolTcp, 80, 80);
    std::uint32_t b = second.OpenAddress(kProtocolTcp, 80, 80);
    second.SetEvent(b, TDI_EVENT_CONNECT, OnConnect);  // denied
    // The older address is open but not listening yet, so the denied one decides.
    EXPECT_FALSE(TdiInterception::Instance().IsAuthorisedPort(6, 80));
    first.SetEvent(a, TDI_EVENT_CONNECT, OnConnect);  // allowed, and older
    EXPECT_TRUE(TdiInterception::Instance().IsAuthorisedPort(6, 80));
    first.CloseAddress(a);
    // With the older one gone, the denied listener is the only one left and its refusal counts
    // again.
    EXPECT_FALSE(TdiInterception::Instance().IsAuthorisedPort(6, 80));
    second.CloseAddress(b);
    EXPECT_FALSE(TdiInterception::Instance().IsAuthorisedPort(6, 80));
}

TEST_F(TdiTest, SendAsksAboutTheConnectionsPeerOnce) {
    // An incoming connection accepted while control was off: its address was never asked.
    std::uint32_t address = app.OpenAddress(kProtocolTcp, 8080);
    std::uint32_t conn = app.OpenConnection(3);
    app.Associate(conn, address);
    // Matches the context given to OpenConnection above, so the handler accepts on conn.
    Log().acceptWith = 3;
    app.SetEvent(address, TDI_EVENT_CONNECT, OnConnect);
    std::uint32_t accepted = 0;
    ASSERT_EQ(net.IndicateConnect(address, Ip(192, 168, 0, 9), 5555, &accepted), TDI_SUCCESS);
    EXPECT_EQ(accepted, conn);
    EXPECT_EQ(app.Send(conn, 10), TDI_SUCCESS);  // control off: not asked
    EXPECT_TRUE(services.Asks().empty());

    services.control = true;
    services.answer = Answer(false);
    {
        // A thread that must not wait is told so, and nothing is sent or stored.
        const tdi::ScopedNoWaiting reader;
        EXPECT_EQ(app.Send(conn, 10), tdi::kTdiWouldWait);
        // Nothing stored either: the next send, where waiting is allowed, is the one that gets
        // asked.
        EXPECT_TRUE(services.Asks().empty());
    }
    EXPECT_EQ(app.Send(conn, 10), tdi::kTdiRefused);
    // The second refusal comes from the stored answer, as the single question below shows.
    EXPECT_EQ(app.Send(conn, 10), tdi::kTdiRefused);
    auto asks = services.Asks();
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].operation, waldr::kOpTcpSend);
    // The question names the peer that connected to this server, taken from the connect
    // indication, since the server never connected to anyone.
    EXPECT_EQ(asks[0].remote, Ip(192, 168, 0, 9));
    EXPECT_EQ(asks[0].port, 5555);
    // Only the 10 bytes sent while control was off got through; the driver's count and the
    // transport's own agree on that.
    EXPECT_EQ(Counters().TcpSent.get(), 10u);
    EXPECT_EQ(net.Connection(conn)->bytesSent, 10u);
}

// Sent bytes are counted when a send passes and received bytes when an indication comes in. The
// TCP server gets no data, so its counter must stay at 0 while the UDP one moves.
TEST_F(TdiTest, CountersFollowSendsAndIndications) {
    std::uint32_t conn = app.TcpSocket(0, 1);
    std::uint32_t address;
    std::uint32_t server = app.TcpSocket(0, 2, &address);
    (void)server;
    app.SetEvent(address, TDI_EVENT_RECEIVE, OnReceive);
    app.Connect(conn, Ip(10, 0, 0, 1), 80);
    net.CompleteConnect(conn, TDI_SUCCESS);
    ASSERT_EQ(app.Send(conn, 100), TDI_SUCCESS);

    std::uint32_t udp = app.OpenAddress(kProtocolUdp, 5353);
    app.SetEvent(udp, TDI_EVENT_RECEIVE_DATAGRAM, OnDatagram);
    ASSERT_EQ(app.SendDatagram(udp, Ip(10, 0, 0, 1), 5353, 60), TDI_SUCCESS);
    std::uint8_t data[40] = {};
    std::uint32_t taken = 0;
    EXPECT_EQ(net.IndicateDatagram(udp, Ip(10, 0, 0, 1), 5353, data, 40, &taken), TDI_SUCCESS);
    EXPECT_EQ(taken, 40u);

    auto t = Counters();
    EXPECT_EQ(t.TcpSent.get(), 100u);
    EXPECT_EQ(t.TcpReceived.get(), 0u);
    EXPECT_EQ(t.UdpSent.get(), 60u);
    EXPECT_EQ(t.UdpReceived.get(), 40u);
    EXPECT_EQ(Log().datagrams, 40u);

    // One byte short of the 16, so nothing is written and the result is 0.
    std::uint8_t small[15];
    EXPECT_EQ(TdiInterception::Instance().ReadCounters(small, sizeof small), 0u);
}

TEST_F(TdiTest, CountersWrap) {
    std::uint32_t conn = app.TcpSocket(0, 1);
    app.Connect(conn, Ip(10, 0, 0, 1), 80);
    net.CompleteConnect(conn, TDI_SUCCESS);
    // 0xFFFFFFF0 + 0x20 is 0x100000010, of which 32 bits keep 0x10. The total and the count of the
    // row wrap in the same way.
    app.Send(conn, 0xFFFFFFF0u);
    app.Send(conn, 0x20);
    EXPECT_EQ(Counters().TcpSent.get(), 0x10u);
    EXPECT_EQ(ReadTable()[0].BytesSent.get(), 0x10u);
}

TEST_F(TdiTest, AcceptedConnectionsAreListedWithReceivedBytes) {
    std::uint32_t address = app.OpenAddress(kProtocolTcp, 8080);
    std::uint32_t conn = app.OpenConnection(31);
    app.Associate(conn, address);
    app.SetEvent(address, TDI_EVENT_CONNECT, OnConnect);
    app.SetEvent(address, TDI_EVENT_RECEIVE, OnReceive);
    // Expedited data has an event of its own; without this handler the last byte below would not
    // be counted.
    app.SetEvent(address, TDI_EVENT_RECEIVE_EXPEDITED, OnReceive);

    std::uint32_t accepted = 0;
    Log().acceptWith = 0;  // refused first
    EXPECT_EQ(net.IndicateConnect(address, Ip(172, 16, 0, 2), 40000, &accepted), TDI_CONN_REFUSED);
    // A refused caller leaves only the listening row.
    EXPECT_EQ(ReadTable().size(), 1u);
    Log().acceptWith = 31;
    ASSERT_EQ(net.IndicateConnect(address, Ip(172, 16, 0, 2), 40000, &accepted), TDI_SUCCESS);
    std::uint8_t data[300] = {};
    std::uint32_t taken = 0;
    net.IndicateReceive(conn, data, 300, false, &taken);
    // One expedited byte on top of the 300, so both kinds have to go into the same count to make
    // 301.
    net.IndicateReceive(conn, data, 1, true, &taken);
    EXPECT_EQ(Log().received, 301u);

    auto rows = ReadTable();
    // The listening address stays listed in front of the connection it accepted.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].ConnectionState.get(), waldr::kConnectionListening);
    EXPECT_EQ(rows[1].ConnectionState.get(), waldr::kConnectionAccepted);
    EXPECT_EQ(rows[1].RemoteAddr.raw(), Ip(172, 16, 0, 2));
    EXPECT_EQ(rows[1].RemotePort.get(), 40000);
    EXPECT_EQ(rows[1].BytesReceived.get(), 301u);
    EXPECT_EQ(Counters().TcpReceived.get(), 301u);

    // Unregistering the handler stops the indications reaching the driver.
    app.ClearEvent(address, TDI_EVENT_RECEIVE);
    // With the handler gone the transport has nobody to offer the data to, and the counter must
    // not move.
    EXPECT_EQ(net.IndicateReceive(conn, data, 5, false, &taken), TDI_NOT_ACCEPTED);
    EXPECT_EQ(Counters().TcpReceived.get(), 301u);
}

// A server that opens the accepting connection from inside its connect handler.
TdiClient* acceptingServer = nullptr;
// A handler is a plain function without captures, so the test passes the client and the address
// through these globals. They are set before the handler is registered.
std::uint32_t acceptingAddress = 0;
TdiStatus AcceptInHandler(std::uint32_t, std::uint32_t, const void*, std::uint32_t, const void*, std::uint32_t,
                          const void*, std::uint32_t* accepting, TdiConnectionInformation**) {
    // Calls back into the hooked table while the driver is still passing on the connect
    // indication. If the driver held its lock around the handler, this call would hang.
    std::uint32_t conn = acceptingServer->OpenConnection(77);
    if (acceptingServer->Associate(conn, acceptingAddress) != TDI_SUCCESS) return TDI_NOT_ACCEPTED;
    *accepting = 77;
    return TDI_MORE_PROCESSING;
}

TEST_F(TdiTest, ConnectHandlerMayOpenItsConnectionThroughTheTable) {
    acceptingServer = &app;
    acceptingAddress = app.OpenAddress(kProtocolTcp, 8080);
    services.control = true;
    ASSERT_EQ(app.SetEvent(acceptingAddress, TDI_EVENT_CONNECT, AcceptInHandler), TDI_SUCCESS);
    std::uint32_t accepted = 0;
    ASSERT_EQ(net.IndicateConnect(acceptingAddress, Ip(10, 9, 8, 7), 1234, &accepted), TDI_SUCCESS);
    auto rows = ReadTable();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].ConnectionState.get(), waldr::kConnectionAccepted);
    EXPECT_EQ(rows[1].RemotePort.get(), 1234);
    // 77 is the context of the connection opened inside the handler, so that one was accepted.
    EXPECT_EQ(net.Connection(accepted)->context, 77u);
}

// A little-endian field of a table row: its offset, value and width in bytes.
struct RowField {
    std::size_t at;
    std::uint32_t value;
    std::size_t width = 4;
};

// Writes the values lowest byte first into the row that starts at row * 56: 5000 is 0x1388, which
// with a width of 2 gives 0x88 and then 0x13. The block must be large enough, as nothing is
// checked.
void PutRow(std::vector<std::uint8_t>& b, std::size_t row, std::initializer_list<RowField> fields) {
    for (const RowField& f : fields)
        for (std::size_t i = 0; i < f.width; ++i) b[row * 56 + f.at + i] = std::uint8_t(f.value >> (8 * i));
}

// The program reads these rows as raw bytes, so offsets and widths are a fixed contract. Rows come
// in the order their addresses were opened: UDP, listener, outgoing TCP.
TEST_F(TdiTest, ConnectionTableRecordsByteForByte) {
    services.answer = Answer(true);
    std::uint32_t udp = app.OpenAddress(kProtocolUdp, 5000);
    // Asked and allowed even with control off, which puts the 2 at offset 12 of the UDP row. The
    // listener is not asked and keeps 0 there.
    app.SendDatagram(udp, Ip(10, 1, 1, 1), 9000, 70);
    std::uint32_t listenAddress = app.OpenAddress(kProtocolTcp, 8080);
    app.SetEvent(listenAddress, TDI_EVENT_CONNECT, OnConnect);
    std::uint32_t out = app.TcpSocket(0, 1);
    app.Connect(out, Ip(192, 168, 7, 8), 443);
    net.CompleteConnect(out, TDI_SUCCESS);
    app.Send(out, 1234);

    std::vector<std::uint8_t> bytes(3 * 56);
    ASSERT_EQ(TdiInterception::Instance().ReadConnections(bytes.data(), bytes.size()), 3u * 56);
    // Identities are opaque: take them from the rows and check they differ.
    std::uint32_t udpId, listenId, tcpId, connId;
    std::memcpy(&udpId, &bytes[0], 4);
    std::memcpy(&listenId, &bytes[56], 4);
    std::memcpy(&tcpId, &bytes[112], 4);
    std::memcpy(&connId, &bytes[112 + 52], 4);
    EXPECT_NE(udpId, listenId);
    EXPECT_NE(listenId, tcpId);
    EXPECT_NE(tcpId, connId);

    // Starts as zeros, so bytes that are not set below must be zero in the driver's rows too.
    std::vector<std::uint8_t> expect(3 * 56, 0);
    // UDP address
    PutRow(expect, 0, {{0, udpId}, {4, kPid}, {12, 2}, {16, 17}, {28, 70}, {38, 5000, 2}, {40, 5000, 2}});
    // TCP listening address
    PutRow(expect, 1,
           {{0, listenId}, {4, kPid}, {16, 6}, {38, 8080, 2}, {40, 8080, 2}, {42, 2}, {48, 2}, {52, listenId}});
    // TCP connection
    PutRow(expect, 2, {{0, tcpId}, {4, kPid}, {12, 2}, {16, 6}, {28, 1234}});
    // The local port is 49152, the first one the transport gives out, while the requested port at
    // offset 40 stays 0.
    PutRow(expect, 2, {{36, 443, 2}, {38, 49152, 2}, {42, 1}, {48, 4}, {52, connId}});
    // Set byte by byte, because the address is kept in network order and PutRow would turn it
    // round.
    expect[112 + 20] = 192, expect[112 + 21] = 168, expect[112 + 22] = 7, expect[112 + 23] = 8;
    EXPECT_EQ(bytes, expect);
}

TEST_F(TdiTest, TableReadStopsAtCapacityOrAtTheCallersBuffer) {
    // 998 UDP rows and the three connections below make 1001, one more than the table gives out.
    // The TCP address itself adds no row, as it does not listen.
    for (int i = 0; i < 998; ++i) ASSERT_NE(app.OpenAddress(kProtocolUdp, 0), 0u);
    std::uint32_t address = app.OpenAddress(kProtocolTcp, 0);
    for (std::uint16_t port = 1; port <= 3; ++port) {
        std::uint32_t conn = app.OpenConnection(port);
        app.Associate(conn, address);
        ASSERT_EQ(app.Connect(conn, Ip(10, 0, 0, 1), port), TDI_PENDING);
    }
    std::vector<std::uint8_t> big(2000 * 56);
    ASSERT_EQ(TdiInterception::Instance().ReadConnections(big.data(), big.size()), 1000u * 56);
    ConnectionRecord last;
    std::memcpy(&last, &big[999 * 56], 56);
    // Only two of the three connections fit. Port 2 is in the middle whichever end of the list is
    // read first, so the last row holds it either way.
    EXPECT_EQ(last.RemotePort.get(), 2);  // the middle of the address's connection list

    struct Case {
        std::size_t size, expect;
    };
    // Only whole rows are written: 55 bytes hold none, and 3 * 56 + 10 = 178 bytes hold three,
    // leaving 10 unused.
    for (const Case& c : {Case{0, 0}, Case{55, 0}, Case{56, 56}, Case{3 * 56 + 10, 3 * 56}}) {
        // The 8 extra bytes are a guard zone: a write beyond the size the driver was told would
        // change the 0xEE in them.
        std::vector<std::uint8_t> buffer(c.size + 8, 0xEE);
        EXPECT_EQ(TdiInterception::Instance().ReadConnections(buffer.data(), c.size), c.expect);
        for (std::size_t i = c.size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << "wrote past " << c.size;
    }
}

TEST_F(TdiTest, ClosingReleasesRecordsAndDetachesConnections) {
    std::uint32_t address;
    std::uint32_t conn = app.TcpSocket(0, 1, &address);
    app.Connect(conn, Ip(10, 0, 0, 1), 80);
    net.CompleteConnect(conn, TDI_SUCCESS);
    ASSERT_EQ(ReadTable().size(), 1u);
    app.Disconnect(conn);
    // A disconnected connection is still listed, as idle, until it or its address is closed.
    EXPECT_EQ(ReadTable()[0].ConnectionState.get(), waldr::kConnectionIdle);
    // The address goes first, with its connection still associated.
    EXPECT_EQ(app.CloseAddress(address), TDI_SUCCESS);
    EXPECT_TRUE(ReadTable().empty());
    EXPECT_EQ(app.Send(conn, 10), TDI_INVALID_STATE);  // passes to the transport unasked
    EXPECT_EQ(app.CloseConnection(conn), TDI_SUCCESS);

    // Records are reused and get new identities.
    std::uint32_t again = app.OpenAddress(kProtocolUdp, 0);
    (void)again;
    auto rows = ReadTable();
    ASSERT_EQ(rows.size(), 1u);
    // The permission and byte count of an earlier socket must not show up in a record that is used
    // again.
    EXPECT_EQ(rows[0].Permission.get(), 0u);
    EXPECT_EQ(rows[0].BytesSent.get(), 0u);
}

// The look-ups by address and by client context follow the records through
// re-association, closing and reuse: a connection moved to another address
// keeps it when the first one closes, and a payload reaches the connection
// its context names, not the one that took over a closed connection's record.
TEST_F(TdiTest, RecordsStayFoundThroughReassociationCloseAndReuse) {
    const std::uint32_t first = app.OpenAddress(kProtocolTcp, 8080);
    const std::uint32_t server = app.OpenAddress(kProtocolTcp, 8081);
    // Two connections share context 31, and this one is older. After it is closed the context must
    // lead to conn alone.
    const std::uint32_t gone = app.OpenConnection(31);
    const std::uint32_t conn = app.OpenConnection(31);
    ASSERT_EQ(app.Associate(conn, first), TDI_SUCCESS);
    ASSERT_EQ(app.DisAssociate(conn), TDI_SUCCESS);
    ASSERT_EQ(app.Associate(conn, server), TDI_SUCCESS);
    ASSERT_EQ(app.CloseAddress(first), TDI_SUCCESS);
    // Opens and closes one more address, so that the record conn was once tied to is used again
    // before conn is tested.
    ASSERT_EQ(app.CloseAddress(app.OpenAddress(kProtocolTcp, 0)), TDI_SUCCESS);  // on the first's record
    ASSERT_EQ(app.CloseConnection(gone), TDI_SUCCESS);
    const std::uint32_t neighbour = app.OpenConnection(32);  // on the record `gone` had
    ASSERT_EQ(app.Associate(neighbour, server), TDI_SUCCESS);

    services.control = true;
    // conn has no peer yet; the send only serves to show that the driver still knows which address
    // it belongs to.
    app.Send(conn, 10);
    const auto asks = services.Asks();
    ASSERT_EQ(asks.size(), 1u) << "a send on a connection without an address passes unasked";
    EXPECT_EQ(asks[0].operation, waldr::kOpTcpSend);

    app.SetEvent(server, TDI_EVENT_CONNECT, OnConnect);
    app.SetEvent(server, TDI_EVENT_RECEIVE, OnReceive);
    Log().acceptWith = 31;
    std::uint32_t accepted = 0;
    ASSERT_EQ(net.IndicateConnect(server, Ip(172, 16, 0, 2), 40000, &accepted), TDI_SUCCESS);
    ASSERT_EQ(accepted, conn);
    std::uint8_t data[300] = {};
    std::uint32_t taken = 0;
    net.IndicateReceive(conn, data, 300, false, &taken);
    // Had the neighbour been taken for it, closing the neighbour would take the row along.
    EXPECT_EQ(app.CloseConnection(neighbour), TDI_SUCCESS);
    const auto rows = ReadTable();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].ConnectionState.get(), waldr::kConnectionAccepted);
    EXPECT_EQ(rows[1].RemotePort.get(), 40000);
    // The 300 bytes were counted for conn and not for the neighbour on the same address.
    EXPECT_EQ(rows[1].BytesReceived.get(), 300u);
}

TEST_F(TdiTest, ConnectionClosedWhileConnectingStillCompletesTheClient) {
    std::uint32_t conn = app.TcpSocket(0, 1);
    ASSERT_EQ(app.Connect(conn, Ip(10, 0, 0, 1), 80, 5), TDI_PENDING);
    // The transport ends the pending connect as cancelled during the close, so the driver must
    // still be able to find the client's routine and context at that point.
    EXPECT_EQ(app.CloseConnection(conn), TDI_SUCCESS);
    {
        std::lock_guard lock(Log().mu);
        ASSERT_EQ(Log().completions.size(), 1u);
        EXPECT_EQ(Log().completions[0].context, 5u);
        EXPECT_EQ(Log().completions[0].status, TDI_CANCELLED);
    }
    EXPECT_TRUE(ReadTable().empty());
}

TEST_F(TdiTest, ConnectUnderWayWhenTheHooksGoStillCompletesTheClient) {
    std::uint32_t conn = app.TcpSocket(0, 1);
    ASSERT_EQ(app.Connect(conn, Ip(10, 0, 0, 1), 80, 6), TDI_PENDING);
    // The connect went out through the hooks but completes after they are gone. The completion
    // still has to reach the client with its own context 6.
    TdiInterception::Instance().RemoveTdiHooks();
    net.CompleteConnect(conn, TDI_SUCCESS);
    std::lock_guard lock(Log().mu);
    ASSERT_EQ(Log().completions.size(), 1u);
    EXPECT_EQ(Log().completions[0].context, 6u);
}

// The key comes from kClientPid, yet it must turn the handles of two other processes back into 100
// and 200.
TEST_F(TdiTest, ProcessIdsUseTheKey) {
    TdiClient a(100), b(200);
    a.OpenAddress(kProtocolUdp, 0);
    b.OpenAddress(kProtocolUdp, 0);
    auto rows = ReadTable();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].ProcessId.get(), 100u);
    EXPECT_EQ(rows[1].ProcessId.get(), 200u);
}

// The driver must not hold a lock while it waits for an answer. The connect is parked on a second
// thread, and this thread would hang at its first call if such a lock were held.
TEST_F(TdiTest, AParkedQuestionDoesNotHoldUpOtherCallers) {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false, release = false;
    services.control = true;
    services.answer = [&](const AskRecord& r) {
        // Only the connect is parked; the datagram below is also asked and has to be answered at
        // once.
        if (r.operation != waldr::kOpTcpConnect) return true;
        std::unique_lock lock(mu);
        asked = true;
        cv.notify_all();
        // The predicate covers the case that release was set before the wait began, as well as
        // waking up without cause.
        cv.wait(lock, [&] { return release; });
        return true;
    };
    std::uint32_t conn = app.TcpSocket(0, 1);
    TdiStatus parked = 0;
    std::thread waiting([&] { parked = app.Connect(conn, Ip(10, 0, 0, 1), 80); });
    {
        std::unique_lock lock(mu);
        // Goes on only once the connect is really inside the question, otherwise the checks below
        // could run too early and prove nothing.
        cv.wait(lock, [&] { return asked; });
    }
    // Meanwhile other programs use the transport and the tables can be read.
    TdiClient other(9);
    std::uint32_t udp = other.OpenAddress(kProtocolUdp, 0);
    EXPECT_EQ(other.SendDatagram(udp, Ip(10, 0, 0, 9), 123, 48), TDI_SUCCESS);
    // Only the UDP row: the parked connect has not been passed on and is not listed yet.
    EXPECT_EQ(ReadTable().size(), 1u);
    EXPECT_FALSE(TdiInterception::Instance().IsAuthorisedPort(6, 80));
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    waiting.join();
    // Read after the join, so the other thread has finished writing it.
    EXPECT_EQ(parked, TDI_PENDING);
}

TEST_F(TdiTest, ConcurrentSocketsKeepTheTablesConsistent) {
    services.control = true;
    constexpr int kThreads = 4, kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([&, t] {
            TdiClient client(1000 + t);
            for (int i = 0; i < kRounds; ++i) {
                std::uint32_t address;
                std::uint32_t conn = client.TcpSocket(0, 1 + i, &address);
                // With control on the send and the connect go through the question path as well,
                // and the default answer lets them pass.
                client.Connect(conn, Ip(10, 0, 0, 1), 80);
                TransportModel::Mstcp().CompleteConnect(conn, TDI_SUCCESS);
                client.Send(conn, 10);
                client.Disconnect(conn);
                client.CloseConnection(conn);
                client.CloseAddress(address);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(ReadTable().empty());
    // 4 * 200 * 10 = 8000 bytes; an update lost between threads would leave the total smaller.
    EXPECT_EQ(Counters().TcpSent.get(), std::uint32_t(kThreads * kRounds * 10));
}

}  // namespace
