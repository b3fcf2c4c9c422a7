/*
 * Runs TrafficHistory on a real SQLite file, with a clock the tests move by hand. Counts that are
 * added wait in memory under the hour they were added in; Flush writes them in one transaction,
 * and Read sees only what was written. Flushing also folds old hours into days and keeps the file
 * within its size bound. Several tests open the file a second time, or through SQLite directly, to
 * see what is really on disk or to spoil it.
 */
#include "driver/history/TrafficHistory.h"

#include "driver/shared/DriverRecords.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <memory>

namespace waldr::history {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDay = kHistoryDay;
constexpr std::int64_t kHour = kHistoryHour;
// 2024-03-01 00:00:00 UTC.
constexpr std::int64_t kStart = 1709251200;

// Gives each test a folder, a clock and a list of the store's messages. The store's callbacks
// point into the fixture, so a store must not outlive it; the tests hold theirs in local
// variables, which are gone before TearDown deletes the folder.
class TrafficHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep parallel runs apart. A folder left under the same name by
        // an earlier run is removed first, since its rows would be counted too.
        folder_ = fs::temp_directory_path() / ("history-test-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Opening again after the first store is destroyed reads the same file, as a restart would.
    std::unique_ptr<TrafficHistory> Open(std::uint64_t maxBytes = 64ull << 20) {
        TrafficHistoryOptions o;
        o.file = File();
        o.maxBytes = maxBytes;
        o.clock = [this] { return now_.load(); };
        o.busyMillis = 10;
        o.say = [this](const std::string& text) { said_.push_back(text); };
        return std::make_unique<TrafficHistory>(std::move(o));
    }
    fs::path File() const { return folder_ / "history.sqlite"; }
    // By default asks for hourly traffic of all programs: an empty `program` does not filter.
    // `until` itself is outside the range.
    static HistoryAnswer Read(TrafficHistory& h, std::int64_t since, std::int64_t until,
                              HistoryWhat what = HistoryWhat::Traffic, std::uint32_t by = kHistoryHour,
                              const std::string& program = {}) {
        HistoryQuery q;
        q.what = what;
        q.by = by;
        q.since = since;
        q.until = until;
        q.program = program;
        return h.Read(q);
    }

    fs::path folder_;
    std::atomic<std::int64_t> now_{kStart};
    std::vector<std::string> said_;
};

const ProgramKey kCurl{"/usr/bin/curl", 1000};
const ProgramKey kIperf{"/usr/bin/iperf3", 0};

TEST_F(TrafficHistoryTest, FlushedRowsReadBackPerHourAndDayAndOutliveTheStore) {
    {
        auto h = Open();
        h->AddTraffic(kCurl, {.sent = 100, .received = 2000, .made = 1});
        h->AddTraffic(kIperf, {.sent = 5, .received = 7, .accepted = 1});
        // Moves to 01:00:10, so the counts below belong to the bucket starting at 01:00:00. The
        // single flush must still keep the two hours apart.
        now_ += kHour + 10;
        h->AddTraffic(kCurl, {.sent = 1, .received = 2, .made = 1});
        h->AddProgramRefusals(kCurl, kOpTcpConnect, 3);
        h->AddIpRefusals(6, kDirReceive, "203.0.113.0/24", 4);
        EXPECT_TRUE(Read(*h, 0, kHistoryLatest).rows.empty()) << "nothing is read before the flush";
        ASSERT_TRUE(h->Flush());
    }
    auto h = Open();  // as after a restart
    const auto hours = Read(*h, kStart, kStart + kDay).rows;
    ASSERT_EQ(hours.size(), 3u);
    EXPECT_EQ(hours[0], (HistoryRow{.bucket = kStart,
                                    .span = kHistoryHour,
                                    .uid = 1000,
                                    .sent = 100,
                                    .received = 2000,
                                    .made = 1,
                                    .text = kCurl.path}));
    EXPECT_EQ(hours[1].text, kIperf.path);
    EXPECT_EQ(hours[1].accepted, 1u);
    // Program refusals show up twice: as `count` in the traffic row of their hour, even though
    // they were added separately, and as rows of their own under ProgramRefusals.
    EXPECT_EQ(hours[2], (HistoryRow{.bucket = kStart + kHour,
                                    .span = kHistoryHour,
                                    .uid = 1000,
                                    .sent = 1,
                                    .received = 2,
                                    .made = 1,
                                    .count = 3,
                                    .text = kCurl.path}));

    // Days are summed from the hourly rows while reading: 100 + 1 sent, 2000 + 2 received. The
    // path filter keeps the other program out.
    const auto days = Read(*h, kStart, kStart + kDay, HistoryWhat::Traffic, kHistoryDay, kCurl.path).rows;
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0], (HistoryRow{.bucket = kStart,
                                   .span = kHistoryDay,
                                   .uid = 1000,
                                   .sent = 101,
                                   .received = 2002,
                                   .made = 2,
                                   .count = 3,
                                   .text = kCurl.path}));

    const auto refused = Read(*h, kStart, kStart + kDay, HistoryWhat::ProgramRefusals).rows;
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].detail, kOpTcpConnect);
    EXPECT_EQ(refused[0].count, 3u);
    const auto ip = Read(*h, kStart, kStart + kDay, HistoryWhat::IpRefusals).rows;
    ASSERT_EQ(ip.size(), 1u);
    EXPECT_EQ(ip[0].text, "203.0.113.0/24");
    // The first argument of AddIpRefusals is in the low byte and the direction starts at bit 8.
    EXPECT_EQ(ip[0].detail, 6u | kDirReceive << 8);
    EXPECT_EQ(ip[0].count, 4u);
    EXPECT_TRUE(Read(*h, kStart + kDay, kStart + 2 * kDay).rows.empty());
}

