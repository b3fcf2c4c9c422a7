/*
 * Checks how rows of the user and default rule tables become the packed records that the packet
 * filter loads. A test fills a table, sets a safety level, which compiles the table at once, and
 * inspects a copy of the records by field or as raw bytes. The creator keeps pointers to the
 * tables and the LAN lists, so a change to them takes effect at the next compile. The last test
 * also loads a record into a real filter and matches frames against it.
 */
#include "driverlink/FilterCreator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "FrameBuilder.h"
#include "driver/PacketFilter.h"
#include "store/MemData.h"
#include "store/RuleTables.h"

using namespace pavise;
using namespace filtertest;
using waldr::FilterRecord;

namespace {

// One table row, with defaults for an enabled TCP rule over IPv4 (2048 is 0x0800) that applies at
// all three levels, so a test names only what it varies. Designated initialisers must follow the
// order of these members.
struct IPRule {
    std::int32_t RemoteIPType = 0;
    std::string RemoteIP = "0.0.0.0";
    std::string RemoteIPMask = "0.0.0.0";
    std::int32_t RemotePort = 0, RemotePort2 = 0, LocalPort = 0, LocalPort2 = 0;
    std::int32_t EtherType = 2048, ProtocolOnIP = 6, TCPFlags = 0, ICMPType = 255, ICMPCode = 255;
    std::int32_t FilterAction = 0, AlertType = 0, Direction = 0, Priority = 0, Use = 1;
    bool High = true, Middle = true, Low = true;
};

void AddRule(store::TdxMemData& t, const IPRule& r) {
    t.Append();
    auto set = [&](const char* name, std::int32_t v) { t.FieldByName(name).SetAsInteger(v); };
    t.FieldByName("Name").SetAsString("rule");
    set("RemoteIPType", r.RemoteIPType);
    t.FieldByName("RemoteIP").SetAsString(r.RemoteIP);
    t.FieldByName("RemoteIPMask").SetAsString(r.RemoteIPMask);
    set("RemotePort", r.RemotePort);
    set("RemotePort2", r.RemotePort2);
    set("LocalPort", r.LocalPort);
    set("LocalPort2", r.LocalPort2);
    set("EtherType", r.EtherType);
    set("ProtocolOnIP", r.ProtocolOnIP);
    set("TCPFlags", r.TCPFlags);
    set("ICMPType", r.ICMPType);
    set("ICMPCode", r.ICMPCode);
    set("FilterAction", r.FilterAction);
    set("AlertType", r.AlertType);
    set("Direction", r.Direction);
    set("Priority", r.Priority);
    set("Use", r.Use);
    t.FieldByName("High").SetAsBoolean(r.High);
    t.FieldByName("Middle").SetAsBoolean(r.Middle);
    t.FieldByName("Low").SetAsBoolean(r.Low);
    t.Post();
}

class Compiler : public testing::Test {
protected:
    Compiler() : user_("tblIPRules"), defaults_("tblDefaultIPRules") {
        for (store::TdxMemData* t : {&user_, &defaults_}) {
            store::DefineIPRuleFields(*t);
            t->BeforePost = store::SetOrderID;
        }
        // The creator calls this when it needs a table that is still closed; the counter shows how
        // often that happens.
        creator_.SetIPRules(&user_, [this] {
            ++userOpens_;
            user_.Open();
        });
        creator_.SetDefaultIPRules(&defaults_, [this] {
            ++defaultOpens_;
            defaults_.Open();
        });
        creator_.SetLocalNetIP(&lan_);
        creator_.SetLocalNetMask(&lanMasks_);
    }
    void Defaults(std::initializer_list<IPRule> rules) { Fill(defaults_, rules); }
    void User(std::initializer_list<IPRule> rules) { Fill(user_, rules); }
    // Opens the table directly, so the open counters see only the creator's own calls. An empty
    // list still opens it, which gives an open table without rows. Rows are added to those already
    // there, not put in their place.
    static void Fill(store::TdxMemData& t, std::initializer_list<IPRule> rules) {
        if (!t.Active()) t.Open();
        for (const IPRule& r : rules) AddRule(t, r);
    }
    // Setting the level compiles even when it is the level already set, so a test can change the
    // LAN list and compile again. The result is a copy that later compiles leave alone.
    std::vector<FilterRecord> Compile(TSaftyLevel level) {
        creator_.SetFilterLevel(level);
        std::vector<FilterRecord> out(creator_.RecordCount());
        // Skipped when empty, because memcpy must not be given a null pointer even for 0 bytes.
        if (!out.empty()) std::memcpy(out.data(), creator_.Records(), out.size() * waldr::kFilterRecordSize);
        return out;
    }

