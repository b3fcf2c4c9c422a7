// Real traffic captured between a workstation (192.168.77.1) and a LAN peer
// (192.168.77.2) that also sends from an internet address (203.0.113.9):
// peer-in.pcap holds what the workstation received, peer-out.pcap what it sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "CaptureFrames.h"
#include "driver/PacketFilter.h"

using namespace waldr;
using namespace filtertest;

namespace {

// Shaped like a strict level: pings and connection attempts from outside are
// refused, the workstation's own traffic and replies pass.
std::vector<FilterRecord> StrictTable() {
    // Order decides: a bare SYN meets the second rule before the TCP pass rule and is refused,
    // while an ACK gets past it and is passed by the third. The UDP rule has no alert, so it
    // refuses without a log record.
    return {
        Rule().Protocol(kIcmp).IcmpTypeCode(8, 255).Dir(kDirReceive).Alert(kAlertLog),
        Rule().Protocol(kTcp).Flags(kTcpSyn).Dir(kDirReceive).Alert(kAlertLog | kAlertAlarm),
        Rule().Protocol(kTcp).Dir(kDirBoth).Action(kActionPass),
        Rule().Protocol(kUdp).Dir(kDirReceive),
    };
}

// Frames are matched in order on one filter, because ports of an earlier frame can show up in a
// later log record; reordering the frames could change `logs`. Each call takes a new filter, so no
// table or log carries over.
std::vector<std::uint8_t> Judge(const std::vector<FilterRecord>& table, const std::vector<Bytes>& frames,
                                std::uint8_t direction, std::vector<FilterRecord>* logs = nullptr) {
    auto filter = std::make_unique<PacketFilter>();
    filter->Reset();
    const Bytes bytes = TableBytes(table);
    filter->Load(bytes.data(), bytes.size());
    filter->SetEnabled(true);
    std::vector<std::uint8_t> verdicts;
    for (const Bytes& frame : frames) verdicts.push_back(filter->Match(frame.data(), frame.size(), direction));
    if (logs) {
        FilterRecord ring[kLogRingSlots];
        // ReadLog returns bytes, so the division gives the number of records, and only the filled
        // part of `ring` is copied.
        logs->assign(ring,
                     ring + filter->ReadLog(reinterpret_cast<std::uint8_t*>(ring), sizeof ring) / kFilterRecordSize);
    }
    return verdicts;
}

TEST(CapturedTraffic, StrictTableOnReceivedFrames) {
    std::vector<FilterRecord> logs;
    // ping, SYN 445, ACK, PSH, FIN, SYN 22, SYN 80, UDP 137, SYN 139, SYN 80 and ping from outside, last ACK.
    EXPECT_EQ(Judge(StrictTable(), CaptureFrames("peer-in.pcap"), kDirReceive, &logs),
              (std::vector<std::uint8_t>{0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1}));
    // Eight of the twelve frames are refused but only seven are logged, since the rule that stops
    // UDP 137 has no alert. So logs[1] is the SYN to 445 and logs[6] the ping from outside.
    ASSERT_EQ(logs.size(), 7u);
    // The workstation's address comes before the peer's although the peer sent the frame: records
    // speak of local and remote, not of source and destination. The rule names no address, so
    // these bytes come from the frame.
    const std::uint8_t ping[22] = {0x08, 0, 0, 0, kIcmp, 192, 168, 77,          1, 192,       168,
                                   77,   2, 8, 0, 0,     0,   0,   kDirReceive, 0, kAlertLog, 0};
    EXPECT_EQ(0, std::memcmp(&logs[0], ping, sizeof ping));
    EXPECT_EQ(logs[1].LocalPortLow.get(), 445);
    EXPECT_EQ(logs[1].RemotePortLow.get(), 55800);
    EXPECT_EQ(logs[1].TcpFlags, kTcpSyn);
    EXPECT_EQ(logs[1].AlertType, kAlertLog | kAlertAlarm);
    // The second ping keeps the ports of the SYN before it.
    EXPECT_EQ(logs[6].IpProtocol, kIcmp);
    EXPECT_EQ(logs[6].RemotePortLow.get(), 46895);
}

TEST(CapturedTraffic, StrictTablePassesSentFrames) {
    const auto out = CaptureFrames("peer-out.pcap");
    // The expected vector takes its length from the capture, so without this check an empty
    // capture would pass.
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(Judge(StrictTable(), out, kDirSend), std::vector<std::uint8_t>(out.size(), kActionPass));
}

// Every prefix of every captured frame: a cut frame never blocks on a field it lacks.
TEST(CapturedTraffic, CutFramesPassUnlessTheyHoldTheNeededFields) {
    const auto in = CaptureFrames("peer-in.pcap");
    const Bytes& syn = in[5];  // SYN to 22, with TCP options
    std::vector<Bytes> cuts;
    for (std::size_t n = 0; n <= syn.size(); ++n) cuts.emplace_back(syn.begin(), syn.begin() + n);
    const auto verdicts =
        Judge({Rule().Protocol(kTcp).LocalPorts(22, 0).Flags(kTcpSyn).Dir(kDirReceive)}, cuts, kDirReceive);
    // 14 bytes of Ethernet, 20 of IP and the first 14 of TCP make 48, because the flags are byte
    // 13 of the TCP header. At 47 bytes the ports are there but the flags are not, and the frame
    // passes; at 48 the rule matches.
    for (std::size_t n = 0; n < verdicts.size(); ++n)
        EXPECT_EQ(verdicts[n], n < 14 + 20 + 14 ? kActionPass : kActionBlock) << "first " << n << " bytes";
}

struct CommandResult {
    // The wait status as pclose returns it, not the exit code: an exit with 2 reads 512 here. It
    // is -1 when the pipe could not be opened.
    int status;
    std::string output;
};

// The command goes through the shell, so arguments with blanks would need quoting. Standard error
// is merged in, which lets failed assertions show the tool's message. Output is read to its end
// before pclose, which would otherwise close the pipe while the child still writes.
CommandResult RunCommand(const std::string& command) {
    CommandResult r{-1, {}};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) r.output += buffer;
    r.status = pclose(pipe);
    return r;
}

