#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <climits>
#include <map>
#include <string>

#include "store/Utilities.h"

using namespace store;

namespace {

// The packet log and the IP rules list show these names; a damaged rule file
// may hold any number, which must still show as something.
TEST(Utilities, ProtocolNameShowsTheFilteredProtocolsAndNothingMisleading) {
    EXPECT_EQ(ProtocolName(IPPROTO_ICMP), "ICMP");
    EXPECT_EQ(ProtocolName(IPPROTO_TCP), "TCP");
    EXPECT_EQ(ProtocolName(IPPROTO_UDP), "UDP");
    for (int outside : {-1, 256, INT_MIN, INT_MAX}) EXPECT_EQ(ProtocolName(outside), "UNKNOW") << outside;

    // No two protocols share a name, so a log line always tells them apart.
    std::map<std::string, int> owner;
    for (int number = 0; number <= 255; ++number) {
        const std::string name = ProtocolName(number);
        ASSERT_FALSE(name.empty()) << number;
        if (name == "UNKNOW") continue;
        const auto [at, fresh] = owner.emplace(name, number);
        EXPECT_TRUE(fresh) << name << " names both " << at->second << " and " << number;
    }
}

struct TypedAddress {
    const char* typed;
    const char* tidy;
};

// Texts as they come out of a masked address edit, or out of an older rule file.
const TypedAddress kTypedAddresses[] = {
    {"  10.  0.  0.  1", "10.0.0.1"},
    {"", "0.0.0.0"},
    {"   ", "0.0.0.0"},
    {"10 .   .   .1  ", "10.0.0.1"},
    {"1.2.3.", "1.2.3."},
    {"a.b.c.d", "0.0.0.0"},
    {"192.168.001.010", "192.168.1.10"},
    {"300.1.1.1", "300.1.1.1"},
    {"1..2", "1.0.2"},
    {"\t7\t.8", "7.8"},
    {"99999999999.1", "0.1"},
    {"-5.+6", "-5.6"},
};

TEST(Utilities, NormalizeIPText) {
    for (const auto& c : kTypedAddresses) EXPECT_EQ(NormalizeIPText(c.typed), c.tidy) << '"' << c.typed << '"';
}

// The editors tidy a text again each time they show it: that must not drift.
TEST(Utilities, NormalizedTextStaysAsItIs) {
    for (const auto& c : kTypedAddresses) EXPECT_EQ(NormalizeIPText(c.tidy), c.tidy) << '"' << c.typed << '"';
}

// What the filter compiler makes of a typed address: leading zeros are decimal
// (never octal) and a padded edit gives the address that was meant.
TEST(Utilities, TidiedTextIsTheAddressThatWasTyped) {
    const TypedAddress cases[] = {
        {"192.168.  1. 20", "192.168.1.20"},
        {"010.000.000.001", "10.0.0.1"},
        {"  0.  0.  0.  0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
    };
    for (const auto& c : cases) {
        in_addr expected{};
        ASSERT_EQ(inet_pton(AF_INET, c.tidy, &expected), 1);
        EXPECT_EQ(inet_addr(NormalizeIPText(c.typed).c_str()), expected.s_addr) << '"' << c.typed << '"';
    }
}

// Masks given to addresses without one: the edges of each address class.
TEST(Utilities, ClassfulMask) {
    const struct {
        const char* address;
        const char* mask;
    } cases[] = {
        {"0.0.0.0", "255.0.0.0"},
        {"10.1.2.3", "255.0.0.0"},
        {"127.255.255.255", "255.0.0.0"},
        {"128.0.0.0", "255.255.0.0"},
        {"172.16.0.1", "255.255.0.0"},
        {"191.255.255.255", "255.255.0.0"},
        {"192.0.0.0", "255.255.255.0"},
        {"223.255.255.255", "255.255.255.0"},
        {"224.0.0.1", "255.255.255.255"},  // multicast
        {"240.0.0.1", "255.255.255.255"},  // reserved
        {"255.255.255.255", "255.255.255.255"},
    };
    for (const auto& c : cases) {
        in_addr address{}, expected{};
        ASSERT_EQ(inet_pton(AF_INET, c.address, &address), 1);
        ASSERT_EQ(inet_pton(AF_INET, c.mask, &expected), 1);
        EXPECT_EQ(ClassfulMask(address.s_addr), expected.s_addr) << c.address;
        EXPECT_EQ(ClassfulMaskText(c.address), c.mask) << c.address;
    }
}

// The rule editor fills the mask from whatever is in the address edit.
TEST(Utilities, ClassfulMaskTextOfTypedAddresses) {
    const struct {
        const char* typed;
        const char* mask;
    } cases[] = {
        {" 10.  1.  2.  3", "255.0.0.0"},
        {"192.168.001.001", "255.255.255.0"},
        {"", "255.0.0.0"},  // an empty edit reads as 0.0.0.0
        {"300.1.1.1", "255.255.255.255"},
        {"1.2.3.", "255.255.255.255"},
        {"1.2.3", "255.255.255.255"},
        {"host.example", "255.255.255.255"},
    };
    for (const auto& c : cases) EXPECT_EQ(ClassfulMaskText(c.typed), c.mask) << '"' << c.typed << '"';
}

// A LAN address is matched with its stored mask when that is a netmask; only
// an address stored without a usable one falls back to its class.
TEST(Utilities, LocalNetMaskOfTakesTheStoredNetmask) {
    const struct {
        const char* address;
        const char* stored;
        const char* used;
    } cases[] = {
        {"85.1.2.3", "255.255.255.0", "255.255.255.0"},
        {"10.1.2.3", "255.255.240.0", "255.255.240.0"},
        {"10.1.2.3", "255.255.255.255", "255.255.255.255"},
        {"192.168.0.5", "255.255.255.  0", "255.255.255.0"},  // as a masked edit shows it
        {"85.1.2.3", "", "255.0.0.0"},
        {"85.1.2.3", "255.0.255.0", "255.0.0.0"},      // not a netmask
        {"85.1.2.3", "0.0.0.0", "255.0.0.0"},          // the whole internet is no LAN
        {"172.16.0.1", "255.255.255", "255.255.0.0"},  // not an address
        {"172.16.0.1", "mask", "255.255.0.0"},
    };
    for (const auto& c : cases) {
        in_addr address{}, used{};
        ASSERT_EQ(inet_pton(AF_INET, c.address, &address), 1);
        ASSERT_EQ(inet_pton(AF_INET, c.used, &used), 1);
        EXPECT_EQ(DottedText(LocalNetMaskOf(address.s_addr, c.stored)), c.used) << c.address << " " << c.stored;
    }
    for (unsigned bits : {1u, 8u, 24u, 31u, 32u}) {
        const std::uint32_t mask = PrefixMask(bits);
        ASSERT_TRUE(ParseNetMask(DottedText(mask)).has_value()) << bits;
        EXPECT_EQ(__builtin_popcount(mask), int(bits));
    }
    EXPECT_EQ(DottedText(PrefixMask(24)), "255.255.255.0");
}

}  // namespace