    store::TdxMemData user_, defaults_;
    std::vector<std::string> lan_, lanMasks_;
    TFilterCreator creator_;
    int userOpens_ = 0, defaultOpens_ = 0;
};

// Raw bytes also show the parts of a record that the tests reach through no named field.
std::vector<std::uint8_t> ImageOf(const FilterRecord& r) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&r);
    return {p, p + waldr::kFilterRecordSize};
}

TEST_F(Compiler, StartsUnsetAndEmpty) {
    EXPECT_EQ(creator_.FilterLevel(), store::slNoSet);
    EXPECT_EQ(creator_.RecordCount(), 0u);
    EXPECT_EQ(creator_.BufferSize(), 0u);
}

TEST_F(Compiler, LevelSelectsTableAndFlag) {
    // The local port serves as the rule's label. Rule 1 is left with Low only, rule 2 with High
    // and Middle, rule 3 with High only, so High yields {2, 3}. In the user table Use = 0 drops
    // rule 11.
    Defaults({IPRule{.LocalPort = 1, .High = false, .Middle = false}, IPRule{.LocalPort = 2, .Low = false},
              IPRule{.LocalPort = 3, .Middle = false, .Low = false}});
    User({IPRule{.LocalPort = 10}, IPRule{.LocalPort = 11, .Use = 0}});
    const std::pair<TSaftyLevel, std::vector<int>> cases[] = {{store::slLow, {1}},     {store::slMiddle, {2}},
                                                              {store::slHigh, {2, 3}}, {store::slCustom, {10}},
                                                              {store::slNoSet, {}},    {TSaftyLevel(9), {}}};
    for (const auto& [level, ports] : cases) {
        const auto records = Compile(level);
        std::vector<int> got;
        for (const auto& r : records) got.push_back(r.LocalPortLow.get());
        EXPECT_EQ(got, ports) << int(level);
        EXPECT_EQ(creator_.FilterLevel(), level);
        // Every level but custom points at the default table, even the unset one and the undefined
        // 9, which select no rule.
        EXPECT_EQ(creator_.RuleTableInUse(), level == store::slCustom ? &user_ : &defaults_);
        // Sized for every rule of the table, selected or not.
        EXPECT_EQ(creator_.BufferSize(), (level == store::slCustom ? 2u : 3u) * waldr::kFilterRecordSize);
        EXPECT_EQ(creator_.RuleTableInUse()->RecNo(), 1);
    }
}

TEST_F(Compiler, OpensAClosedTableFromItsFile) {
    Compile(store::slMiddle);
    Compile(store::slCustom);
    Compile(store::slHigh);
    // Neither table was filled, so both start closed. The third compile finds the default table
    // open and does not open it again.
    EXPECT_EQ(defaultOpens_, 1);
    EXPECT_EQ(userOpens_, 1);
}

TEST_F(Compiler, EmptyTableLeavesTheBufferAlone) {
    Defaults({IPRule{}});
    ASSERT_EQ(Compile(store::slLow).size(), 1u);
    const std::vector<std::uint8_t> before(creator_.Records(), creator_.Records() + creator_.BufferSize());
    User({});
    // The record count falls to 0 while the buffer keeps the bytes and size of the compile before.
    // RecordCount, not BufferSize, tells how many records are valid.
    EXPECT_TRUE(Compile(store::slCustom).empty());
    EXPECT_EQ(std::vector<std::uint8_t>(creator_.Records(), creator_.Records() + creator_.BufferSize()), before);
}

