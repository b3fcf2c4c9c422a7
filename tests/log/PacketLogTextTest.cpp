/*
 * Checks the Chinese wording of packet log records. Record and Icmp build raw records,
 * TPacketLogText words them through a TProtocolDecoder, and each finished line goes to a callback
 * that collects it in a vector. A fixed clock text makes whole lines comparable. The kWordings
 * table is run twice, one record at a time and as one batch, so text carried over between records
 * would show up. The later tests take the decoder's flag letters, its port-name lookup and the
 * time text by themselves.
 */
#include <gtest/gtest.h>

#include <vector>

#include "log/PacketLogText.h"
#include "store/ProtocolFile.h"
#include "store/RuleTables.h"

namespace {

// A port-name table filled the way the program fills it from Protocol.dat.
struct ProtocolTable {
    // The fields are defined before the text is read into them. The text's header row says which
    // column is which, so tests may swap the columns or leave out nType.
    explicit ProtocolTable(const std::string& gbkText) {
        store::DefineProtocolFields(table);
        store::ReadProtocolText(table, gbkText);
    }
    store::TdxMemData table{"tblProtocol"};
};

// `remote` has to be a full dotted quad, since the scan alone gives the four parts their values.
// Fields not set here stay zero from the initialiser.
waldr::PacketLogRecord Record(std::uint8_t protocol, const char* remote, std::uint16_t localPort,
                              std::uint16_t remotePort, std::uint8_t flags, std::uint8_t direction,
                              std::uint8_t action) {
    waldr::PacketLogRecord r{};
    r.EtherType.setHost(waldr::kEtherTypeIPv4);
    r.IpProtocol = protocol;
    unsigned a, b, c, d;
    std::sscanf(remote, "%u.%u.%u.%u", &a, &b, &c, &d);
    r.RemoteAddr.setHost((a << 24) | (b << 16) | (c << 8) | d);
    r.LocalPortLow = localPort;
    r.RemotePortLow = remotePort;
    r.TcpFlags = flags;
    r.Direction = direction;
    r.Action = action;
    r.AlertType = waldr::kAlertLog;
    return r;
}

// IP protocol 1, always received, with ports and TCP flags zero; type and code are set last.
waldr::PacketLogRecord Icmp(const char* remote, std::uint8_t type, std::uint8_t code, std::uint8_t action) {
    auto r = Record(1, remote, 0, 0, 0, waldr::kDirReceive, action);
    r.SetIcmp(type, code);
    return r;
}

// The decoder keeps a pointer to names.table, so `names` is declared before it and is destroyed
// after it.
class PacketLogTextTest : public ::testing::Test {
protected:
    PacketLogTextTest() { decoder.SetProtocolTable(&names.table); }

    // One formatter words the whole vector, so a batch also shows whether state leaks from one
    // record to the next.
    std::vector<std::string> Lines(const std::vector<waldr::PacketLogRecord>& records) {
        std::vector<std::string> lines;
        TPacketLogText text(
            decoder, [&](const std::string& s) { lines.push_back(s); }, [] { return "09:15:02"; });
        for (const auto& r : records) text.FormatPacketRecord(r);
        return lines;
    }

