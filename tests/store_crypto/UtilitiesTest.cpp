#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "store/Utilities.h"

using namespace store;

namespace {

TEST(Utilities, ProtocolName) {
    const struct {
        int number;
        const char* name;
    } cases[] = {{0, "IP"},   {1, "ICMP"}, {2, "IGMP"},  {3, "GGP"},    {6, "TCP"},     {12, "PUP"},    {17, "UDP"},
                 {22, "IDP"}, {77, "ND"},  {255, "RAW"}, {4, "UNKNOW"}, {-1, "UNKNOW"}, {256, "UNKNOW"}};
    for (const auto& c : cases) EXPECT_EQ(ProtocolName(c.number), c.name) << c.number;
}

TEST(Utilities, NormalizeIPText) {
    const struct {
        const char* typed;
        const char* tidy;
    } cases[] = {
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
    for (const auto& c : cases) EXPECT_EQ(NormalizeIPText(c.typed), c.tidy) << '"' << c.typed << '"';
}

TEST(Utilities, ClassfulMask) {
    const struct {
        const char* address;
        const char* mask;
    } cases[] = {
        {"10.1.2.3", "255.0.0.0"},        {"127.0.0.1", "255.0.0.0"},
        {"128.0.0.1", "255.255.0.0"},     {"172.16.0.1", "255.255.0.0"},
        {"192.168.0.1", "255.255.255.0"}, {"223.1.1.1", "255.255.255.0"},
        {"224.0.0.1", "255.255.255.255"}, {"255.255.255.255", "255.255.255.255"},
    };
    for (const auto& c : cases) {
        in_addr address{}, expected{};
        ASSERT_EQ(inet_pton(AF_INET, c.address, &address), 1);
        ASSERT_EQ(inet_pton(AF_INET, c.mask, &expected), 1);
        EXPECT_EQ(ClassfulMask(address.s_addr), expected.s_addr) << c.address;
    }
}

}  // namespace