TEST_F(Compiler, LocalNetworkRuleExpandsOverTheLanList) {
    Defaults({IPRule{.RemoteIPType = 1, .LocalPort = 139, .LocalPort2 = 140, .FilterAction = 1}});
    lan_ = {"192.168.0.1", "10.1.2.3"};
    lanMasks_ = {"255.255.0.0", "255.255.255.0"};
    const auto records = Compile(store::slLow);
    ASSERT_EQ(records.size(), 2u);
    const std::uint8_t first[8] = {0xC0, 0xA8, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00};
    const std::uint8_t second[8] = {0x0A, 0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF, 0x00};
    EXPECT_EQ(0, std::memcmp(records[0].RemoteAddr.bytes, first, 4));
    EXPECT_EQ(0, std::memcmp(records[0].RemoteMask.bytes, first + 4, 4));
    EXPECT_EQ(0, std::memcmp(records[1].RemoteAddr.bytes, second, 4));
    EXPECT_EQ(0, std::memcmp(records[1].RemoteMask.bytes, second + 4, 4));
    FilterRecord a = records[0], b = records[1];
    // With address and mask made equal, comparing the images proves that the two records differ in
    // nothing else.
    a.RemoteAddr = b.RemoteAddr;
    a.RemoteMask = b.RemoteMask;
    EXPECT_EQ(ImageOf(a), ImageOf(b));

    // Without LAN addresses the rule yields no record, rather than one that matches any address.
    lan_.clear();
    EXPECT_TRUE(Compile(store::slLow).empty());
}

// An address without a usable mask of its own (none stored, or a text that is
// no netmask) is matched with its class mask.
TEST_F(Compiler, LocalNetworkAddressWithoutItsMaskTakesItsClassMask) {
    Defaults({IPRule{.RemoteIPType = 1, .FilterAction = 1}});
    lan_ = {"85.1.2.3", "172.16.4.5", "192.168.3.4"};
    // Three ways to lack a mask: one with a gap in its bits, one of all zeros, and none at all for
    // the third address, as the list is shorter.
    lanMasks_ = {"255.0.255.0", "0.0.0.0"};
    const auto records = Compile(store::slLow);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].RemoteMask.raw(), Addr("255.0.0.0"));
    EXPECT_EQ(records[1].RemoteMask.raw(), Addr("255.255.0.0"));
    EXPECT_EQ(records[2].RemoteMask.raw(), Addr("255.255.255.0"));
}

struct AddressCase {
    const char* name;
    std::int32_t type;
    std::string ip, mask;
    const char* wantAddr;
    const char* wantMask;
};

class Addresses : public Compiler, public testing::WithParamInterface<AddressCase> {};