    // Keys read protocol-port-type. Only TCP entries (6) are given, so a UDP port that shows a
    // name must have got it from the TCP entry.
    ProtocolTable names{"cProtocol\tcName\tnType\r\n6-80-0\tWeb\t0\r\n6-53-0\tDOMAIN\t0\r\n6-139-0\tNetBIOS\t0\r\n"};
    TProtocolDecoder decoder;
};

constexpr std::uint8_t kIn = waldr::kDirReceive, kOut = waldr::kDirSend;
// Three verdicts with wordings of their own: refused, allowed, go on to the next rule. An action
// byte of 200 is expected to read like kNext.
constexpr std::uint8_t kBlock = 0, kPass = 1, kNext = 2;

// `lines` holds one element per callback call, not per printed line: an element may contain \r\n.
// Event wordings take three calls and generic ones four, the last being an empty separator.
struct WordingCase {
    const char* name;
    waldr::PacketLogRecord record;
    std::vector<std::string> lines;
};

// Expected event wordings name the receiver's port for SYN and ACK but the sender's for FIN and
// RST. A received SYN to local port 80 shows Web[80]; a received RST from remote port 139 shows
// NetBIOS[139]. With several flags one decides: 0x11 (FIN+ACK) reads as FIN, 0x12 (SYN+ACK) as an
// answer. PSH or no flag at all falls to the generic wording.
const WordingCase kWordings[] = {
    {"received SYN",
     Record(6, "10.0.0.5", 80, 1025, 0x02, kIn, kBlock),
     {"[09:15:02] 10.0.0.5试图连接本机的Web[80]端口，\r\n           TCP标志：S，", "           该操作被拒绝。", ""}},
    {"received FIN+ACK: FIN wins",
     Record(6, "1.2.3.4", 3000, 80, 0x11, kIn, kPass),
     {"[09:15:02] 1.2.3.4 的Web[80] 端口停止对本机发送数据，\r\n           TCP标志：FA", "           该操作被允许。",
      ""}},
    {"received SYN+ACK",
     Record(6, "1.2.3.4", 80, 3000, 0x12, kIn, kPass),
     {"[09:15:02] 1.2.3.4 应答本机的Web[80]端口，\r\n           TCP标志：SA", "           该操作被允许。", ""}},
    // One after another in a batch: a worded answer, a record of the generic
    // wording right after it, and a worded one again.
    {"received SYN+ACK from 10.0.0.5",
     Record(6, "10.0.0.5", 80, 4000, 0x12, kIn, kPass),
     {"[09:15:02] 10.0.0.5 应答本机的Web[80]端口，\r\n           TCP标志：SA", "           该操作被允许。", ""}},
    {"received PSH after a worded record: generic",
     Record(6, "10.0.0.5", 80, 4000, 0x08, kIn, kPass),
     {"[09:15:02] 接收到 10.0.0.5 的 TCP 数据包，",
      "           本机端口: Web[80] ，\r\n           对方端口: 4000 ，\r\n           TCP标志: P ",
      "           该包允许通行。", ""}},
    {"sent ACK+PSH after a generic record: ACK wins",
     Record(6, "10.0.0.5", 80, 4000, 0x18, kOut, kPass),
     {"[09:15:02] 本机应答 10.0.0.5 的4000端口，\r\n           TCP标志：AP，", "           该操作被允许。", ""}},
    {"received RST",
     Record(6, "1.2.3.4", 3000, 139, 0x04, kIn, kNext),
     {"[09:15:02] 1.2.3.4 的 NetBIOS[139] 端口断开与本机连接，\r\n           TCP标志：R", "           继续下一规则。",
      ""}},
    {"sent SYN+ACK: ACK wins",
     Record(6, "1.2.3.4", 80, 3000, 0x12, kOut, kBlock),
     {"[09:15:02] 本机应答 1.2.3.4 的3000端口，\r\n           TCP标志：SA，", "           该操作被拒绝。", ""}},
    {"sent SYN",
     Record(6, "1.2.3.4", 3000, 80, 0x02, kOut, kPass),
     {"[09:15:02] 本机试图连接1.2.3.4的Web[80]端口，\r\n           TCP标志：S，", "           该操作被允许。", ""}},
    {"sent FIN+PSH",
     Record(6, "1.2.3.4", 139, 3000, 0x09, kOut, kPass),
     {"[09:15:02] 本机的 NetBIOS[139] 端口停止向 1.2.3.4 发送数据，\r\n           TCP标志：FP",
      "           该操作被允许。", ""}},
    {"sent RST+URG",
     Record(6, "1.2.3.4", 3000, 80, 0x24, kOut, kBlock),
     {"[09:15:02] 本机的 3000 端口断开 1.2.3.4 的连接，\r\n           TCP标志：RU", "           该操作被拒绝。", ""}},
    {"TCP with only PSH: generic",
     Record(6, "1.2.3.4", 80, 1234, 0x08, kIn, kPass),
     {"[09:15:02] 接收到 1.2.3.4 的 TCP 数据包，",
      "           本机端口: Web[80] ，\r\n           对方端口: 1234 ，\r\n           TCP标志: P ",
      "           该包允许通行。", ""}},
    {"TCP without flags: generic, empty flag text",
     Record(6, "1.2.3.4", 1, 2, 0, kOut, kBlock),
     {"[09:15:02] 发送到 1.2.3.4 的 TCP 数据包，",
      "           本机端口: 1 ，\r\n           对方端口: 2 ，\r\n           TCP标志:  ", "           该包被拦截。",
      ""}},
    {"UDP to port 53 named from the TCP entry",
     Record(17, "8.8.8.8", 5000, 53, 0x3F, kOut, kNext),
     {"[09:15:02] 发送到 8.8.8.8 的 UDP 数据包，", "           本机端口: 5000 ，\r\n           对方端口: DOMAIN[53] ",
      "           继续下一规则。", ""}},
    {"ICMP echo request",
     Icmp("9.9.9.9", 8, 0, kBlock),
     {"[09:15:02] 9.9.9.9 尝试用Ping 来探测本机，", "           该操作被拒绝。", ""}},
    {"ICMP of any type is a ping, action 2",
     Icmp("9.9.9.9", 3, 1, kNext),
     {"[09:15:02] 9.9.9.9 尝试用Ping 来探测本机，", "           继续下一规则。", ""}},
    {"IGMP: empty detail line",
     Record(2, "224.0.0.1", 0, 0, 0, kIn, kBlock),
     {"[09:15:02] 接收到 224.0.0.1 的 IGMP 数据包，", "", "           该包被拦截。", ""}},
    {"unnamed protocol, any action byte",
     Record(99, "255.255.255.255", 0, 0, 0, 7, 200),
     {"[09:15:02] 发送到 255.255.255.255 的 UNKNOW 数据包，", "", "           继续下一规则。", ""}},
};

TEST_F(PacketLogTextTest, WordsEachKindOfRecord) {
    // Each record gets a new formatter here, but the decoder is shared, so a name found for an
    // earlier record must not appear in a later one.
    for (const auto& c : kWordings) EXPECT_EQ(Lines({c.record}), c.lines) << c.name;
}

// The event choice depends on each record alone: in one batch, a record that
// falls through to the generic wording is not affected by the one before it.
TEST_F(PacketLogTextTest, BatchWordsEveryRecordOnItsOwn) {
    std::vector<waldr::PacketLogRecord> records;
    std::vector<std::string> expected;
    for (const auto& c : kWordings) {
        records.push_back(c.record);
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    }
    // Comparing whole vectors also catches a missing or surplus line. The order of kWordings
    // matters: it puts generic records directly after worded ones.
    EXPECT_EQ(Lines(records), expected);
}

TEST_F(PacketLogTextTest, FormatTCPRecordReportsWhetherItWorded) {
    std::vector<std::string> lines;
    TPacketLogText text(
        decoder, [&](const std::string& s) { lines.push_back(s); }, [] { return "t"; });
    // 0x28 is PSH+URG, neither of which is an event. The call returns false and emits nothing,
    // which leaves the record free for the generic wording.
    EXPECT_FALSE(text.FormatTCPRecord(Record(6, "1.2.3.4", 1, 2, 0x28, kIn, kPass)));
    EXPECT_TRUE(lines.empty());
    // 0x04 is RST, an event: header with flags, verdict and empty separator make three lines.
    EXPECT_TRUE(text.FormatTCPRecord(Record(6, "1.2.3.4", 1, 2, 0x04, kIn, kPass)));
    EXPECT_EQ(lines.size(), 3u);
}

// A name looked up for the remote address follows it; a long one keeps its
// start and its domain; the next record, worded without one, shows none.
TEST_F(PacketLogTextTest, HostNameFollowsTheAddressItWasLookedUpFor) {
    std::vector<std::string> lines;
    TPacketLogText text(
        decoder, [&](const std::string& s) { lines.push_back(s); }, [] { return "09:15:02"; });
    waldr::PacketAddresses addresses{};
    // The address is in IPv4-mapped form: ten zero bytes, two of 0xFF, then the four IPv4 bytes.
    // It matches the address in the record.
    addresses.remote[10] = addresses.remote[11] = 0xFF;
    addresses.remote[12] = 93, addresses.remote[13] = 184, addresses.remote[14] = 216, addresses.remote[15] = 34;
    const auto sentSyn = Record(6, "93.184.216.34", 3000, 80, 0x02, kOut, kPass);
    text.FormatPacketRecord(sentSyn, addresses, "example.com");
    text.FormatPacketRecord(sentSyn, addresses, "a-rather-long-label-for-a-content-network.edge.cdn.example.net");
    text.FormatPacketRecord(sentSyn, addresses);
    // Three records of three lines each put the headers at 0, 3 and 6. It is an ASSERT because the
    // checks below index the vector.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "[09:15:02] 本机试图连接93.184.216.34 (example.com)的Web[80]端口，\r\n           TCP标志：S，");
    // The 62-character name is cut to 48: its first 23 characters, an ellipsis and its last 24.
    EXPECT_EQ(lines[3],
              "[09:15:02] 本机试图连接93.184.216.34 (a-rather-long-label-for\u2026ork.edge.cdn.example.net)的Web[80]"
              "端口，\r\n           TCP标志：S，");
    EXPECT_EQ(lines[6], "[09:15:02] 本机试图连接93.184.216.34的Web[80]端口，\r\n           TCP标志：S，");
}

// Letters come in the order FSRAPU, which is not bit order: ACK (0x10) precedes PSH (0x08), so
// 0x18 gives AP. The top two bits have no letter, so 0xC0 gives an empty text.
TEST(ProtocolDecoder, FlagLettersInFixedOrder) {
    const struct {
        std::uint8_t flags;
        const char* text;
    } cases[] = {{0x00, ""},  {0x01, "F"},  {0x02, "S"},      {0x04, "R"}, {0x08, "P"},     {0x10, "A"},
                 {0x20, "U"}, {0x18, "AP"}, {0x3F, "FSRAPU"}, {0xC0, ""},  {0xFF, "FSRAPU"}};
    for (const auto& c : cases) EXPECT_EQ(TProtocolDecoder::TCPFlagText(c.flags), c.text) << int(c.flags);
}

TEST(ProtocolDecoder, LooksUpKeysAndKeepsTheFoundName) {
    ProtocolTable names{"cName\tcProtocol\r\nWeb\t6-80-0\r\ndns\t17-53-1\r\n"};
    TProtocolDecoder decoder;
    EXPECT_FALSE(decoder.LookupProtocol(6, 80, 0)) << "no table: every lookup fails";
    EXPECT_EQ(decoder.PortText(80), "80");
    decoder.SetProtocolTable(&names.table);
    EXPECT_TRUE(decoder.LookupProtocol(17, 53, 1));
    EXPECT_EQ(decoder.FoundName(), "dns");
    // The table has port 53 only as 17-53-1; the key 6-53-0 differs in protocol and type, so it is
    // not found.
    EXPECT_FALSE(decoder.LookupProtocol(6, 53, 0));
    EXPECT_EQ(decoder.FoundName(), "dns") << "a failed lookup keeps the last name";
    EXPECT_EQ(decoder.PortText(80), "Web[80]");
    // Without an entry the bare number comes back, even though FoundName still holds a name from
    // an earlier lookup.
    EXPECT_EQ(decoder.PortText(65535), "65535");
    EXPECT_EQ(decoder.PortText(0), "0");
    EXPECT_FALSE(decoder.LookupProtocol(0, 1, 0)) << "keys are whole texts, not prefixes";
    // The decoder sees the closing through its pointer, with no new SetProtocolTable call.
    names.table.Close();
    EXPECT_EQ(decoder.PortText(80), "80") << "a closed table names nothing";
}

TEST(ProtocolDecoder, GbkNamesOfTheFileComeAsUtf8) {
    // The name is two GBK characters of two bytes each, expected below as UTF-8.
    ProtocolTable names{"cProtocol\tcName\r\n6-8080-0\t\xCD\xF8\xD2\xB3\r\n"};
    TProtocolDecoder decoder;
    decoder.SetProtocolTable(&names.table);
    EXPECT_EQ(decoder.PortText(8080), "网页[8080]");
}

TEST(LongTimeText, CLocaleGivesHoursMinutesSeconds) {
    const auto text = LongTimeText();
    // The size must be settled before the text is indexed. Only the shape, as in 09:15:02, is
    // checked, since the real clock is read.
    ASSERT_EQ(text.size(), 8u) << text;
    EXPECT_EQ(text[2], ':');
    EXPECT_EQ(text[5], ':');
}

}  // namespace
