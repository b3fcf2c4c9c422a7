/*
 * Checks the modelled MSTCP transport from a client's side, through the dispatch table that the
 * lookup hands out. The fixture empties the shared log and loads the model before a test, and
 * unloads it afterwards. Handles returned by the client are used in further requests and also to
 * look up the model's own objects, so a test can compare the status a call returned with the state
 * it left. Pending operations finish later: a test triggers the completion or an incoming
 * connection on the model and reads the outcome from the log.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "TdiClient.h"

namespace {

using namespace tditest;

class TransportModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is shared between tests, so leftovers from an earlier one would spoil the
        // completion counts below.
        std::lock_guard lock(Log().mu);
        Log().completions.clear();
        Log().received = Log().datagrams = Log().acceptWith = 0;
        net.Load();
    }
    void TearDown() override { net.Unload(); }

    // Held by reference: the tests drive the same object whose table the lookup returns.
    TransportModel& net = TransportModel::Mstcp();
    TdiClient app{1};
};

TEST_F(TransportModelTest, FoundByTheLookupOnlyWhileLoaded) {
    EXPECT_EQ(vxd::VtdiGetInfo().Procedure()("MSTCP"), net.Table());
    EXPECT_EQ(vxd::VtdiGetInfo().Procedure()("NBT"), nullptr);
    EXPECT_NE(vxd::VxdLdrGetExport("tcpip.dll", "TdiOpenAddress"), nullptr);
    // TearDown unloads again after this, so Unload has to accept a model that is already unloaded.
    net.Unload();
    EXPECT_EQ(vxd::VtdiGetInfo().Procedure()("MSTCP"), nullptr);
    EXPECT_EQ(vxd::VxdLdrGetExport("tcpip.dll", "TdiOpenAddress"), nullptr);
}

TEST_F(TransportModelTest, RequestsCheckHandlesAndStates) {
    std::uint32_t address = app.OpenAddress(kProtocolTcp, 0);
    std::uint32_t conn = app.OpenConnection(1);
    ASSERT_NE(address, 0u);
    ASSERT_NE(conn, 0u);
    EXPECT_NE(address, conn);

    struct Case {
        const char* name;
        TdiStatus got, expect;
    };
    // The requests run while the array is being built, top to bottom, and the loop afterwards
    // merely compares. Each row is refused, so conn is still unassociated when the next step
    // starts.
    const Case before[] = {
        {"connect unassociated", app.Connect(conn, Ip(1, 1, 1, 1), 80), TDI_NOT_ASSOCIATED},
        {"listen unassociated", app.Listen(conn), TDI_NOT_ASSOCIATED},
        {"send unconnected", app.Send(conn, 1), TDI_INVALID_STATE},
        {"associate bad address", app.Associate(conn, 0xDEAD), TDI_ADDR_INVALID},
        {"disassociate unassociated", app.DisAssociate(conn), TDI_NOT_ASSOCIATED},
        {"datagram on tcp", app.SendDatagram(address, Ip(1, 1, 1, 1), 53, 1), TDI_INVALID_REQUEST},
        {"bad event type", app.SetEvent(address, 6, OnConnect), TDI_BAD_EVENT_TYPE},
        {"event on unknown address", app.SetEvent(0xDEAD, TDI_EVENT_CONNECT, OnConnect), TDI_ADDR_INVALID},
        {"close unknown connection", app.CloseConnection(0xDEAD), TDI_INVALID_CONNECTION},
        {"close unknown address", app.CloseAddress(0xDEAD), TDI_ADDR_INVALID},
    };
    for (const Case& c : before) EXPECT_EQ(c.got, c.expect) << c.name;

    ASSERT_EQ(app.Associate(conn, address), TDI_SUCCESS);
    // Here the order of rows is the test. The first connect stays pending, which blocks a second
    // connect and a disassociate; the completion then makes the send legal, and a second
    // completion finds nothing left to complete.
    const Case after[] = {
        {"associate twice", app.Associate(conn, address), TDI_ALREADY_ASSOCIATED},
        {"connect", app.Connect(conn, Ip(1, 1, 1, 1), 80), TDI_PENDING},
        {"connect again", app.Connect(conn, Ip(1, 1, 1, 1), 80), TDI_CONNECTION_ACTIVE},
        {"disassociate while active", app.DisAssociate(conn), TDI_CONNECTION_ACTIVE},
        {"completion", net.CompleteConnect(conn, TDI_SUCCESS), TDI_SUCCESS},
        {"completion twice", net.CompleteConnect(conn, TDI_SUCCESS), TDI_INVALID_STATE},
        {"send", app.Send(conn, 10), TDI_SUCCESS},
    };
    for (const Case& c : after) EXPECT_EQ(c.got, c.expect) << c.name;
    // The refused one-byte send from the first table must not count, which leaves 10. Likewise the
    // repeated connect and the repeated completion add no entry to the log.
    EXPECT_EQ(net.Connection(conn)->bytesSent, 10u);
    EXPECT_EQ(Log().completions.size(), 1u);
}

TEST_F(TransportModelTest, PortsAreChosenOnceAndQueried) {
    TdiStatus status;
    std::uint32_t a = app.OpenAddress(kProtocolUdp, 0);
    std::uint32_t b = app.OpenAddress(kProtocolUdp, 0);
    // Port 0 asks the model to choose, and two such addresses must not share a port.
    EXPECT_NE(net.Address(a)->port, net.Address(b)->port);
    app.OpenAddress(kProtocolUdp, 7000);
    // A failed open yields handle 0, with the reason in status.
    EXPECT_EQ(app.OpenAddress(kProtocolUdp, 7000, 0, &status), 0u);
    EXPECT_EQ(status, TDI_ADDR_IN_USE);
    EXPECT_NE(app.OpenAddress(kProtocolTcp, 7000), 0u);        // other protocol
    EXPECT_NE(app.OpenAddress(kProtocolUdp, 7000, 7000), 0u);  // the socket already holds it

    TdiRequest query{a};
    TdiAddressInfo info{};
    // One byte too small, which must be refused rather than filled in part.
    std::uint32_t size = sizeof info - 1;
    auto& table = TdiClient::Table();
    EXPECT_EQ(
        table.TdiQueryInformation(&query, TDI_QUERY_ADDRESS_INFO, reinterpret_cast<std::uint8_t*>(&info), &size, 0),
        TDI_BUFFER_TOO_SMALL);
    // size carries the buffer's capacity in and the byte count out, so it is set afresh after the
    // refused call.
    size = sizeof info;
    EXPECT_EQ(table.TdiQueryInformation(&query, 9, reinterpret_cast<std::uint8_t*>(&info), &size, 0),
              TDI_INVALID_QUERY);
    ASSERT_EQ(
        table.TdiQueryInformation(&query, TDI_QUERY_ADDRESS_INFO, reinterpret_cast<std::uint8_t*>(&info), &size, 0),
        TDI_SUCCESS);
    EXPECT_EQ(size, 26u);
    EXPECT_EQ(info.Address.sin_port.host(), net.Address(a)->port);
}

TEST_F(TransportModelTest, ListenTakesAnIncomingConnectionWithoutAHandler) {
    std::uint32_t address = app.OpenAddress(kProtocolTcp, 80);
    std::uint32_t conn = app.OpenConnection(1);
    app.Associate(conn, address);
    std::uint32_t accepted = 0;
    // Being associated is not enough: without a handler or a posted listen the connection is
    // refused. The same call succeeds below once Listen is pending.
    EXPECT_EQ(net.IndicateConnect(address, Ip(1, 2, 3, 4), 999, &accepted), TDI_CONN_REFUSED);
    ASSERT_EQ(app.Listen(conn), TDI_PENDING);
    ASSERT_EQ(net.IndicateConnect(address, Ip(1, 2, 3, 4), 999, &accepted), TDI_SUCCESS);
    EXPECT_EQ(accepted, conn);
    EXPECT_EQ(net.Connection(conn)->state, ConnectionState::Connected);
    EXPECT_EQ(net.Connection(conn)->remotePort, 999);
    // The single completion belongs to the listen; the refused attempt logged nothing.
    ASSERT_EQ(Log().completions.size(), 1u);
    EXPECT_EQ(Log().completions[0].status, TDI_SUCCESS);
}

TEST_F(TransportModelTest, MalformedAddressesAreRefused) {
    TaIpAddress address = MakeIpAddress(0, 80);
    struct Case {
        const char* name;
        void (*damage)(TaIpAddress&);
    };
    const Case cases[] = {
        {"no address", [](TaIpAddress& a) { a.TAAddressCount = 0; }},
        {"not ip", [](TaIpAddress& a) { a.AddressType = 17; }},
        {"short ip", [](TaIpAddress& a) { a.AddressLength = 13; }},
    };
    for (const Case& c : cases) {
        // Damage is done to a fresh copy, so each case has exactly one fault and the original
        // stays valid for the checks after the loop.
        TaIpAddress bad = address;
        c.damage(bad);
        TdiRequest request{};
        EXPECT_EQ(TdiClient::Table().TdiOpenAddress(&request, &bad, kProtocolTcp, nullptr), TDI_BAD_ADDR) << c.name;
    }
    std::uint32_t ip;
    std::uint16_t port;
    // A length one byte short and a null pointer both make the parser return false.
    EXPECT_FALSE(ParseIpAddress(&address, sizeof address - 1, &ip, &port));
    EXPECT_FALSE(ParseIpAddress(nullptr, sizeof address, &ip, &port));
    TdiRequest request{};
    // The address is valid here, so the different status shows that the protocol number is what
    // was refused.
    EXPECT_EQ(TdiClient::Table().TdiOpenAddress(&request, &address, 1, nullptr), TDI_INVALID_PARAMETER);
}

}  // namespace