TEST_F(TrafficHistoryTest, ReadsArePagedByOffsetAndRowCount) {
    auto h = Open();
    for (int i = 0; i < 5; ++i) {
        h->AddTraffic(kCurl, {.sent = std::uint64_t(i + 1)});
        now_ += kHour;
    }
    ASSERT_TRUE(h->Flush());
    HistoryQuery q{.since = kStart, .until = kStart + kDay, .offset = 0, .maxRows = 2, .program = {}};
    std::vector<std::uint64_t> seen;
    // Five rows in pages of two come as {1, 2}, {3, 4}, {5}; only the last page says there is no
    // more. A lost or repeated row would change the sequence.
    for (bool more = true; more; q.offset += q.maxRows) {
        const auto a = h->Read(q);
        for (const auto& r : a.rows) seen.push_back(r.sent);
        more = a.more;
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

// The day's first hour and later hours fold into one daily row, exactly once.
TEST_F(TrafficHistoryTest, HoursOlderThanNinetyDaysBecomeTheirDay) {
    auto h = Open();
    // The first, second and last hour of the day, so both of its edges are covered.
    for (int hour : {0, 1, 23}) {
        now_ = kStart + hour * kHour + 5;
        h->AddTraffic(kCurl, {.sent = 10, .received = 20, .made = 1});
        h->AddProgramRefusals(kCurl, kOpUdpSend, 1);
        h->AddIpRefusals(17, kDirSend, "198.51.100.0/24", 2);
    }
    ASSERT_TRUE(h->Flush());
    // Ninety days back is now 01:00 of that day. Hour 0 is already older than that, yet all three
    // rows must stay: a day folds only as a whole.
    now_ = kStart + 90 * kDay + kHour;  // the day is not yet wholly past 90 days
    ASSERT_TRUE(h->Flush());
    EXPECT_EQ(Read(*h, kStart, kStart + kDay).rows.size(), 3u);

    now_ = kStart + 91 * kDay + kHour;
    h->AddTraffic(kIperf, {.sent = 1});
    ASSERT_TRUE(h->Flush());
    ASSERT_TRUE(h->Flush());  // a second roll-up changes nothing
    // Asks by the hour but gets a row with the span of a day, as the single hours no longer exist.
    // Its sums are three times what each hour added: 30 sent, 60 received.
    const auto old = Read(*h, kStart, kStart + kDay).rows;
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0], (HistoryRow{.bucket = kStart,
                                  .span = kHistoryDay,
                                  .uid = 1000,
                                  .sent = 30,
                                  .received = 60,
                                  .made = 3,
                                  .count = 3,
                                  .text = kCurl.path}));
    const auto refused = Read(*h, kStart, kStart + kDay, HistoryWhat::ProgramRefusals).rows;
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].count, 3u);
    const auto ip = Read(*h, kStart, kStart + kDay, HistoryWhat::IpRefusals).rows;
    ASSERT_EQ(ip.size(), 1u);
    EXPECT_EQ(ip[0].count, 6u);
    EXPECT_EQ(ip[0].span, kHistoryDay);
    const auto recent = Read(*h, now_ - kDay, now_ + kDay).rows;
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].span, kHistoryHour) << "recent hours stay hours";
}

TEST_F(TrafficHistoryTest, TheFileStaysWithinItsBoundAndTheOldestGoFirst) {
    constexpr std::uint64_t kBound = 128 << 10;
    auto h = Open(kBound);
    const std::string longPath = "/opt/" + std::string(200, 'p');
    // 400 hours are under 17 days, far from the 90 after which hours fold into days, so only
    // deleting rows can keep the file small.
    constexpr int kHours = 400;
    for (int hour = 0; hour < kHours; ++hour) {
        now_ = kStart + hour * kHour;
        for (int program = 0; program < 20; ++program)
            h->AddTraffic({longPath + std::to_string(program), 1000}, {.sent = 1, .received = 1});
        h->AddIpRefusals(6, kDirReceive, "10.0.0.0/24", 1);
        ASSERT_TRUE(h->Flush());
        // Checked after every flush, not just at the end. The file may exceed the bound by 64 KiB,
        // which makes 192 KiB here.
        ASSERT_LE(fs::file_size(File()), kBound + (64 << 10)) << "hour " << hour;
    }
    const auto rows = Read(*h, 0, kHistoryLatest).rows;
    ASSERT_FALSE(rows.empty());
    EXPECT_GT(rows.front().bucket, kStart + 24 * kHour) << "the oldest rows went";
    // Making room must not touch the hour just written: all 20 programs are still there.
    const auto newest = Read(*h, now_, now_ + kHour).rows;
    EXPECT_EQ(newest.size(), 20u) << "the newest hour is whole";
}

