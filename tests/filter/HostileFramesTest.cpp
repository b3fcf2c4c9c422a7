// Cut, malformed and random frames against a table of every rule form: the
// matcher must stay inside each frame (the sanitizer build checks that), let a
// frame pass when it cannot read the fields it needs, and otherwise judge and
// log exactly as the plain reading of the rules does.
#include "driver/PacketFilter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "FrameBuilder.h"
#include "ReferenceMatcher.h"

using namespace waldr;
using namespace filtertest;

namespace {

class AllPorts : public AuthorisedPortSource {
public:
    bool IsAuthorisedPort(std::uint8_t, std::uint16_t) const override { return true; }
};

std::vector<FilterRecord> EveryRuleForm() {
    return {
        Rule().Remote("10.0.0.0", "255.0.0.0").Dir(kDirBoth).Action(kActionContinue).Alert(1),
        Rule().Protocol(kIcmp).IcmpTypeCode(8, 0).Dir(kDirBoth).Action(kActionContinue).Alert(1),
        Rule().Protocol(kIcmp).IcmpTypeCode(255, 255).Dir(kDirBoth).Alert(1),
        Rule().Protocol(kTcp).LocalPorts(0xFFFF, 0xFFFF).Dir(kDirBoth).Action(kActionContinue).Alert(1),
        Rule().Protocol(kTcp).RemotePorts(1, 1024).Flags(kTcpSyn).Dir(kDirBoth).Action(kActionContinue).Alert(1),
        Rule().Protocol(kTcp).Dir(kDirBoth).Alert(1),
        Rule().Protocol(kUdp).LocalPorts(53, 0).Dir(kDirBoth).Action(kActionContinue).Alert(1),
        Rule().Protocol(kUdp).Dir(kDirBoth).Alert(1),
        Rule().Protocol(47).Dir(kDirBoth).Alert(1),
    };
}

struct Harness {
    const std::vector<FilterRecord> table = EveryRuleForm();
    std::unique_ptr<PacketFilter> filter = std::make_unique<PacketFilter>();
    AllPorts ports;
    ReferenceReader reader;
    std::size_t judged = 0, blocked = 0, logged = 0;

    Harness() {
        filter->Reset();
        const Bytes bytes = TableBytes(table);
        filter->Load(bytes.data(), bytes.size());
        filter->SetAuthorisedPorts(&ports);
        filter->SetEnabled(true);
    }
    // Matches a copy of exactly the frame's bytes (so a read past its end is
    // one the sanitizer sees) and compares verdict and log records with the
    // reference; a frame the matcher never judges must pass unlogged.
    testing::AssertionResult Judge(const Bytes& frame, std::uint8_t direction, std::uint8_t* action = nullptr) {
        auto exact = std::make_unique<std::uint8_t[]>(frame.empty() ? 1 : frame.size());
        if (!frame.empty()) std::memcpy(exact.get(), frame.data(), frame.size());
        const std::uint8_t got = filter->Match(frame.empty() ? nullptr : exact.get(), frame.size(), direction);
        if (action) *action = got;
        std::uint8_t log[kLogReadBufferSize];
        const std::size_t gotLogs = filter->ReadLog(log, sizeof log) / kFilterRecordSize;

        std::vector<FilterRecord> wantLogs;
        std::uint8_t want = kActionPass;
        if (reader.Read(frame, direction)) {
            ++judged;
            want = ReferenceMatch(table, reader.Packet(), reader.Held(), ports, wantLogs);
        }
        blocked += got == kActionBlock;
        logged += gotLogs;
        if (got != want) return testing::AssertionFailure() << "action " << int(got) << ", expected " << int(want);
        if (gotLogs != wantLogs.size())
            return testing::AssertionFailure() << gotLogs << " log records, expected " << wantLogs.size();
        for (std::size_t n = 0; n < gotLogs; ++n)
            if (std::memcmp(log + n * kFilterRecordSize, &wantLogs[n], kFilterRecordSize) != 0)
                return testing::AssertionFailure() << "log record " << n << " differs";
        return testing::AssertionSuccess();
    }
};

std::string Hex(const Bytes& bytes) {
    std::string text;
    char byte[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, "%02x ", b);
        text += byte;
    }
    return text;
}

TEST(HostileFrames, EveryCutOfEveryHeaderLength) {
    Harness h;
    const Frame frames[] = {Frame().Tcp(22, kTcpSyn).From("10.1.1.1"), Frame().Udp(53),
                            Frame().Icmp(8, 0).From("10.2.2.2"), [] {
                                Frame f;
                                f.protocol = 47;
                                return f;
                            }()};
    for (const Frame& frame : frames) {
        for (std::uint8_t words = 0; words < 16; ++words) {
            Bytes bytes = frame.Build();
            bytes[14] = std::uint8_t(0x40 | words);
            for (std::size_t size = 0; size <= bytes.size(); ++size) {
                const Bytes cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(size));
                for (std::uint8_t direction : {kDirReceive, kDirSend}) {
                    std::uint8_t action;
                    ASSERT_TRUE(h.Judge(cut, direction, &action)) << Hex(cut) << "direction " << int(direction);
                    if (size < 34) {
                        EXPECT_EQ(action, kActionPass) << "size " << size;
                    }
                }
            }
        }
    }
}

TEST(HostileFrames, RandomBytesAfterAnIPv4EtherType) {
    Harness h;
    std::mt19937 rng(7);
    for (int n = 0; n < 20000; ++n) {
        const std::uint8_t direction = std::uint8_t(rng() % 3);
        Bytes bytes(rng() % 96);
        for (auto& b : bytes) b = std::uint8_t(rng());
        // Random bytes alone would rarely get past the ether type, the header
        // length and the address-only rule; often enough they do here.
        if (bytes.size() >= 14 && rng() % 4) {
            bytes[12] = 0x08;
            bytes[13] = 0x00;
        }
        if (bytes.size() > 14 && rng() % 2) bytes[14] = 0x45;
        if (bytes.size() > 23 && rng() % 2) bytes[23] = h.table[rng() % h.table.size()].IpProtocol;
        const std::size_t remote = direction == kDirSend ? 30 : 26;
        if (bytes.size() > remote && rng() % 2) bytes[remote] = 10;
        ASSERT_TRUE(h.Judge(bytes, direction)) << "frame " << n << ": " << Hex(bytes) << "direction " << int(direction);
    }
    // The comparison means something only if random frames reach real verdicts.
    EXPECT_GT(h.judged, 1000u);
    EXPECT_GT(h.blocked, 100u);
    EXPECT_GT(h.logged, 100u);
}

}  // namespace
