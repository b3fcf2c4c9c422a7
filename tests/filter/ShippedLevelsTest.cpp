// The shipped default rules, compiled for each level, judged on captured
// traffic between a workstation (192.168.77.1) and a LAN peer that also sends
// from an internet address (203.0.113.9).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "CaptureFrames.h"
#include "FrameBuilder.h"
#include "driver/PacketFilter.h"
#include "driverlink/FilterCreator.h"
#include "store/TDM.h"

using namespace filtertest;
using store::TSaftyLevel;

namespace {

class ShippedLevels : public testing::Test {
protected:
    static void SetUpTestSuite() { dm_ = new store::TDM(PAVISE_PROGRAM_DIR); }
    static void TearDownTestSuite() {
        delete dm_;
        dm_ = nullptr;
    }

    std::vector<std::uint8_t> Judge(TSaftyLevel level, const char* capture, std::uint8_t direction) {
        auto filter = Compile(level);
        std::vector<std::uint8_t> verdicts;
        for (const Bytes& frame : CaptureFrames(capture))
            verdicts.push_back(filter->Match(frame.data(), frame.size(), direction) == waldr::kActionBlock ? 0 : 1);
        return verdicts;
    }

    std::unique_ptr<waldr::PacketFilter> Compile(TSaftyLevel level) {
        const std::vector<std::string> lan = {"192.168.77.1"}, masks = {"255.255.255.0"};
        pavise::TFilterCreator creator;
        creator.SetIPRules(&dm_->tblIPRules, [] { dm_->OpenIPRules(); });
        creator.SetDefaultIPRules(&dm_->tblDefaultIPRules, [] { dm_->OpenDefaultIPRules(); });
        creator.SetLocalNetIP(&lan);
        creator.SetLocalNetMask(&masks);
        creator.SetFilterLevel(level);
        EXPECT_GT(creator.RecordCount(), 0u);
        auto filter = std::make_unique<waldr::PacketFilter>();
        filter->Reset();
        filter->Load(creator.Records(), creator.RecordCount() * waldr::kFilterRecordSize);
        filter->SetEnabled(true);
        records_.assign(creator.RecordCount(), {});
        std::memcpy(records_.data(), creator.Records(), creator.RecordCount() * waldr::kFilterRecordSize);
        return filter;
    }

    std::vector<waldr::FilterRecord> records_;  // of the last level compiled

    static store::TDM* dm_;
};

store::TDM* ShippedLevels::dm_ = nullptr;

// Received frames, in capture order: LAN ping; LAN SYN to 445, its ACK, data
// and FIN; LAN SYN to 22 and to 80; LAN datagram to 137; internet SYN to 139
// and to 80; internet ping; LAN ACK. 1 passes, 0 is blocked.
TEST_F(ShippedLevels, HighBlocksPingsAndIncomingConnections) {
    EXPECT_EQ(Judge(store::slHigh, "peer-in.pcap", waldr::kDirReceive),
              (std::vector<std::uint8_t>{0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(ShippedLevels, MiddleLetsTheLanReachSharingOnly) {
    EXPECT_EQ(Judge(store::slMiddle, "peer-in.pcap", waldr::kDirReceive),
              (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 1}));
}

TEST_F(ShippedLevels, LowTrustsTheLanAndGuardsSharingPorts) {
    EXPECT_EQ(Judge(store::slLow, "peer-in.pcap", waldr::kDirReceive),
              (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1}));
}

// Sent frames: echo reply, SYN-ACK, ACK, resets for 22 and 80, a port
// unreachable for 137, resets for 139 and 80, echo reply, FIN.
TEST_F(ShippedLevels, HighHidesClosedUdpPortsOnly) {
    EXPECT_EQ(Judge(store::slHigh, "peer-out.pcap", waldr::kDirSend),
              (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 0, 1, 1, 1, 1}));
}

// The levels' only flag condition is SYN alone, so the flag rule changes
// nothing but the verdict on connection requests with PSH or URG, which now
// get the bare SYN's: every flag combination, LAN and internet, a few ports.
TEST_F(ShippedLevels, ConnectionRequestsWithHintsGetTheBareSynsVerdict) {
    using filtertest::Frame;
    for (TSaftyLevel level : {store::slLow, store::slMiddle, store::slHigh}) {
        auto filter = Compile(level);
        for (const waldr::FilterRecord& r : records_)
            EXPECT_TRUE(r.TcpFlags == 0 || r.TcpFlags == waldr::kTcpSyn) << int(r.TcpFlags);
        for (const char* from : {"192.168.77.9", "203.0.113.9"})
            for (std::uint16_t port : {22, 80, 139, 445, 5000})
                for (int hints : {int(waldr::kTcpPsh), int(waldr::kTcpUrg), waldr::kTcpPsh | waldr::kTcpUrg}) {
                    auto judge = [&](std::uint8_t flags) {
                        const Bytes frame = Frame().From(from).To("192.168.77.1").Tcp(port, flags).Build();
                        return filter->Match(frame.data(), frame.size(), waldr::kDirReceive);
                    };
                    EXPECT_EQ(judge(std::uint8_t(waldr::kTcpSyn | hints)), judge(waldr::kTcpSyn))
                        << level << " " << from << ":" << port;
                }
    }
}

}  // namespace