TEST_F(TrafficHistoryTest, ADamagedOrForeignFileIsMovedAsideAndANewOneWorks) {
    struct Case {
        const char* name;
        // An ASSERT that fails in here leaves only the lambda, and the test goes on with the next
        // step.
        std::function<void(const fs::path&)> spoil;
    };
    const Case cases[] = {
        {"garbage", [](const fs::path& f) { std::ofstream(f) << std::string(8192, 'x'); }},
        {"cut",
         [this](const fs::path& f) {
             {
                 // The inner scope closes the store before its file is cut. It must also open
                 // without a message, because said_ is expected to hold exactly one at the end.
                 auto h = Open();
                 h->AddTraffic(kCurl, {.sent = 1});
                 ASSERT_TRUE(h->Flush());
             }
             fs::resize_file(f, 100);
         }},
        {"foreign",
         [](const fs::path& f) {
             // A sound database with somebody else's table: that SQLite can open the file is not
             // enough for the store to accept it.
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(f.c_str(), &db), SQLITE_OK);
             sqlite3_exec(db, "CREATE TABLE notes(x)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses the same clock value and so the same name for the file moved aside; one
        // left from the case before would satisfy the check below.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        said_.clear();
        c.spoil(File());
        // 3723 seconds are 1 h 2 min 3 s, hence 010203 in the expected name. Set before Open,
        // which takes the time for that name from the clock.
        now_ = kStart + 3723;
        auto h = Open();
        h->AddTraffic(kIperf, {.sent = 9});
        ASSERT_TRUE(h->Flush());
        EXPECT_EQ(Read(*h, 0, kHistoryLatest).rows.size(), 1u);
        EXPECT_TRUE(fs::exists(folder_ / "history.sqlite.damaged-20240301-010203"));
        ASSERT_EQ(said_.size(), 1u);
        EXPECT_NE(said_[0].find("damaged"), std::string::npos) << said_[0];
    }
}

// Another writer holds the lock: the flush fails whole and its counts are
// written, once, by the next one.
TEST_F(TrafficHistoryTest, AFlushIsOneTransactionAndAFailedOneIsKept) {
    auto h = Open();
    h->AddTraffic(kCurl, {.sent = 1});
    ASSERT_TRUE(h->Flush());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &other), SQLITE_OK);
    // IMMEDIATE takes the write lock at once, without anything having been written.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    h->AddTraffic(kCurl, {.sent = 10});
    h->AddTraffic(kIperf, {.sent = 100});
    h->AddIpRefusals(1, kDirReceive, "192.0.2.0/24", 1);
    EXPECT_FALSE(h->Flush());
    // Added between the failed flush and the next one, for a program that already has counts
    // waiting: both must be kept and summed.
    h->AddTraffic(kCurl, {.sent = 1000});
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    // Read after the other connection has let go of its lock, so a missing row means it was not
    // written, not that the read was blocked.
    auto rows = Read(*h, 0, kHistoryLatest).rows;
    ASSERT_EQ(rows.size(), 1u) << "nothing of the failed flush is written";
    EXPECT_EQ(rows[0].sent, 1u);
    ASSERT_TRUE(h->Flush());
    rows = Read(*h, 0, kHistoryLatest).rows;
    ASSERT_EQ(rows.size(), 2u);
    // 1 on disk, 10 from the failed flush and 1000 added since. The other program shows 100, not
    // 200, so the kept counts were written once.
    EXPECT_EQ(rows[0].sent, 1011u);
    EXPECT_EQ(rows[1].sent, 100u);
    EXPECT_EQ(Read(*h, 0, kHistoryLatest, HistoryWhat::IpRefusals).rows.size(), 1u);
}

TEST_F(TrafficHistoryTest, ClearRemovesWhatIsOnDiskAndWhatIsPending) {
    auto h = Open();
    h->AddTraffic(kCurl, {.sent = 1});
    ASSERT_TRUE(h->Flush());
    h->AddTraffic(kIperf, {.sent = 1});
    ASSERT_TRUE(h->Clear());
    // Without this flush the test would prove little: counts still waiting are invisible to Read,
    // and would reach the file only here if Clear had left them.
    ASSERT_TRUE(h->Flush());
    EXPECT_TRUE(Read(*h, 0, kHistoryLatest).rows.empty());
}

}  // namespace
}  // namespace waldr::history
