/*
 * Passes command lines and small config files, written to a temporary folder, through
 * ParseDaemonArgs and compares the resulting DaemonSettings field by field. Every row starts with
 * a new DaemonSettings and error string, so a value from one row cannot satisfy the next. The
 * SavedTable test instead encodes byte tables, parses them back and then feeds the parser damaged
 * copies. No daemon or device socket is started.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "DeviceTestSupport.h"
#include "driver/DaemonSettings.h"
#include "driver/SavedTable.h"
#include "driver/shared/DriverRecords.h"

using namespace waldr;

namespace {

TEST(DaemonSettings, FlagsOverrideTheConfigFile) {
    devicetest::TempDir dir;
    const std::string config = (dir.path / "waldr.conf").string();
    // Each value here differs from the default seen in the last row below (group waldr, queue 0,
    // busy-poll 50, both switches on), so a key the parser skipped would show. The text also mixes
    // in a leading space, a missing space around the equals sign, a trailing comment and a blank
    // line.
    std::ofstream(config)
        << "# daemon settings\ndevice = /run/x/DEV\n group=staff  # trailing\nqueue = 7\nbusy-poll = 0\n"
           "fast-path = off\nidentity-hooks = off\n\n";
    const std::string empty = (dir.path / "empty.conf").string();
    // Braces are needed: with parentheses this would declare a variable named empty instead of
    // creating the file.
    std::ofstream{empty};
    // The third row puts --queue 12 before --config, and 12 must still beat the file's 7: flags
    // win by kind, not by position.
    struct Case {
        std::vector<std::string> args;
        std::string device, group;
        unsigned queue, busyPoll;
        bool foreground, fastPath, identityHooks;
    } cases[] = {
        {{"--config", config}, "/run/x/DEV", "staff", 7, 0, false, false, false},
        {{"--config", config, "--group", "wheel", "--foreground"}, "/run/x/DEV", "wheel", 7, 0, true, false, false},
        {{"--queue", "12", "--config", config, "--device", "/tmp/W", "--busy-poll", "200", "--fast-path", "on",
          "--identity-hooks", "on"},
         "/tmp/W",
         "staff",
         12,
         200,
         false,
         true,
         true},
        {{"--config", empty, "--device", "/tmp/W"}, "/tmp/W", "waldr", 0, 50, false, true, true},
    };
    for (const Case& c : cases) {
        DaemonSettings s;
        std::string error;
        ASSERT_TRUE(ParseDaemonArgs(c.args, s, error)) << error;
        EXPECT_EQ(s.device, c.device);
        EXPECT_EQ(s.group, c.group);
        EXPECT_EQ(s.queue, c.queue);
        EXPECT_EQ(s.busyPollMicros, c.busyPoll);
        EXPECT_EQ(s.foreground, c.foreground);
        EXPECT_EQ(s.fastPath, c.fastPath);
        EXPECT_EQ(s.identityHooks, c.identityHooks);
    }
}

TEST(DaemonSettings, BadInputIsAnError) {
    devicetest::TempDir dir;
    const std::string bad = (dir.path / "bad.conf").string();
    std::ofstream(bad) << "queue = many\n";
    const std::string unknown = (dir.path / "unknown.conf").string();
    std::ofstream(unknown) << "colour = red\n";
    // Covers flags without a value, numbers out of range or not numeric, unknown names, an
    // unreadable file and folder paths without a leading slash. Every row needs at least one
    // element, because args[0] labels a failure.
    const std::vector<std::vector<std::string>> cases = {
        {"--queue"},
        {"--queue", "70000"},
        {"--queue", "-1"},
        {"--bogus"},
        {"--config", bad},
        {"--config", unknown},
        {"--config", "/nonexistent/waldr.conf"},
        {"--group", ""},
        {"--busy-poll", "1001"},
        {"--busy-poll", "soon"},
        {"--fast-path", "sometimes"},
        {"--fast-path"},
        {"--state-dir", "var/lib/waldr"},
        {"--state-dir"},
        {"--identity-hooks", "maybe"},
        {"--identity-cgroup", "sys/fs/cgroup/x"},
    };
    for (const auto& args : cases) {
        DaemonSettings s;
        std::string error;
        EXPECT_FALSE(ParseDaemonArgs(args, s, error)) << args[0];
        EXPECT_FALSE(error.empty());
    }
}

TEST(DaemonSettings, TheStateFolderIsKeptOnlyWhenSet) {
    devicetest::TempDir dir;
    const std::string config = (dir.path / "waldr.conf").string();
    std::ofstream(config) << "state-dir = /var/lib/waldr\n";
    const std::string empty = (dir.path / "empty.conf").string();
    std::ofstream{empty};
    struct Case {
        std::vector<std::string> args;
        std::string stateDir;
    } cases[] = {
        {{"--config", empty}, ""},
        {{"--config", config}, "/var/lib/waldr"},
        {{"--config", config, "--state-dir", "/tmp/w"}, "/tmp/w"},
    };
    // The last row has both sources: the flag's /tmp/w must replace the file's /var/lib/waldr.
    for (const Case& c : cases) {
        DaemonSettings s;
        std::string error;
        ASSERT_TRUE(ParseDaemonArgs(c.args, s, error)) << error;
        EXPECT_EQ(s.stateDir, c.stateDir);
    }
}

// A kept table comes back exactly as saved; any damage makes the whole file
// unusable rather than a part of it applied.
TEST(SavedTable, RoundTripsAndRefusesEveryDamage) {
    std::vector<std::uint8_t> table(3 * kFilterRecordSize);
    // The product wraps at 256, so index 37 gives 259 and is stored as 3. Neighbouring bytes
    // always differ, which makes shifted data fail the comparison.
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = std::uint8_t(i * 7);
    const std::string good = KeptFilterTable(table.data(), table.size());
    std::vector<std::uint8_t> read;
    std::string error;
    ASSERT_TRUE(ParseKeptFilterTable(good, read, error)) << error;
    EXPECT_EQ(read, table);
    std::vector<std::uint8_t> app;
    ASSERT_TRUE(ParseKeptAppTable(KeptAppTable(table.data(), 20), app, error)) << error;
    EXPECT_EQ(app, std::vector<std::uint8_t>(table.begin(), table.begin() + 20));
    EXPECT_FALSE(ParseKeptAppTable(good, app, error)) << "a filter table read as an application table";

    // Works on a copy, so good stays intact and each case carries exactly one changed byte at
    // unchanged length.
    auto damaged = [&](std::size_t at, char value) {
        std::string bytes = good;
        bytes[at] = value;
        return bytes;
    };
    // The cuts and the extra byte show that the length must match exactly, in both directions.
    const std::string cases[] = {
        "",
        good.substr(0, 10),
        good.substr(0, good.size() - 1),
        good + "x",
        damaged(0, 'X'),                       // the marker
        damaged(8, 4),                         // the count
        damaged(11, 1),                        // a count far over the table's bound
        damaged(good.size() - 1, char(0xFF)),  // a record: the checksum no longer matches
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A refused parse must leave the caller's table alone, so a one-byte marker is planted and
        // checked afterwards. Clearing error keeps an earlier message from passing for this case's
        // own.
        read.assign(1, 0xAA);
        error.clear();
        EXPECT_FALSE(ParseKeptFilterTable(cases[i], read, error)) << "case " << i;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(read, std::vector<std::uint8_t>(1, 0xAA)) << "case " << i;
    }
}

// What a crash lets pass: open unless the file or the flag says closed.
TEST(DaemonSettings, FailModeFromTheConfigFileOrTheFlag) {
    devicetest::TempDir dir;
    const std::string closed = (dir.path / "closed.conf").string(), empty = (dir.path / "empty.conf").string();
    const std::string bad = (dir.path / "bad.conf").string();
    std::ofstream(closed) << "fail = closed\n";
    std::ofstream{empty};
    std::ofstream(bad) << "fail = shut\n";
    // The third row has the file say closed and the flag say open; the flag wins.
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"--config", empty}, true},
        {{"--config", closed}, false},
        {{"--config", closed, "--fail", "open"}, true},
        {{"--config", empty, "--fail", "closed"}, false},
    };
    for (const auto& [args, open] : cases) {
        DaemonSettings s;
        std::string error;
        ASSERT_TRUE(ParseDaemonArgs(args, s, error)) << error;
        EXPECT_EQ(s.failOpen, open) << args[1];
    }
    // An unknown word or a missing value must be refused, not fall back to a default. The type is
    // spelled out because a loop cannot deduce one from nested braces.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--config", bad}, {"--config", empty, "--fail", "maybe"}, {"--config", empty, "--fail"}}) {
        DaemonSettings s;
        std::string error;
        EXPECT_FALSE(ParseDaemonArgs(args, s, error)) << args.back();
    }
}

}  // namespace
