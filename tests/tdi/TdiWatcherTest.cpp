/*
 * These tests check that the TDI hooks get installed when the transport turns up after the
 * interception has been prepared. Two routes lead there: an NDIS registration under the
 * transport's name makes a later table lookup install them, and a call through the TdiOpenAddress
 * export handed out by the loader installs them too. The fixture prepares the interception with no
 * transport loaded, and each test then plays the transport's part in a chosen order. The
 * interception, the services and the transport model are shared by the whole process, so every
 * test has to leave them as it found them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "TdiClient.h"
#include "driver/TdiInterception.h"

namespace {

using namespace tditest;
using waldr::TdiInterception;

// Makes handles predictable: the first registration after SetUp yields 0x101 and the second 0x102,
// so a handle also shows how many calls have reached the base.
int registrations = 0;
void BaseRegister(std::uint32_t* status, std::uint32_t* handle, const vxd::ProtocolRegistration*) {
    ++registrations;
    *status = 0;
    *handle = 0x100 + registrations;
}

class TdiWatcherTest : public ::testing::Test {
protected:
    // The base procedure goes in before the interception prepares, so that a forwarded
    // registration ends in BaseRegister.
    void SetUp() override {
        registrations = 0;
        vxd::SetNdisRegisterProtocol(BaseRegister);
        TdiInterception::Instance().PrepareForLaterTcpip();
    }
    // The hooks come out while the transport's table is still loaded, and the base procedure goes
    // last, once nothing should forward to it.
    void TearDown() override {
        TdiInterception::Instance().RemoveTdiHooks();
        net.Unload();
        vxd::SetNdisRegisterProtocol(nullptr);
    }
    // The name travels with its byte count, so embedded zeros survive. Status starts at 1, so the
    // zero checked below must have been written by the base procedure.
    static std::uint32_t Register(std::uint8_t major, std::uint8_t minor, const std::string& name) {
        std::uint8_t characteristics[0x40] = {major, minor};
        vxd::ProtocolRegistration r{characteristics, sizeof characteristics,
                                    reinterpret_cast<const std::uint8_t*>(name.data()),
                                    static_cast<std::uint32_t>(name.size())};
        std::uint32_t status = 1, handle = 0;
        vxd::NdisRegisterProtocolService().Procedure()(&status, &handle, &r);
        EXPECT_EQ(status, 0u);
        return handle;
    }
    static TdiDispatchTable* Lookup(const char* name) { return vxd::VtdiGetInfo().Procedure()(name); }

    TransportModel& net = TransportModel::Mstcp();
};

// The explicit length is needed because construction from a plain literal would stop at the first
// zero and keep only "M". The result is five characters of two bytes each, low byte first.
const std::string kWide("M\0S\0T\0C\0P\0", 10);

struct RegistrationCase {
    std::uint8_t major, minor;
    std::string name;
    // Whether this registration should make the later lookup install the hooks.
    bool arms;
};
void PrintTo(const RegistrationCase& c, std::ostream* os) {
    *os << "NDIS " << int(c.major) << "." << int(c.minor) << ", name ";
    for (char ch : c.name) *os << (ch == 0 ? '.' : ch);  // zero bytes shown, as they decide the case
}
class RegistrationTest : public TdiWatcherTest, public ::testing::WithParamInterface<RegistrationCase> {};

// The lookup returns the table in either case, so only Installed() tells an armed lookup from an
// unwatched one.
TEST_P(RegistrationTest, TcpipRegisteringWithNdisArmsTheLookup) {
    const RegistrationCase& c = GetParam();
    EXPECT_EQ(Register(c.major, c.minor, c.name), 0x101u);  // the registration itself goes on
    net.Load();
    EXPECT_EQ(Lookup("MSTCP"), net.Table());
    EXPECT_EQ(TdiInterception::Instance().Installed(), c.arms);
    EXPECT_EQ(Lookup("NBT"), nullptr);
}

// The major version decides how the name is read: single bytes for 3, two-byte characters for 4
// and 5. Hence kWide fails under 3 and "MSTCP" fails under 4. Case and length count, but a
// trailing zero character is accepted: kWide plus two zero bytes is 12 bytes and still arms.
INSTANTIATE_TEST_SUITE_P(
    Names, RegistrationTest,
    ::testing::Values(RegistrationCase{3, 10, "MSTCP", true},
                      RegistrationCase{3, 10, std::string("MSTCP\0", 6), true},  // counted with its terminator
                      RegistrationCase{3, 10, "mstcp", false}, RegistrationCase{3, 10, "MSTCPX", false},
                      RegistrationCase{3, 10, "MSTC", false}, RegistrationCase{4, 0, kWide, true},
                      RegistrationCase{5, 0, kWide, true}, RegistrationCase{4, 0, kWide + std::string("\0\0", 2), true},
                      RegistrationCase{4, 0, kWide + std::string("X\0", 2), false},
                      RegistrationCase{4, 0, "MSTCP", false}, RegistrationCase{3, 10, kWide, false},
                      RegistrationCase{4, 0, std::string("N\0B\0T\0\0\0\0\0", 10), false}));

TEST_F(TdiWatcherTest, LookupInstallsOnceForAnyCaseOfTheName) {
    Register(4, 0, kWide);
    Register(4, 0, kWide);                // a second registration must not chain the watcher to itself
    // A lookup that finds nothing must leave the watch in place, since the one after Load() has to
    // install.
    EXPECT_EQ(Lookup("MSTCP"), nullptr);  // no transport yet
    EXPECT_FALSE(TdiInterception::Instance().Installed());
    net.Load();
    TdiDispatchTable* table = Lookup("MSTCP");
    ASSERT_EQ(table, net.Table());
    EXPECT_TRUE(TdiInterception::Instance().Installed());
    // The table keeps its address and its entries are replaced in place, so callers already
    // holding the pointer meet the hooks as well.
    EXPECT_NE(tdi::Entry(table->TdiOpenAddress), TransportModel::OriginalEntries().TdiOpenAddress);
    // Once installed the saved table answers every spelling.
    EXPECT_EQ(Lookup("mstcp"), table);
    EXPECT_EQ(registrations, 2);
}

// Nothing registers with NDIS here, so the lookup plays no part. The loader hands out a
// replacement for TdiOpenAddress alone, and the hooks wait for the first call through it.
TEST_F(TdiWatcherTest, TcpipOpenAddressExportInstallsTheHooks) {
    net.Load();  // registers the exports of tcpip.dll with the loader
    auto exported = reinterpret_cast<decltype(TdiDispatchTable::TdiOpenAddress)>(
        vxd::VxdLdrGetExport("tcpip.dll", "TdiOpenAddress"));
    ASSERT_NE(exported, nullptr);
    EXPECT_NE(exported, TransportModel::OriginalEntries().TdiOpenAddress);
    EXPECT_EQ(vxd::VxdLdrGetExport("tcpip.dll", "TdiCloseAddress"),
              reinterpret_cast<vxd::ExportAddress>(TransportModel::OriginalEntries().TdiCloseAddress));
    EXPECT_FALSE(TdiInterception::Instance().Installed());

    TaIpAddress address = MakeIpAddress(0, 0);
    TdiRequest request{};
    EXPECT_EQ(exported(&request, &address, kProtocolUdp, nullptr), TDI_SUCCESS);
    // The model knows the handle, so the call that installed the hooks was also carried through to
    // the transport.
    EXPECT_TRUE(net.Address(request.Handle).has_value());
    EXPECT_TRUE(TdiInterception::Instance().Installed());
}

TEST_F(TdiWatcherTest, OtherModulesKeepTheirExports) {
    static const char* const names[] = {"TdiOpenAddress"};
    auto original = reinterpret_cast<vxd::ExportAddress>(TransportModel::OriginalEntries().TdiOpenAddress);
    // The module name must match exactly: other case, a missing last letter and a different module
    // all leave the address untouched.
    for (const char* module : {"TCPIP.DLL", "tcpip.dl", "afvxd.dll"}) {
        vxd::ExportAddress addresses[] = {original};
        vxd::VxdLdrRegisterExports().Procedure()(module, 1, names, addresses, nullptr);
        EXPECT_EQ(vxd::VxdLdrGetExport(module, "TdiOpenAddress"), original) << module;
        // The loader outlives the test, so each module is taken out again.
        vxd::VxdLdrForgetModule(module);
    }
}

TEST_F(TdiWatcherTest, CallsThatEnteredAWatcherBeforeRemovalStillForward) {
    Register(4, 0, kWide);  // the lookup is watched too
    // The procedures as callers read them just before the hooks go.
    auto lookup = vxd::VtdiGetInfo().Procedure();
    auto registerProtocol = vxd::NdisRegisterProtocolService().Procedure();
    auto registerExports = vxd::VxdLdrRegisterExports().Procedure();
    TdiInterception::Instance().RemoveTdiHooks();

    net.Load();
    EXPECT_EQ(lookup("MSTCP"), net.Table());
    EXPECT_FALSE(TdiInterception::Instance().Installed());  // a late call does not put the hooks back
    // Register() would read the current procedure afresh, so the request is built by hand to go
    // through the pointer saved earlier.
    std::uint8_t characteristics[2] = {4, 0};
    vxd::ProtocolRegistration r{characteristics, 2, reinterpret_cast<const std::uint8_t*>("NBT"), 3};
    std::uint32_t status = 1, handle = 0;
    registerProtocol(&status, &handle, &r);
    // Second handle, as the Register() call at the top took 0x101.
    EXPECT_EQ(handle, 0x102u);
    static const char* const names[] = {"TdiOpenAddress"};
    // BaseRegister only lends a recognisable address here and is not called through the export.
    vxd::ExportAddress addresses[] = {reinterpret_cast<vxd::ExportAddress>(BaseRegister)};
    EXPECT_EQ(registerExports("afvxd.dll", 1, names, addresses, nullptr), 1u);
    EXPECT_EQ(vxd::VxdLdrGetExport("afvxd.dll", "TdiOpenAddress"), addresses[0]);
    vxd::VxdLdrForgetModule("afvxd.dll");
}

// Another driver that hooked the loader after us, and chains to our watcher.
std::atomic<vxd::RegisterExportsFn> belowOtherDriver{nullptr};
std::uint32_t OtherDriversExportHook(const char* module, std::uint32_t count, const char* const* names,
                                     vxd::ExportAddress* addresses, const std::uint16_t* ordinals) {
    return belowOtherDriver.load()(module, count, names, addresses, ordinals);
}

TEST_F(TdiWatcherTest, WatcherUnderAnotherDriversHookStaysAndKeepsWatching) {
    auto& exports = vxd::VxdLdrRegisterExports();
    ASSERT_TRUE(exports.Hook(OtherDriversExportHook, &belowOtherDriver));
    // Runs when the test body ends, before TearDown, so that our watcher is outermost again when
    // the fixture removes it.
    struct Unhook {
        ~Unhook() { vxd::VxdLdrRegisterExports().Unhook(OtherDriversExportHook, belowOtherDriver.load()); }
    } unhook;
    TdiInterception::Instance().RemoveTdiHooks();        // ours is not the outermost: it cannot go
    TdiInterception::Instance().PrepareForLaterTcpip();  // nor may it go in a second time, under the other
    net.Load();
    // A replaced export shows that the watcher still sees registrations made through the other
    // driver's hook.
    EXPECT_NE(vxd::VxdLdrGetExport("tcpip.dll", "TdiOpenAddress"),
              reinterpret_cast<vxd::ExportAddress>(TransportModel::OriginalEntries().TdiOpenAddress));
}

}  // namespace