class MatchCommand : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pavise-filter-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Runs after a failed SetUp too; dir_ is then still empty and rm gets no path.
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string Table(const std::vector<FilterRecord>& table) {
        const std::string path = dir_ + "/filters.bin";
        const Bytes bytes = TableBytes(table);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a command reads it. A second call in the same test replaces the first table.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
    std::string dir_;
};

// The verdict digits of a match command's output, one per frame.
std::string Verdicts(const std::string& output) {
    std::string verdicts;
    std::istringstream lines(output);
    // The prefix is 8 characters long, so the digit sits at index 8: "verdict=0 logs=1" adds "0".
    // Worded log records lack the prefix and are skipped.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("verdict=", 0) == 0) verdicts += line.substr(8, 1);
    return verdicts;
}

std::string FirstLine(const std::string& output) { return output.substr(0, output.find('\n')); }

TEST_F(MatchCommand, JudgesACapture) {
    const auto r = RunCommand(std::string(PAVISECTL) + " match --filters " + Table(StrictTable()) + " --pcap " +
                              DataFile("peer-in.pcap") + " --direction in");
    // A refused frame is a normal result: the tool exits with 0 although eight verdicts are 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Verdicts(r.output), "001110000001");
}

TEST_F(MatchCommand, WordsTheLogRecordsAfterEachVerdict) {
    const auto r = RunCommand(std::string(PAVISECTL) + " match --filters " + Table(StrictTable()) + " --pcap " +
                              DataFile("peer-in.pcap") + " --direction in --time 12:34:56 --dir " PAVISE_PROGRAM_DIR);
    EXPECT_EQ(r.status, 0);
    std::istringstream lines(r.output);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0], "verdict=0 logs=1");
    EXPECT_EQ(all[1].rfind("[12:34:56]", 0), 0u) << all[1];
    EXPECT_NE(all[1].find("192.168.77.2"), std::string::npos) << all[1];
    // The TCP SYN to port 445 is named with the shipped port names.
    EXPECT_NE(r.output.find("[445]"), std::string::npos);
}

TEST_F(MatchCommand, CompilesAShippedLevelAndJudgesWithIt) {
    const std::string table = dir_ + "/middle.bin";
    const auto compiled =
        RunCommand(std::string(PAVISECTL) +
                   " compile --level middle --dir " PAVISE_PROGRAM_DIR " --lan 192.168.77.1 --out " + table);
    ASSERT_EQ(compiled.status, 0) << compiled.output;
    const auto r = RunCommand(std::string(PAVISECTL) + " match --filters " + table + " --pcap " +
                              DataFile("peer-in.pcap") + " --direction in --dir " PAVISE_PROGRAM_DIR);
    EXPECT_EQ(Verdicts(r.output), "111110010001");

    // No level compiles no rule, a table that would pass everything: refused.
    const std::string none = dir_ + "/none.bin";
    EXPECT_EQ(
        RunCommand(std::string(PAVISECTL) + " compile --level 4 --dir " PAVISE_PROGRAM_DIR " --out " + none).status,
        2 << 8);
    EXPECT_FALSE(std::ifstream(none).is_open());
    // In turn: an unknown level name, no output, no level, and a program directory that does not
    // exist.
    for (const char* bad : {"--level medium --out x", "--level 1", "--out x", "--level 1 --out x --dir /nonexistent"})
        EXPECT_NE(RunCommand(std::string(PAVISECTL) + " compile " + bad).status, 0) << bad;
}

