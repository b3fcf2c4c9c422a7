// What each program sent, received and was refused, per hour, kept in an
// SQLite database. Counts are added to an aggregate in memory; Flush()
// writes it in one transaction, rolls hours older than the hourly period up
// into days, and keeps the file under its bound by dropping the oldest rows.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "driver/shared/HistoryRecords.h"

namespace waldr::history {

struct ProgramKey {
    std::string path;  // empty: a program that could not be named
    std::uint32_t uid = 0;
    auto operator<=>(const ProgramKey&) const = default;
};

struct TrafficAmounts {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint32_t made = 0;
    std::uint32_t accepted = 0;
    TrafficAmounts& operator+=(const TrafficAmounts& o);
    bool Empty() const { return sent == 0 && received == 0 && made == 0 && accepted == 0; }
};

struct TrafficHistoryOptions {
    std::filesystem::path file;
    std::uint64_t maxBytes = 64ull << 20;
    // Hours older than this are kept as days.
    std::int64_t hourlyFor = std::int64_t(90) * kHistoryDay;
    // Unix seconds; a test's clock can be given.
    std::function<std::int64_t()> clock;
    // How long a write waits for another connection's lock before the flush is tried again later.
    int busyMillis = 2000;
    // Where the store says what went wrong (each cause once); stderr when empty.
    std::function<void(const std::string&)> say;
};

class TrafficHistory {
public:
    // Opens the file or starts it; a file that is not a sound history is
    // moved aside as FILE.damaged-YYYYMMDD-HHMMSS and a new one started.
    explicit TrafficHistory(TrafficHistoryOptions options);
    ~TrafficHistory();
    TrafficHistory(const TrafficHistory&) = delete;
    TrafficHistory& operator=(const TrafficHistory&) = delete;

    // Into the hour that is now by the clock.
    void AddTraffic(const ProgramKey& program, const TrafficAmounts& amounts);
    void AddProgramRefusals(const ProgramKey& program, std::uint32_t operation, std::uint64_t count);
    void AddIpRefusals(std::uint8_t protocol, std::uint8_t direction, const std::string& remoteNetwork,
                       std::uint64_t count);

    // Writes the aggregate in one transaction, then rolls up and bounds. On
    // failure nothing of it is written and the aggregate is kept for the next try.
    bool Flush();
    // Rows of the database (what is flushed), oldest first.
    HistoryAnswer Read(const HistoryQuery& query);
    // Every row, on disk and in memory.
    bool Clear();

    const std::filesystem::path& File() const { return options_.file; }

private:
    using Hour = std::int64_t;
    struct Aggregate {
        std::map<std::tuple<Hour, ProgramKey>, TrafficAmounts> traffic;
        std::map<std::tuple<Hour, ProgramKey, std::uint32_t>, std::uint64_t> programRefusals;
        std::map<std::tuple<Hour, std::uint32_t, std::string>, std::uint64_t> ipRefusals;
        bool Empty() const { return traffic.empty() && programRefusals.empty() && ipRefusals.empty(); }
        void Merge(const Aggregate& older);
    };

    std::int64_t Now() const;
    Hour ThisHour() const;
    bool Open();
    bool OpenFile();
    void Close();
    void MoveAside(const std::string& why);
    // The outcome of a statement: SQLITE_CORRUPT/NOTADB moves the file aside.
    bool Check(int rc, const char* what);
    bool Exec(const char* sql);
    bool WriteLocked(const Aggregate& a);
    bool RollUpLocked();
    bool BoundLocked();
    std::int64_t UsedBytesLocked();
    std::int64_t ProgramIdLocked(const ProgramKey& program);
    void SayOnce(const std::string& cause, const std::string& text);

    TrafficHistoryOptions options_;
    std::mutex mu_;
    sqlite3* db_ = nullptr;  // under mu_; null while the file cannot be opened
    Aggregate pending_;      // under mu_
    std::map<ProgramKey, std::int64_t> programIds_;
    std::map<std::string, bool> said_;
};

}  // namespace waldr::history
