// Cut, malformed and random frames against a table of every rule form: the
// matcher must stay inside each frame (the sanitizer build checks that) and
// let a frame pass when it cannot read the fields it needs.
#include "driver/PacketFilter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "FrameBuilder.h"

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
    std::unique_ptr<PacketFilter> filter = std::make_unique<PacketFilter>();
    AllPorts ports;

    Harness() {
        filter->Reset();
        const Bytes table = TableBytes(EveryRuleForm());
        filter->Load(table.data(), table.size());
        filter->SetAuthorisedPorts(&ports);
        filter->SetEnabled(true);
    }
    std::uint8_t Match(const std::uint8_t* bytes, std::size_t size, std::uint8_t direction) {
        auto exact = std::make_unique<std::uint8_t[]>(size ? size : 1);
        if (size) std::memcpy(exact.get(), bytes, size);
        const std::uint8_t action = filter->Match(size ? exact.get() : nullptr, size, direction);
        std::uint8_t log[kLogReadBufferSize];
        filter->ReadLog(log, sizeof log);
        return action;
    }
};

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
                for (std::uint8_t direction : {kDirReceive, kDirSend}) {
                    const std::uint8_t action = h.Match(bytes.data(), size, direction);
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
        Bytes bytes(rng() % 96);
        for (auto& b : bytes) b = std::uint8_t(rng());
        if (bytes.size() >= 14 && rng() % 4) {
            bytes[12] = 0x08;
            bytes[13] = 0x00;
        }
        if (bytes.size() > 23 && rng() % 2) bytes[23] = std::uint8_t(EveryRuleForm()[rng() % 9].IpProtocol);
        h.Match(bytes.data(), bytes.size(), std::uint8_t(rng() % 3));
    }
}

}  // namespace