TEST_P(Addresses, Forms) {
    const AddressCase& c = GetParam();
    Defaults({IPRule{.RemoteIPType = c.type, .RemoteIP = c.ip, .RemoteIPMask = c.mask}});
    const auto records = Compile(store::slMiddle);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].RemoteAddr.raw(), Addr(c.wantAddr));
    EXPECT_EQ(records[0].RemoteMask.raw(), Addr(c.wantMask));
    EXPECT_EQ(records[0].LocalAddr.raw(), 0u);
    EXPECT_EQ(records[0].LocalMask.raw(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Types, Addresses,
    testing::Values(AddressCase{"Any", 0, "1.2.3.4", "255.0.0.0", "0.0.0.0", "0.0.0.0"},
                    AddressCase{"UnknownTypeIsAny", 7, "1.2.3.4", "255.0.0.0", "0.0.0.0", "0.0.0.0"},
                    AddressCase{"OneAddressWithBlanks", 2, "192.168.  0.  1", "", "192.168.0.1", "255.255.255.255"},
                    AddressCase{"Network", 3, "172.16.0.0", "255.240.0.0", "172.16.0.0", "255.240.0.0"},
                    AddressCase{"UnconvertibleAddress", 2, "300.1.1.1", "", "255.255.255.255", "255.255.255.255"},
                    AddressCase{"UnconvertibleMask", 3, "10.0.0.0", "1.2.3.", "10.0.0.0", "255.255.255.255"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Compiler, FieldsByProtocol) {
    const IPRule tcp{.RemotePort = 1024,
                     .RemotePort2 = 2048,
                     .LocalPort = 80,
                     .LocalPort2 = 0x10050,
                     .TCPFlags = 0x112,
                     .ICMPType = 8,
                     .ICMPCode = 0,
                     .FilterAction = 2,
                     .AlertType = 13,
                     .Direction = 2};
    // The copies keep values that do not belong to their protocol, such as flags in the UDP rule
    // and ports in the GRE rule, to show which of them the compiler drops.
    IPRule udp = tcp;
    udp.ProtocolOnIP = 17;
    udp.TCPFlags = 18;
    IPRule icmp = tcp;
    icmp.ProtocolOnIP = 1;
    icmp.LocalPort2 = 80;
    icmp.ICMPType = 3;
    icmp.ICMPCode = 4;
    IPRule gre = tcp;
    gre.ProtocolOnIP = 47;
    Defaults({tcp, udp, icmp, gre});
    const auto records = Compile(store::slLow);
    ASSERT_EQ(records.size(), 4u);
    // Sorted by ether type and protocol: ICMP, TCP, UDP, GRE.
    const FilterRecord& i = records[0];
    const FilterRecord& t = records[1];
    const FilterRecord& u = records[2];
    const FilterRecord& g = records[3];
    EXPECT_EQ(t.EtherType.bytes[0], 0x08);
    EXPECT_EQ(t.EtherType.bytes[1], 0x00);
    EXPECT_EQ(ImageOf(t)[4], 6);
    EXPECT_EQ(t.RemotePortLow.get(), 1024);
    EXPECT_EQ(t.RemotePortHigh.get(), 2048);
    EXPECT_EQ(t.LocalPortLow.get(), 80);
    EXPECT_EQ(t.LocalPortHigh.get(), 0x50);  // low 16 bits
    EXPECT_EQ(t.TcpFlags, 0x12);             // low 8 bits
    EXPECT_EQ(t.Direction, 2);
    EXPECT_EQ(t.Action, 2);
    EXPECT_EQ(t.AlertType, 13);
    EXPECT_EQ(u.IpProtocol, 17);
    EXPECT_EQ(u.TcpFlags, 0);  // flags only for TCP
    EXPECT_EQ(u.LocalPortLow.get(), 80);
    EXPECT_EQ(i.IpProtocol, 1);
    EXPECT_EQ(i.IcmpType(), 3);
    EXPECT_EQ(i.IcmpCode(), 4);
    EXPECT_EQ(i.LocalPortHigh.get(), 80);
    EXPECT_EQ(i.RemotePortLow.get(), 0);
    EXPECT_EQ(i.TcpFlags, 0);
    EXPECT_EQ(g.LocalPortLow.get(), 0);
    EXPECT_EQ(g.RemotePortLow.get(), 0);
    // The upper port is copied for GRE too, while the lower one is set to 0; ICMP likewise keeps
    // its upper local port of 80.
    EXPECT_EQ(g.RemotePortHigh.get(), 2048);
    EXPECT_EQ(g.TcpFlags, 0);
    for (const auto& r : records) {
        const auto image = ImageOf(r);
        EXPECT_EQ(image[2] | image[3] | image[21], 0);
    }
}

TEST_F(Compiler, DisconnectNetworkBlocksReceivedOnly) {
    const FilterRecord record = TFilterCreator::DisconnectNetworkRecord();
    std::vector<std::uint8_t> expected(waldr::kFilterRecordSize, 0);
    // Only the ether type 0x0800 is set. The zeros elsewhere mean any address and protocol,
    // received direction, block and no alert.
    expected[0] = 0x08;
    EXPECT_EQ(ImageOf(record), expected);

    auto filter = std::make_unique<waldr::PacketFilter>();
    filter->Reset();
    filter->Load(expected.data(), expected.size());
    filter->SetEnabled(true);
    const Bytes in = Frame().Tcp(80).Build();
    // No rule covers the sent direction, so this frame passes.
    const Bytes out = Frame().Tcp(80).Sent().Build();
    EXPECT_EQ(filter->Match(in.data(), in.size(), waldr::kDirReceive), waldr::kActionBlock);
    EXPECT_EQ(filter->Match(out.data(), out.size(), waldr::kDirSend), waldr::kActionPass);
}

}  // namespace
