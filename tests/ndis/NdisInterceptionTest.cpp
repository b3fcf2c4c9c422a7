/*
 * Drives the interception driver against a model of NDIS and checks which handler slots it patches
 * and what becomes of frames. A World joins the model, the driver and a judge that logs what it is
 * shown and answers 0 to block or 1 to pass. A frame enters through an adapter or a protocol's
 * send, runs through the patched slot to the judge, and the test then reads it back as received or
 * transmitted. Set-up has to succeed before hooking, and bindings made after hooking start with
 * the protocol's own hook only.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/NdisInterception.h"
#include "platform/ndis/ModelProtocol.h"
#include "platform/ndis/Ndis.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ndis::Address;
using ndis::MakeVersion;

constexpr std::uint16_t kIPv4 = 0x0800;
constexpr std::uint16_t kIpx = 0x8137;

// A frame of `size` bytes; the judge below blocks IPv4 frames whose IP
// identification is 0xDEAD.
Bytes Frame(std::size_t size, bool blocked = false, std::uint16_t etherType = kIPv4, std::uint8_t fill = 0x5A) {
    Bytes f(size, fill);
    for (int i = 0; i < 12; ++i) f[i] = static_cast<std::uint8_t>(i + 1);
    f[12] = etherType >> 8;
    f[13] = etherType & 0xFF;
    // 14 bytes of Ethernet header and 20 of IPv4. A shorter frame gets no IP header and its
    // blocked argument has no effect.
    if (size >= 34) {
        f[14] = 0x45;
        // Offset 18 is 14 + 4, the IP identification. It is written for other EtherTypes too, so
        // an IPX frame can carry the blocking mark.
        f[18] = blocked ? 0xDE : 0x00;
        f[19] = blocked ? 0xAD : 0x01;
        f[23] = 17;
    }
    return f;
}

// What the judge was shown: a copy of the bytes and the direction, 0 for received and 1 for sent.
struct Judged {
    Bytes frame;
    std::uint8_t direction;
};

// One NDIS with the driver on it; protocols and adapters are added by tests.
struct World {
    explicit World(std::uint32_t version) : ndis(version) {
        driver = std::make_unique<waldr::NdisInterception>(
            ndis, [this](const std::uint8_t* f, std::size_t n, std::uint8_t d) -> std::uint8_t {
                judged.push_back({Bytes(f, f + n), d});
                // The length is tested first because bytes 18 and 19 exist only from 20 bytes up.
                return n >= 20 && f[18] == 0xDE && f[19] == 0xAD ? 0 : 1;
            });
    }
    // Protocols and driver both refer to ndis, and the driver's judge writes to judged, so
    // protocols go first, then the driver, and the members they use last.
    ~World() {
        protocols.clear();
        driver.reset();
    }
    // The reference stays valid when later protocols make the vector grow, since only the owning
    // pointers move.
    ndis::ModelProtocol& Protocol(ndis::ProtocolOptions options) {
        protocols.push_back(std::make_unique<ndis::ModelProtocol>(ndis, std::move(options)));
        return *protocols.back();
    }
    ndis::NdisHandle Adapter(ndis::AdapterOptions options = {}) { return ndis.AddAdapter(options); }
    void Hook() {
        // A failed assertion leaves Hook alone: the test is marked failed but its body goes on.
        ASSERT_EQ(driver->Setup(), 0);
        driver->HookAllBoundProtocols();
    }
    // Follows the driver's linked list of hook records in the model's memory to the zero link and
    // collects the slot each one patched. Being a set, it hides a slot recorded twice;
    // HookRecordCount is what shows that.
    std::set<Address> PatchedSlots() {
        std::set<Address> slots;
        for (Address r = driver->FirstHookRecord(); r; r = ndis.Memory().Read32(r + waldr::hook::kNext))
            slots.insert(ndis.Memory().Read32(r + waldr::hook::kSlot));
        return slots;
    }

    ndis::Ndis ndis;
    std::vector<Judged> judged;
    std::unique_ptr<waldr::NdisInterception> driver;
    std::vector<std::unique_ptr<ndis::ModelProtocol>> protocols;
};

// --- Record layouts by NDIS version ------------------------------------------

struct LayoutCase {
    const char* name;
    std::uint32_t version;
    std::uint8_t protocolMajor;
    std::uint32_t protocolCharacteristics;  // offset of the copy in the protocol block
    std::vector<std::uint32_t> openSlots;   // open-block slots the driver patches
    bool indicatePackets;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, EveryBindingSlotIsPatchedAndFramesAreJudgedBothWays) {
    const LayoutCase& c = GetParam();
    World w(c.version);
    auto& tcp = w.Protocol({.name = "MSTCP", .major = c.protocolMajor});
    auto& other = w.Protocol({.name = "NETBEUI", .major = c.protocolMajor});
    const auto adapter = w.Adapter({.name = "eth0", .indicatePackets = c.indicatePackets});
    w.Hook();

    // Characteristics hooks of both protocols and every named slot of both bindings.
    const std::set<Address> slots = w.PatchedSlots();
    for (auto* p : {&tcp, &other}) {
        const Address characteristics = p->Handle() + c.protocolCharacteristics;
        EXPECT_TRUE(slots.count(characteristics + 0x1E)) << c.name;
        // Only a protocol of major version 4 or later has this second characteristics slot hooked.
        EXPECT_EQ(slots.count(characteristics + 0x42), c.protocolMajor >= 4 ? 1u : 0u) << c.name;
        for (std::uint32_t off : c.openSlots)
            EXPECT_TRUE(slots.count(p->BindingFor(adapter) + off)) << c.name << " slot 0x" << std::hex << off;
    }
    // An exact total, so a slot patched beyond the expected ones fails too: ndis310 gives 2 * (2 +
    // 1) = 6, ndis50 gives 2 * (4 + 2) = 12.
    EXPECT_EQ(slots.size(), 2 * (c.openSlots.size() + (c.protocolMajor >= 4 ? 2 : 1)));

    // Received: a passed frame reaches the protocol unchanged, a blocked one does not.
    EXPECT_TRUE(tcp.IndicateReceive(adapter, Frame(60).data(), 60)) << c.name;
    EXPECT_FALSE(tcp.IndicateReceive(adapter, Frame(60, true).data(), 60)) << c.name;
    EXPECT_EQ(tcp.TakeReceived(), std::vector<Bytes>{Frame(60)});
    // Sent: the blocked frame never reaches the adapter and is refused.
    EXPECT_EQ(tcp.Send(adapter, Frame(80).data(), 80), ndis::kStatusSuccess);
    EXPECT_EQ(tcp.Send(adapter, Frame(80, true).data(), 80), ndis::kStatusNotAccepted);
    EXPECT_EQ(w.ndis.TakeTransmitted(adapter), std::vector<Bytes>{Frame(80)});

    // Only the TCP/IP binding's receives and every send were judged.
    ASSERT_EQ(w.judged.size(), 4u);
    // Entries follow the calls above: 0 the passed receive, 1 the blocked one, 2 the passed send,
    // 3 the blocked one.
    EXPECT_EQ(w.judged[0].direction, 0);
    EXPECT_EQ(w.judged[0].frame, Frame(60));
    EXPECT_EQ(w.judged[2].direction, 1);
    EXPECT_EQ(w.judged[2].frame, Frame(80));
    // Each protocol learns its own binding's verdict on the same indication.
    EXPECT_TRUE(other.IndicateReceive(adapter, Frame(60, true).data(), 60)) << c.name;
}

// The slots depend on the protocol's major version as well as on NDIS: under 4.0 a version 3
// protocol goes without 0x56, and under 5.0 without 0x58 and 0x5C. The copy of the characteristics
// lies at 0x36 in 3.10 and 5.0 but at 0x14 in 4.0 and 4.1.
INSTANTIATE_TEST_SUITE_P(
    Ndis, Layouts,
    testing::Values(LayoutCase{"ndis310", MakeVersion(3, 10), 3, 0x36, {0x3C, 0x4C}, false},
                    LayoutCase{"ndis40", MakeVersion(4, 0), 4, 0x14, {0x2E, 0x46, 0x56, 0x5A}, false},
                    LayoutCase{"ndis41_packets", MakeVersion(4, 1), 4, 0x14, {0x2E, 0x46, 0x56, 0x5A}, true},
                    LayoutCase{"ndis40_protocol3", MakeVersion(4, 0), 3, 0x14, {0x2E, 0x46, 0x5A}, false},
                    LayoutCase{"ndis50", MakeVersion(5, 0), 4, 0x36, {0x3C, 0x4C, 0x58, 0x5C}, false},
                    LayoutCase{"ndis50_packets", MakeVersion(5, 0), 5, 0x36, {0x3C, 0x4C, 0x58, 0x5C}, true},
                    LayoutCase{"ndis50_protocol3", MakeVersion(5, 0), 3, 0x36, {0x3C, 0x4C}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Protocol classes --------------------------------------------------------

TEST(ProtocolClass, TcpIpNamesIgnoreCaseAndOthersAreHandedStraightThrough) {
    struct Case {
        const char* name;
        bool tcpIp;
    };
    for (const Case c : {Case{"mstcp", true}, Case{"RasArp", true}, Case{"TCPIP_WANARP", true}, Case{"MSTCPX", false},
                         Case{"NWLINK", false}}) {
        World w(MakeVersion(3, 10));
        auto& p = w.Protocol({.name = c.name});
        const auto adapter = w.Adapter();
        w.Hook();
        // The frame is marked for blocking, so a TCP/IP protocol accepts 0 frames after one
        // verdict, while another accepts 1 and the judge is never asked.
        w.ndis.IndicateReceive(adapter, Frame(60, true).data(), 60);
        EXPECT_EQ(p.Accepted(), c.tcpIp ? 0u : 1u) << c.name;
        EXPECT_EQ(w.judged.size(), c.tcpIp ? 1u : 0u) << c.name;
    }
}

TEST(ProtocolClass, IpxSendsAreCopiedAndPassedReceivesGoStraightUp) {
    World w(MakeVersion(3, 10));
    auto& ipx = w.Protocol({.name = "NWLINK"});
    const auto adapter = w.Adapter();
    w.Hook();
    // Carries the blocking mark, so the judge would refuse it if it were asked; its arrival on
    // both paths shows that it was not.
    const Bytes ipxFrame = Frame(64, true, kIpx);
    EXPECT_EQ(ipx.Send(adapter, ipxFrame.data(), ipxFrame.size()), ndis::kStatusSuccess);
    EXPECT_EQ(w.ndis.TakeTransmitted(adapter), std::vector<Bytes>{ipxFrame});
    EXPECT_TRUE(w.judged.empty());  // copied, but not IPv4: never matched
    w.ndis.IndicateReceive(adapter, ipxFrame.data(), ipxFrame.size());
    EXPECT_EQ(ipx.TakeReceived(), std::vector<Bytes>{ipxFrame});
    EXPECT_TRUE(w.judged.empty());
}

TEST(ProtocolClass, WanBindingPassesFramesUntouchedBothWays) {
    for (const auto& [version, major] :
         {std::pair{MakeVersion(3, 10), 3}, {MakeVersion(4, 0), 4}, {MakeVersion(5, 0), 4}}) {
        World w(version);
        auto& wan = w.Protocol({.name = "\\Device\\NdisWan", .major = std::uint8_t(major), .wan = true});
        const auto link = w.Adapter({.name = "ppp0", .wan = true});
        w.Hook();
        EXPECT_FALSE(w.PatchedSlots().empty());
        const Bytes blocked = Frame(90, true);
        w.ndis.IndicateReceive(link, blocked.data(), blocked.size());
        EXPECT_EQ(wan.TakeReceived(), std::vector<Bytes>{blocked});
        EXPECT_EQ(wan.Send(link, blocked.data(), blocked.size()), ndis::kStatusSuccess);
        EXPECT_EQ(w.ndis.TakeTransmitted(link), std::vector<Bytes>{blocked});
        EXPECT_TRUE(w.judged.empty());
    }
}

// --- Send-packets ------------------------------------------------------------

TEST(SendPackets, BlockedPacketsAreLeftOutInOrder) {
    struct Case {
        std::vector<bool> blocked;
        std::vector<std::size_t> sent;  // indexes reaching the adapter
    };
    for (const Case& c :
         {Case{{false, true, false}, {0, 2}}, Case{{true, true, true}, {}}, Case{{false, false, false}, {0, 1, 2}}}) {
        World w(MakeVersion(5, 0));
        auto& tcp = w.Protocol({.name = "MSTCP", .major = 4});
        const auto adapter = w.Adapter();
        w.Hook();
        std::vector<Bytes> frames, expected;
        // Sizes 60, 61 and 62 make the frames distinct, so a swapped or wrongly dropped one shows
        // in the comparison.
        for (std::size_t i = 0; i < c.blocked.size(); ++i) frames.push_back(Frame(60 + i, c.blocked[i]));
        for (std::size_t i : c.sent) expected.push_back(frames[i]);
        tcp.SendPackets(adapter, frames);
        EXPECT_EQ(w.ndis.TakeTransmitted(adapter), expected);
        EXPECT_EQ(w.judged.size(), 3u);
    }
}

// --- Lookahead and transfer --------------------------------------------------

TEST(Receive, ShortLookaheadIsTransferredWholeThroughABinding) {
    World w(MakeVersion(3, 10));
    auto& tcp = w.Protocol({.name = "MSTCP"});
    // The adapter shows 14 + 40 = 54 of the 1514 bytes at first. The judge must still see the
    // whole frame, so the driver has to fetch the other 1460 through the binding.
    const auto adapter = w.Adapter({.name = "eth0", .lookahead = 40});
    w.Hook();
    const Bytes frame = Frame(1514);
    testing::internal::CaptureStderr();
    w.ndis.IndicateReceive(adapter, frame.data(), frame.size());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(w.judged.size(), 1u);
    EXPECT_EQ(w.judged[0].frame, frame);
    EXPECT_EQ(tcp.TakeReceived(), std::vector<Bytes>{frame});
}

TEST(Receive, CharacteristicsHookJudgesHeaderAndLookaheadThenRescanPatchesTheBinding) {
    World w(MakeVersion(3, 10));
    auto& tcp = w.Protocol({.name = "MSTCP"});
    // No adapter exists yet, so this hooks the protocol's characteristics but no binding.
    w.Hook();
    const std::size_t before = w.driver->HookRecordCount();
    // Bound after the hooks: the binding inherits the characteristics hook.
    const auto adapter = w.Adapter({.name = "eth1", .lookahead = 40});
    const Bytes frame = Frame(1514, true);

    w.ndis.IndicateReceive(adapter, frame.data(), frame.size());
    ASSERT_EQ(w.judged.size(), 1u);
    // This hook has only the 14 header bytes and 40 of lookahead to judge by. The mark at 18 and
    // 19 lies within them, so the frame is still blocked.
    EXPECT_EQ(w.judged[0].frame, Bytes(frame.begin(), frame.begin() + 54));
    EXPECT_EQ(tcp.Accepted(), 0u);
    // Handling that first frame patched the new binding's 0x3C and 0x4C slots, one record each.
    EXPECT_EQ(w.driver->HookRecordCount(), before + 2);
    const std::set<Address> slots = w.PatchedSlots();
    EXPECT_TRUE(slots.count(tcp.BindingFor(adapter) + 0x3C));
    EXPECT_TRUE(slots.count(tcp.BindingFor(adapter) + 0x4C));

    // The binding's own record goes straight to the protocol, whole frames.
    const Bytes passed = Frame(1514);
    w.ndis.IndicateReceive(adapter, passed.data(), passed.size());
    // One verdict more, not two: the frame passes through the binding's hook alone.
    ASSERT_EQ(w.judged.size(), 2u);
    EXPECT_EQ(w.judged[1].frame, passed);
    EXPECT_EQ(tcp.TakeReceived(), std::vector<Bytes>{passed});
    EXPECT_EQ(w.driver->HookRecordCount(), before + 2);
}

TEST(Receive, OversizedFrameIsTracedAndJudgedByItsHeaders) {
    World w(MakeVersion(3, 10));
    auto& tcp = w.Protocol({.name = "MSTCP"});
    const auto adapter = w.Adapter({.name = "eth0", .lookahead = 128});
    w.Hook();
    const Bytes big = Frame(ndis::kMaxFrameSize, true);
    testing::internal::CaptureStderr();
    w.ndis.IndicateReceive(adapter, big.data(), big.size());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Packet size too large.\n"), std::string::npos);
    ASSERT_EQ(w.judged.size(), 1u);
    // 14 + 128 = 142 bytes, which still include the mark, so the frame can be blocked without its
    // body.
    EXPECT_EQ(w.judged[0].frame.size(), 14u + 128u);
    EXPECT_EQ(tcp.Accepted(), 0u);
}

TEST(Hooking, SecondHookAllAddsNoRecords) {
    World w(MakeVersion(4, 0));
    w.Protocol({.name = "MSTCP", .major = 4});
    w.Protocol({.name = "NWLINK", .major = 3});
    w.Adapter();
    w.Adapter();
    w.Hook();
    const std::size_t first = w.driver->HookRecordCount();
    EXPECT_GT(first, 0u);
    // A second pass must recognise the slots it already patched instead of adding a record for
    // each again.
    w.driver->HookAllBoundProtocols();
    EXPECT_EQ(w.driver->HookRecordCount(), first);
    // The probe protocol is gone again and bound nothing.
    EXPECT_EQ(w.ndis.FirstProtocol(), w.protocols.back()->Handle());
}

TEST(Hooking, ThunkCarriesPreviousHandlerRecordAndHandler) {
    World w(MakeVersion(3, 10));
    auto& tcp = w.Protocol({.name = "MSTCP"});
    const auto adapter = w.Adapter();
    const Address sendSlot = tcp.BindingFor(adapter) + 0x3C;
    const Address original = w.ndis.Memory().Read32(sendSlot);
    w.Hook();
    const Address record = w.ndis.Memory().Read32(sendSlot);
    // The slot now points at the record itself, which begins with x86 code: pop eax, push the
    // previous handler, push the record, push eax, far jump, 1 + 5 + 5 + 1 + 7 = 19 bytes. The
    // return address is lifted off and put back, so the two pushed values reach the driver's
    // handler as extra leading arguments, the record first.
    const std::uint8_t* t = w.ndis.Memory().Bytes(record, 19);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0], 0x58);
    EXPECT_EQ(t[1], 0x68);
    EXPECT_EQ(w.ndis.Memory().Read32(record + 2), original);
    EXPECT_EQ(t[6], 0x68);
    EXPECT_EQ(w.ndis.Memory().Read32(record + 7), record);
    EXPECT_EQ(t[11], 0x50);
    EXPECT_EQ(t[12], 0xEA);
    EXPECT_EQ(w.ndis.Memory().Read16(record + 17), 0x0028);
    EXPECT_EQ(w.ndis.Memory().Read32(record + waldr::hook::kBinding), tcp.BindingFor(adapter));
    EXPECT_EQ(w.ndis.Memory().Read32(record + waldr::hook::kProtocol), tcp.Handle());
    EXPECT_EQ(w.ndis.Memory().Read8(record + waldr::hook::kTcpIp), 1);
}

TEST(Model, RegistrationServiceHookSeesEachProtocolAndCallsOn) {
    ndis::Ndis model(MakeVersion(3, 10));
    std::vector<std::uint8_t> majors;
    // Captured by reference and filled in by the call below, so it must be set before a protocol
    // registers.
    ndis::RegisterProtocolService previous;
    previous = model.HookRegisterProtocol(
        [&](ndis::NdisStatus* status, ndis::NdisHandle* protocol, const std::uint8_t* c, std::uint32_t length) {
            majors.push_back(c[ndis::chars::kMajorVersion]);
            previous(status, protocol, c, length);
        });
    ndis::ModelProtocol tcp(model, {.name = "MSTCP"});
    EXPECT_EQ(majors, std::vector<std::uint8_t>{3});
    EXPECT_EQ(tcp.RegistrationStatus(), ndis::kStatusSuccess);
    EXPECT_EQ(model.FirstProtocol(), tcp.Handle());
}

// --- Set-up ------------------------------------------------------------------

TEST(Setup, EachFailingAllocationIsTracedAndFails) {
    struct Case {
        ndis::Service service;
        const char* trace;
    };
    for (const Case& c : {Case{ndis::Service::AllocatePacketPool, "ndisinit: Error when allocating packet pool.\n"},
                          Case{ndis::Service::AllocatePacket, "ndisinit: Error when allocating packet.\n"},
                          Case{ndis::Service::AllocateMemory, "ndisinit: Error when allocating memory.\n"},
                          Case{ndis::Service::AllocateBufferPool, "ndisinit: Error when allocating buffer pool.\n"},
                          Case{ndis::Service::AllocateBuffer, "ndisinit: Error when allocating buffer.\n"}}) {
        World w(MakeVersion(3, 10));
        w.ndis.SetFailing(c.service, true);
        testing::internal::CaptureStderr();
        EXPECT_EQ(w.driver->Setup(), -1);
        const std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_EQ(trace.rfind("In NdisInterception.cpp:", 0), 0u) << trace;
        EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
        // Nothing is hooked after a failed set-up; the next run completes it.
        w.Protocol({.name = "MSTCP"});
        w.Adapter();
        w.driver->HookAllBoundProtocols();
        EXPECT_EQ(w.driver->HookRecordCount(), 0u);
        w.ndis.SetFailing(c.service, false);
        EXPECT_EQ(w.driver->Setup(), 0);
    }
}

TEST(Setup, WithoutAReadableSupportedVersionNothingIsHooked) {
    for (bool remove : {true, false}) {
        World w(MakeVersion(6, 0));
        // Two ways to fail: the version value is absent, or it reads 6.0, which the driver does
        // not support. Unlike a failed allocation, neither prints a trace.
        if (remove) w.ndis.RemoveConfiguration("NdisVersion");
        w.Protocol({.name = "MSTCP"});
        w.Adapter();
        testing::internal::CaptureStderr();
        EXPECT_EQ(w.driver->Setup(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        w.driver->HookAllBoundProtocols();
        EXPECT_EQ(w.driver->HookRecordCount(), 0u);
    }
}

TEST(Setup, FailedProbeRegistrationHooksNothing) {
    World w(MakeVersion(3, 10));
    w.Protocol({.name = "MSTCP"});
    w.Adapter();
    ASSERT_EQ(w.driver->Setup(), 0);
    // Set-up has succeeded by now; the failure hits the probe protocol that HookAllBoundProtocols
    // registers for its pass, and without it no slot is patched.
    w.ndis.SetFailing(ndis::Service::RegisterProtocol, true);
    w.driver->HookAllBoundProtocols();
    EXPECT_EQ(w.driver->HookRecordCount(), 0u);
}

// --- Concurrency -------------------------------------------------------------

TEST(Concurrency, MatchesNeverOverlap) {
    ndis::Ndis model(MakeVersion(5, 0));
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> matches{0};
    // Two threads call this judge. World's judge appends to a plain vector, so this one keeps to
    // atomics and can detect an overlap without a data race of its own.
    waldr::NdisInterception driver(model, [&](const std::uint8_t* f, std::size_t, std::uint8_t) -> std::uint8_t {
        // fetch_add returns the count before the increment, so anything but 0 means another call
        // is still inside. The yield below widens the window for that.
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
        ++matches;
        return f[18] == 0xDE && f[19] == 0xAD ? 0 : 1;
    });
    auto tcp = std::make_unique<ndis::ModelProtocol>(
        model, ndis::ProtocolOptions{.name = "MSTCP", .major = 4, .keepFrames = false});
    const auto a = model.AddAdapter({.name = "a", .keepFrames = false});
    const auto b = model.AddAdapter({.name = "b", .indicatePackets = true, .keepFrames = false});
    ASSERT_EQ(driver.Setup(), 0);
    driver.HookAllBoundProtocols();
    // The threads pass and block frames out of step, so a verdict that
    // reached the wrong thread would show.
    const Bytes frames[2] = {Frame(300), Frame(300, true)};
    std::atomic<int> wrongVerdicts{0};
    auto pump = [&](ndis::NdisHandle adapter, int phase) {
        for (int i = 0; i < 2000; ++i) {
            // Phase 0 blocks i = 0, 3, 6 and phase 1 blocks i = 2, 5, 8, so at equal i the threads
            // never block together.
            const bool blocked = (i + phase) % 3 == 0;
            const Bytes& f = frames[blocked];
            // True means accepted, so a result equal to blocked is the wrong one: a blocked frame
            // taken, or a passed one lost.
            if (tcp->IndicateReceive(adapter, f.data(), f.size()) == blocked) ++wrongVerdicts;
            if ((tcp->Send(adapter, f.data(), f.size()) == ndis::kStatusSuccess) == blocked) ++wrongVerdicts;
        }
    };
    std::thread t1(pump, a, 0), t2(pump, b, 1);
    t1.join();
    t2.join();
    EXPECT_FALSE(overlapped);
    // 2 threads * 2000 rounds * one receive and one send = 8000 verdicts, so no frame skipped the
    // judge or met it twice.
    EXPECT_EQ(matches, 8000);
    EXPECT_EQ(wrongVerdicts, 0);
    tcp.reset();
}

}  // namespace