std::string HexOf(const Bytes& bytes) {
    std::string hex;
    for (std::uint8_t b : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// The middle level lets the LAN reach file sharing (445) and refuses everyone
// else: the LAN is the address's own network when its prefix is given, its
// whole class only when it is not.
TEST_F(MatchCommand, TheLanOfAPrefixedAddressIsItsOwnNetworkOnly) {
    const struct {
        const char* lan;
        const char* peer;
        const char* verdict;
    } cases[] = {
        {"85.1.2.3/24", "85.1.2.9", "1"},      {"85.1.2.3/24", "85.200.1.1", "0"},
        {"85.1.2.3/24", "85.1.3.9", "0"},      {"10.20.30.40/20", "10.20.17.1", "1"},
        {"10.20.30.40/20", "10.20.64.1", "0"}, {"85.1.2.3", "85.200.1.1", "1"},  // no prefix known: class A
    };
    for (const auto& c : cases) {
        const std::string table = dir_ + "/lan.bin";
        const auto compiled =
            RunCommand(std::string(PAVISECTL) + " compile --level middle --dir " PAVISE_PROGRAM_DIR " --lan " + c.lan +
                       " --out " + table);
        ASSERT_EQ(compiled.status, 0) << compiled.output;
        const std::string frame = HexOf(Frame().From(c.peer).To("85.1.2.3").Tcp(445, kTcpSyn).Build());
        const auto r =
            RunCommand(std::string(PAVISECTL) + " match --filters " + table + " --frame " + frame + " --direction in");
        EXPECT_EQ(Verdicts(r.output), c.verdict) << c.lan << " from " << c.peer << ": " << r.output;
    }
}

TEST_F(MatchCommand, HexFrameAndAuthorisedPorts) {
    // 0xFFFF at both ends stands for the authorised ports: the first rule passes only what
    // --authorised grants, and other received TCP falls to the second, which blocks and logs.
    const std::string table =
        Table({Rule().Protocol(kTcp).LocalPorts(0xFFFF, 0xFFFF).Action(kActionPass).Dir(kDirReceive),
               Rule().Protocol(kTcp).Dir(kDirReceive).Alert(1)});
    const std::string hex = HexOf(Frame().Tcp(21, kTcpSyn).Build());
    const std::string base =
        std::string(PAVISECTL) + " match --filters " + table + " --frame " + hex + " --direction in";
    EXPECT_EQ(RunCommand(base + " --authorised tcp:21").output, "verdict=1 logs=0\n");
    EXPECT_EQ(FirstLine(RunCommand(base + " --authorised tcp:21:denied").output), "verdict=0 logs=1");
    // A grant is bound to its protocol: UDP 21 does not open TCP 21.
    EXPECT_EQ(FirstLine(RunCommand(base + " --authorised udp:21").output), "verdict=0 logs=1");
    EXPECT_EQ(RunCommand(std::string(PAVISECTL) + " match --filters " + table + " --frame " + hex + " --direction out")
                  .output,
              "verdict=1 logs=0\n");
}

TEST_F(MatchCommand, RejectsBadArguments) {
    const std::string table = Table({});
    // In turn: no digits, an odd number of digits, no frame source, an unknown direction, a port
    // above 65535, and a protocol without ports.
    for (const char* args :
         {"--frame 0x", "--frame 123", "--direction in", "--frame 00 --direction sideways",
          "--frame 00 --direction in --authorised tcp:70000", "--frame 00 --direction in --authorised icmp:1"}) {
        EXPECT_NE(RunCommand(std::string(PAVISECTL) + " match --filters " + table + " " + args).status, 0) << args;
    }
    EXPECT_NE(
        RunCommand(std::string(PAVISECTL) + " match --filters " + dir_ + "/none --frame 00 --direction in").status, 0);
    EXPECT_NE(RunCommand(std::string(PAVISECTL) + " match --filters " + table + " --pcap " + table + " --direction in")
                  .status,
              0);
}

}  // namespace
