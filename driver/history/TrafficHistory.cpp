/*
 * Gathers counts in memory by hour and turns them into SQLite upserts when flushed, while queries
 * are answered from the database alone. One mutex, mu_, guards the connection, the waiting counts
 * and the program id cache; the constructor, the destructor and the adding, flushing, clearing and
 * reading methods take it, and the private helpers expect it held. Check sorts out failed results:
 * damage gets the file renamed away and leaves db_ null, which is the sign that a new file has to
 * be opened. Within a flush, writing comes before rolling up and bounding, so the bound measures
 * the rows as they would be committed.
 */
#include "driver/history/TrafficHistory.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

namespace waldr::history {

namespace {

// "PVHS": a file of ours, told from any other SQLite database put at the path.
constexpr std::int64_t kApplicationId = 0x50564853;
constexpr int kSchemaVersion = 1;
// Enough to shrink a file of any allowed size back to its bound in one flush.
constexpr int kMaxBoundRounds = 100000;

// bucket is the Unix second a row's period starts at and span its length in seconds. The keys
// leave span out, so an hour and a day that start at the same second can't both have a row;
// RollUpLocked is built around that. UNIQUE(path, uid) is what the insert in ProgramIdLocked
// conflicts on. With bucket first in the keys of tables WITHOUT ROWID, rows lie in time order.
// Every statement has IF NOT EXISTS because the schema runs at each open.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS programs(
  id INTEGER PRIMARY KEY, path TEXT NOT NULL, uid INTEGER NOT NULL, UNIQUE(path, uid));
CREATE TABLE IF NOT EXISTS traffic(
  bucket INTEGER NOT NULL, span INTEGER NOT NULL, program INTEGER NOT NULL,
  sent INTEGER NOT NULL, received INTEGER NOT NULL, made INTEGER NOT NULL, accepted INTEGER NOT NULL,
  PRIMARY KEY(bucket, program)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS program_refusals(
  bucket INTEGER NOT NULL, span INTEGER NOT NULL, program INTEGER NOT NULL, operation INTEGER NOT NULL,
  count INTEGER NOT NULL, PRIMARY KEY(bucket, program, operation)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS ip_refusals(
  bucket INTEGER NOT NULL, span INTEGER NOT NULL, detail INTEGER NOT NULL, network TEXT NOT NULL,
  count INTEGER NOT NULL, PRIMARY KEY(bucket, detail, network)) WITHOUT ROWID;
)";

// One prepared statement; values are only ever bound, never written into SQL.
class Statement {
public:
    // A failed prepare leaves s_ null and its code in rc_, so Prepared() has to be checked before
    // the first Step. Finalizing a null statement does nothing, so the destructor needs no test.
    Statement(sqlite3* db, const char* sql) : rc_(sqlite3_prepare_v2(db, sql, -1, &s_, nullptr)) {}
    ~Statement() { sqlite3_finalize(s_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int Prepared() const { return rc_; }
    Statement& Bind(int i, std::int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may change or go away before
    // the statement is stepped.
    Statement& Bind(int i, const std::string& v) {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& BindNull(int i) {
        sqlite3_bind_null(s_, i);
        return *this;
    }
    int Step() { return sqlite3_step(s_); }
    void Reset() { sqlite3_reset(s_); }
    // Tells a NULL from a real 0, which Int() can't: min() over no rows still gives one row,
    // holding NULL.
    bool Null(int column) const { return sqlite3_column_type(s_, column) == SQLITE_NULL; }
    // Steps a statement that returns no rows, ready to be bound again.
    int Run() {
        // The step's code is kept because it is the outcome; the reset follows on failure as well,
        // since a statement has to be reset before it can be bound again.
        const int rc = sqlite3_step(s_);
        sqlite3_reset(s_);
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    std::int64_t Int(int column) const { return sqlite3_column_int64(s_, column); }
    std::string Text(int column) const {
        // The text is fetched before its byte count, so that the count is that of the UTF-8 form.
        // It is copied at once, because SQLite's pointer ends with the next step, reset or
        // finalize.
        const auto* text = sqlite3_column_text(s_, column);
        return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(s_, column)) : "";
    }

private:
    // Must stay declared before rc_. Members are initialized in declaration order: s_ becomes
    // null, then rc_'s initializer prepares the statement and fills s_. The other way round, the
    // null would overwrite the prepared statement.
    sqlite3_stmt* s_ = nullptr;
    int rc_;
};

// The low byte is the primary code and the higher bits refine it: SQLITE_CORRUPT_VTAB is 267, and
// 267 & 0xFF is 11, SQLITE_CORRUPT.
bool Damaged(int rc) { return (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB; }

// UTC, so the name doesn't depend on the machine's time zone: 86399 gives "19700101-235959".
std::string Stamp(std::int64_t unix) {
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
}

}  // namespace

TrafficAmounts& TrafficAmounts::operator+=(const TrafficAmounts& o) {
    sent += o.sent;
    received += o.received;
    made += o.made;
    accepted += o.accepted;
    return *this;
}

void TrafficHistory::Aggregate::Merge(const Aggregate& older) {
    for (const auto& [key, amounts] : older.traffic) traffic[key] += amounts;
    for (const auto& [key, count] : older.programRefusals) programRefusals[key] += count;
    for (const auto& [key, count] : older.ipRefusals) ipRefusals[key] += count;
}

// A file that can't be opened doesn't make construction fail: while db_ is null, Flush, Clear and
// Read each try Open again, and counts gather in memory meanwhile.
TrafficHistory::TrafficHistory(TrafficHistoryOptions options) : options_(std::move(options)) {
    std::lock_guard lock(mu_);
    Open();
}

// Does not flush: counts added since the last successful Flush are dropped, so the owner flushes
// before letting the store go.
TrafficHistory::~TrafficHistory() {
    std::lock_guard lock(mu_);
    Close();
}

std::int64_t TrafficHistory::Now() const {
    // Called with mu_ held, so a given clock must not call back into this store.
    if (options_.clock) return options_.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Rounds down to the start of the hour: 1700003000 is 200 seconds into its hour and gives
// 1700002800. Hours are counted in Unix time, so a time zone or daylight saving doesn't shift
// them.
TrafficHistory::Hour TrafficHistory::ThisHour() const {
    const std::int64_t now = Now();
    return now - now % kHistoryHour;
}

// said_ is not reset, so a cause is reported once in the object's lifetime, even if it goes away
// and comes back. The say callback runs with mu_ held and must not call into the store.
void TrafficHistory::SayOnce(const std::string& cause, const std::string& text) {
    if (said_[cause]) return;
    said_[cause] = true;
    if (options_.say)
        options_.say(text);
    else
        std::fprintf(stderr, "waldr: %s\n", text.c_str());
}

void TrafficHistory::Close() {
    // close_v2 rather than close: Check can get here through MoveAside while a caller's Statement
    // objects are still alive. SQLite then keeps the connection until the last of them is
    // finalized, where sqlite3_close would refuse with SQLITE_BUSY.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    // Ids belong to the file just closed; the next file numbers its programs anew.
    programIds_.clear();
}

bool TrafficHistory::Exec(const char* sql) { return Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql); }

// Takes results of prepare, step and exec alike, so DONE and ROW count as success. After false,
// db_ tells the two kinds of failure apart: null when the file was damaged and moved aside, still
// set when the failure was of another kind, such as a lock held elsewhere. Statements prepared
// before a move must not be used further, so callers return at once.
bool TrafficHistory::Check(int rc, const char* what) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    // Copied before MoveAside, because closing the connection frees SQLite's message.
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if (Damaged(rc)) {
        MoveAside(message);
        return false;
    }
    // The cause is the primary code alone, so one kind of failure met in several statements is
    // reported once, with the statement that met it first.
    SayOnce(std::string("rc") + std::to_string(rc & 0xFF),
            "the traffic history is not written (" + std::string(what).substr(0, 40) + "): " + message);
    return false;
}

// Closes first, then renames. The log and shared memory files go along under the new name with
// their suffix still last, so the moved set can be opened together and a new database at the old
// path doesn't meet the old one's log. Rename errors aren't raised here; Open looks at whether the
// path is free.
void TrafficHistory::MoveAside(const std::string& why) {
    Close();
    const std::string aside = options_.file.string() + ".damaged-" + Stamp(Now());
    std::error_code ec;
    for (const char* suffix : {"-wal", "-shm"})
        if (std::filesystem::exists(options_.file.string() + suffix, ec))
            std::filesystem::rename(options_.file.string() + suffix, aside + suffix, ec);
    std::filesystem::rename(options_.file, aside, ec);
    SayOnce("damaged", "the traffic history " + options_.file.string() + " is damaged (" + why + "): moved to " +
                           aside + ", a new one is started");
}

// The second try happens only if the connection is closed and nothing is left at the path. If the
// rename failed, the damaged file is still there and opening it again would end the same way.
bool TrafficHistory::Open() {
    if (OpenFile()) return true;
    // A damaged file was moved aside: the next one starts empty.
    return db_ == nullptr && !std::filesystem::exists(options_.file) && OpenFile();
}

bool TrafficHistory::OpenFile() {
    const int rc = sqlite3_open_v2(options_.file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite usually hands out a connection even when opening fails: Check needs it for the
    // message, and it still has to be closed after.
    if (rc != SQLITE_OK) {
        Check(rc, "open");
        Close();
        return false;
    }
    sqlite3_busy_timeout(db_, options_.busyMillis);
    {
        // The inner scopes finalize their statements before journal_mode is set below, as SQLite
        // can't switch to WAL while another statement is active. quick_check gives a single row
        // "ok" for a sound file and rows describing the problems otherwise, so the first row
        // decides.
        Statement check(db_, "PRAGMA quick_check");
        if (!Check(check.Prepared(), "quick_check")) return false;
        const int step = check.Step();
        if (!Check(step, "quick_check")) return false;
        if (step != SQLITE_ROW || check.Text(0) != "ok") {
            MoveAside("its check failed");
            return false;
        }
    }
    std::int64_t applicationId = 0;
    bool empty = true;
    {
        Statement id(db_, "PRAGMA application_id");
        if (!Check(id.Prepared(), "application_id") || !Check(id.Step(), "application_id")) return false;
        applicationId = id.Int(0);
        Statement tables(db_, "SELECT count(*) FROM sqlite_master");
        if (!Check(tables.Prepared(), "schema") || !Check(tables.Step(), "schema")) return false;
        empty = tables.Int(0) == 0;
    }
    // A new file has application_id 0, so the id is only demanded of a file that already holds
    // tables.
    if (!empty && applicationId != kApplicationId) {
        MoveAside("not a traffic history");
        return false;
    }
    // auto_vacuum only takes before the first table: pages freed by the
    // bound are given back to the file system.
    if (empty && !Exec("PRAGMA auto_vacuum = INCREMENTAL")) return false;
    // The journal mode is stored in the file, but synchronous belongs to the connection and has to
    // be set at each open. In WAL mode, NORMAL can lose the last commits in a power cut but keeps
    // the database consistent.
    if (!Exec("PRAGMA journal_mode = WAL") || !Exec("PRAGMA synchronous = NORMAL") || !Exec(kSchema)) {
        Close();
        return false;
    }
    if (empty) {
        const std::string set = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                                "; PRAGMA user_version = " + std::to_string(kSchemaVersion);
        if (!Exec(set.c_str())) return false;
    }
    return true;
}

void TrafficHistory::AddTraffic(const ProgramKey& program, const TrafficAmounts& amounts) {
    if (amounts.Empty()) return;
    std::lock_guard lock(mu_);
    // The hour is fixed when the counts are added, not when they are written: bytes added at 10:59
    // and flushed at 11:00 stay in the 10:00 row. Adding to the same hour and program sums in
    // place, so memory grows with distinct keys, not with calls.
    pending_.traffic[{ThisHour(), program}] += amounts;
}

void TrafficHistory::AddProgramRefusals(const ProgramKey& program, std::uint32_t operation, std::uint64_t count) {
    if (count == 0) return;
    std::lock_guard lock(mu_);
    pending_.programRefusals[{ThisHour(), program, operation}] += count;
}

void TrafficHistory::AddIpRefusals(std::uint8_t protocol, std::uint8_t direction, const std::string& remoteNetwork,
                                   std::uint64_t count) {
    if (count == 0) return;
    std::lock_guard lock(mu_);
    // Protocol in the low byte, direction in the next: protocol 6 with direction 1 gives 6 + 256 =
    // 262. This is the detail that Read returns, so its reader has to unpack it the same way.
    pending_.ipRefusals[{ThisHour(), std::uint32_t(protocol) | std::uint32_t(direction) << 8, remoteNetwork}] += count;
}

// Inserts unless the pair exists, then selects, which finds the id in both cases. Returns -1 on
// failure, when the connection may already be closed. An id cached here may come from a
// transaction that is still open, which is why Flush empties the cache after a failed try.
std::int64_t TrafficHistory::ProgramIdLocked(const ProgramKey& program) {
    if (auto it = programIds_.find(program); it != programIds_.end()) return it->second;
    Statement insert(db_, "INSERT INTO programs(path, uid) VALUES(?1, ?2) ON CONFLICT DO NOTHING");
    Statement find(db_, "SELECT id FROM programs WHERE path = ?1 AND uid = ?2");
    if (!Check(insert.Prepared(), "programs") || !Check(find.Prepared(), "programs")) return -1;
    if (!Check(insert.Bind(1, program.path).Bind(2, program.uid).Run(), "programs")) return -1;
    find.Bind(1, program.path).Bind(2, program.uid);
    const int rc = find.Step();
    if (rc != SQLITE_ROW) {
        // The row was just inserted or already there, so not finding it can only mean a broken
        // file: it is passed on as SQLITE_CORRUPT to have the file moved aside.
        Check(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc, "programs");
        return -1;
    }
    return programIds_[program] = find.Int(0);
}

// Relies on Flush's transaction: a false return midway leaves rows written that only the rollback
// removes. The upserts add to what earlier flushes stored, so 100 bytes and later 40 in the same
// hour make a row of 140. The conflict branch leaves span alone, so counts for a bucket already
// rolled up join the day's row.
bool TrafficHistory::WriteLocked(const Aggregate& a) {
    Statement traffic(db_,
                      "INSERT INTO traffic VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(bucket, program) DO UPDATE "
                      "SET sent = sent + excluded.sent, received = received + excluded.received, "
                      "made = made + excluded.made, accepted = accepted + excluded.accepted");
    Statement refusals(db_,
                       "INSERT INTO program_refusals VALUES(?1, ?2, ?3, ?4, ?5) "
                       "ON CONFLICT(bucket, program, operation) DO UPDATE SET count = count + excluded.count");
    Statement ip(db_,
                 "INSERT INTO ip_refusals VALUES(?1, ?2, ?3, ?4, ?5) "
                 "ON CONFLICT(bucket, detail, network) DO UPDATE SET count = count + excluded.count");
    if (!Check(traffic.Prepared(), "traffic") || !Check(refusals.Prepared(), "refusals") ||
        !Check(ip.Prepared(), "refusals"))
        return false;
    for (const auto& [key, m] : a.traffic) {
        const auto& [hour, program] = key;
        const std::int64_t id = ProgramIdLocked(program);
        if (id < 0) return false;
        traffic.Bind(1, hour).Bind(2, kHistoryHour).Bind(3, id).Bind(4, std::int64_t(m.sent));
        traffic.Bind(5, std::int64_t(m.received)).Bind(6, m.made).Bind(7, m.accepted);
        if (!Check(traffic.Run(), "traffic")) return false;
    }
    for (const auto& [key, count] : a.programRefusals) {
        const auto& [hour, program, operation] = key;
        const std::int64_t id = ProgramIdLocked(program);
        if (id < 0) return false;
        refusals.Bind(1, hour).Bind(2, kHistoryHour).Bind(3, id).Bind(4, operation).Bind(5, std::int64_t(count));
        if (!Check(refusals.Run(), "refusals")) return false;
    }
    for (const auto& [key, count] : a.ipRefusals) {
        const auto& [hour, detail, network] = key;
        ip.Bind(1, hour).Bind(2, kHistoryHour).Bind(3, detail).Bind(4, network).Bind(5, std::int64_t(count));
        if (!Check(ip.Run(), "refusals")) return false;
    }
    return true;
}

// Whole days only: the hours of a day are summed into its row once the
// day's last hour is older than the hourly period.
bool TrafficHistory::RollUpLocked() {
    // Rounding down to a day's start keeps a partly expired day hourly. With 90 days kept and now
    // at day 100, 05:00, the cutoff is day 10, 05:00 and before is the start of day 10: day 9 is
    // rolled up, day 10 not yet.
    const std::int64_t cutoff = Now() - options_.hourlyFor;
    const std::int64_t before = cutoff - cutoff % kHistoryDay;
    // The iif handles both rows a day's sum can run into. An hourly row at the day's start is in
    // the sum already and counts as 0: hours of 10 and 5 sum to 15, and the row becomes 0 + 15. A
    // row that is a day's already isn't in the sum, so hours that came late are added to it. The
    // literals 3600 and 86400 have to match kHistoryHour and kHistoryDay, which WriteLocked and
    // the cutoff use.
    static constexpr const char* kRollUps[] = {
        "INSERT INTO traffic SELECT bucket - bucket % 86400 AS day, 86400, program, sum(sent), sum(received), "
        "sum(made), sum(accepted) FROM traffic WHERE span = 3600 AND bucket < ?1 GROUP BY day, program "
        "ON CONFLICT(bucket, program) DO UPDATE SET sent = iif(span = 3600, 0, sent) + excluded.sent, "
        "received = iif(span = 3600, 0, received) + excluded.received, "
        "made = iif(span = 3600, 0, made) + excluded.made, "
        "accepted = iif(span = 3600, 0, accepted) + excluded.accepted, span = 86400",
        "INSERT INTO program_refusals SELECT bucket - bucket % 86400 AS day, 86400, program, operation, sum(count) "
        "FROM program_refusals WHERE span = 3600 AND bucket < ?1 GROUP BY day, program, operation "
        "ON CONFLICT(bucket, program, operation) DO UPDATE SET count = iif(span = 3600, 0, count) + excluded.count, "
        "span = 86400",
        "INSERT INTO ip_refusals SELECT bucket - bucket % 86400 AS day, 86400, detail, network, sum(count) "
        "FROM ip_refusals WHERE span = 3600 AND bucket < ?1 GROUP BY day, detail, network "
        "ON CONFLICT(bucket, detail, network) DO UPDATE SET count = iif(span = 3600, 0, count) + excluded.count, "
        "span = 86400",
    };
    // The day's first hour shares its bucket with the day's row: its row
    // becomes the day's (the sum holds it), so only the other hours are deleted.
    static constexpr const char* kDeletes[] = {
        "DELETE FROM traffic WHERE span = 3600 AND bucket < ?1 AND bucket % 86400 != 0",
        "DELETE FROM program_refusals WHERE span = 3600 AND bucket < ?1 AND bucket % 86400 != 0",
        "DELETE FROM ip_refusals WHERE span = 3600 AND bucket < ?1 AND bucket % 86400 != 0",
    };
    // Entry i of both arrays is for the same table. The sum has to run before the delete, which
    // removes the rows it reads, and both take the same limit so that no hour is deleted unsummed.
    for (std::size_t i = 0; i < std::size(kRollUps); ++i) {
        Statement up(db_, kRollUps[i]);
        Statement gone(db_, kDeletes[i]);
        if (!Check(up.Prepared(), "roll-up") || !Check(gone.Prepared(), "roll-up")) return false;
        if (!Check(up.Bind(1, before).Run(), "roll-up") || !Check(gone.Bind(1, before).Run(), "roll-up")) return false;
    }
    return true;
}

// Free pages are left out because the flush hands them back after its commit: 1000 pages with 200
// free, at 4096 bytes, count as 3276800. If the size can't be read the answer is 0, which
// BoundLocked takes as within the bound, so nothing is deleted on an unknown size.
std::int64_t TrafficHistory::UsedBytesLocked() {
    Statement pages(db_,
                    "SELECT page_count - freelist_count, page_size FROM pragma_page_count, "
                    "pragma_freelist_count, pragma_page_size");
    if (pages.Prepared() != SQLITE_OK || pages.Step() != SQLITE_ROW) return 0;
    return pages.Int(0) * pages.Int(1);
}

// The oldest bucket goes first, in every table at once, until the pages in
// use fit the bound.
bool TrafficHistory::BoundLocked() {
    const auto bound = static_cast<std::int64_t>(options_.maxBytes);
    if (UsedBytesLocked() <= bound) return true;
    Statement oldest(db_,
                     "SELECT min(b) FROM (SELECT min(bucket) b FROM traffic UNION ALL "
                     "SELECT min(bucket) FROM program_refusals UNION ALL SELECT min(bucket) FROM ip_refusals)");
    Statement traffic(db_, "DELETE FROM traffic WHERE bucket <= ?1");
    Statement refusals(db_, "DELETE FROM program_refusals WHERE bucket <= ?1");
    Statement ip(db_, "DELETE FROM ip_refusals WHERE bucket <= ?1");
    for (auto* s : {&oldest, &traffic, &refusals, &ip})
        if (!Check(s->Prepared(), "bound")) return false;
    for (int round = 0; round < kMaxBoundRounds && UsedBytesLocked() > bound; ++round) {
        const int rc = oldest.Step();
        if (!Check(rc, "bound")) return false;
        // min() skips NULLs, so the result is NULL only when all three tables are empty; then
        // there is nothing left to drop, whatever the size.
        const bool none = rc != SQLITE_ROW || oldest.Null(0);
        const std::int64_t bucket = oldest.Int(0);
        // Comes after the column is read, which a reset would invalidate, and before the deletes,
        // so the next round searches for the new minimum.
        oldest.Reset();
        if (none) break;
        for (auto* s : {&traffic, &refusals, &ip})
            if (!Check(s->Bind(1, bucket).Run(), "bound")) return false;
    }
    // The delete below removes programs without rows, and SQLite may give a freed id to another
    // program; a cached id could then credit traffic to the wrong one. ip_refusals names no
    // program, so it isn't asked.
    programIds_.clear();
    return Exec(
        "DELETE FROM programs WHERE id NOT IN (SELECT program FROM traffic) AND "
        "id NOT IN (SELECT program FROM program_refusals)");
}

bool TrafficHistory::Flush() {
    std::lock_guard lock(mu_);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!db_ && !Open()) return false;
        if (!Exec("BEGIN IMMEDIATE")) {
            if (db_) continue;
            return false;
        }
        if (WriteLocked(pending_) && RollUpLocked() && BoundLocked() && Exec("COMMIT")) {
            // Emptied only after the commit, so a failed try leaves the counts whole for the next
            // one.
            pending_ = {};
            // Freed pages leave the file and the log is emptied, so what the
            // bound counted is what the disk holds.
            Exec("PRAGMA incremental_vacuum");
            Exec("PRAGMA wal_checkpoint(TRUNCATE)");
            return true;
        }
        // Ids inserted in the transaction vanish with it. The rollback's own result is ignored,
        // since SQLite may have rolled back by itself after some errors.
        programIds_.clear();
        if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        // A file found damaged on the way was moved aside: the new one is tried once.
        if (db_) return false;
    }
    return false;
}

bool TrafficHistory::Clear() {
    std::lock_guard lock(mu_);
    // The counts in memory go first, whatever then becomes of the file; otherwise the next flush
    // would write back what was cleared.
    pending_ = {};
    if (!db_ && !Open()) return false;
    // The programs table is emptied as well, so no cached id may outlive this.
    programIds_.clear();
    if (!Exec("BEGIN IMMEDIATE")) return false;
    if (!Exec("DELETE FROM traffic; DELETE FROM program_refusals; DELETE FROM ip_refusals; DELETE FROM programs") ||
        !Exec("COMMIT")) {
        if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    Exec("PRAGMA incremental_vacuum");
    Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return true;
}

// The three queries return the same ten columns in the same order, with 0 where one doesn't apply,
// so a single loop reads them all. A failure gives an answer without rows or with those read
// before it.
HistoryAnswer TrafficHistory::Read(const HistoryQuery& q) {
    // Rows are grouped by the asked width ?1, so hourly rows asked by day are summed. The outer
    // max keeps the span truthful: a rolled-up day asked by hour still reports 86400. A row is
    // picked by its start, so a day that begins before ?2 is left out whole. Path and uid identify
    // a program, which makes the order complete and lets LIMIT and OFFSET page through without
    // ties.
    static constexpr const char* kTraffic =
        "WITH r AS (SELECT bucket, span, program, sent, received, made, accepted, 0 AS refused FROM traffic "
        "UNION ALL SELECT bucket, span, program, 0, 0, 0, 0, count FROM program_refusals) "
        "SELECT r.bucket - r.bucket % ?1 AS b, max(max(r.span), ?1), p.uid, sum(sent), sum(received), sum(made), "
        "sum(accepted), 0, sum(refused), p.path FROM r JOIN programs p ON p.id = r.program "
        "WHERE r.bucket >= ?2 AND r.bucket < ?3 AND (?4 IS NULL OR p.path = ?4) "
        "GROUP BY b, p.id ORDER BY b, p.path, p.uid LIMIT ?5 OFFSET ?6";
    static constexpr const char* kProgramRefusals =
        "SELECT r.bucket - r.bucket % ?1 AS b, max(max(r.span), ?1), p.uid, 0, 0, 0, 0, r.operation, sum(r.count), "
        "p.path FROM program_refusals r JOIN programs p ON p.id = r.program "
        "WHERE r.bucket >= ?2 AND r.bucket < ?3 AND (?4 IS NULL OR p.path = ?4) "
        "GROUP BY b, p.id, r.operation ORDER BY b, p.path, p.uid, r.operation LIMIT ?5 OFFSET ?6";
    // These rows belong to no program, so a query that names one gets none of them.
    static constexpr const char* kIpRefusals =
        "SELECT bucket - bucket % ?1 AS b, max(max(span), ?1), 0, 0, 0, 0, 0, detail, sum(count), network "
        "FROM ip_refusals WHERE bucket >= ?2 AND bucket < ?3 AND ?4 IS NULL "
        "GROUP BY b, detail, network ORDER BY b, detail, network LIMIT ?5 OFFSET ?6";
    const char* sql = q.what == HistoryWhat::Traffic           ? kTraffic
                      : q.what == HistoryWhat::ProgramRefusals ? kProgramRefusals
                                                               : kIpRefusals;
    HistoryAnswer answer;
    std::lock_guard lock(mu_);
    if (!db_ && !Open()) return answer;
    Statement s(db_, sql);
    if (!Check(s.Prepared(), "read")) return answer;
    s.Bind(1, q.by).Bind(2, q.since).Bind(3, q.until);
    if (q.program.empty())
        s.BindNull(4);
    else
        s.Bind(4, q.program);
    // One row past the asked ones says whether more are left.
    s.Bind(5, std::int64_t(q.maxRows) + 1).Bind(6, q.offset);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
        // With maxRows 100 the limit is 101: the 101st row only sets more and is not returned.
        if (answer.rows.size() == q.maxRows) {
            answer.more = true;
            break;
        }
        HistoryRow r;
        r.bucket = s.Int(0);
        r.span = static_cast<std::uint32_t>(s.Int(1));
        r.uid = static_cast<std::uint32_t>(s.Int(2));
        r.sent = static_cast<std::uint64_t>(s.Int(3));
        r.received = static_cast<std::uint64_t>(s.Int(4));
        r.made = static_cast<std::uint32_t>(s.Int(5));
        r.accepted = static_cast<std::uint32_t>(s.Int(6));
        r.detail = static_cast<std::uint32_t>(s.Int(7));
        r.count = static_cast<std::uint64_t>(s.Int(8));
        r.text = s.Text(9);
        answer.rows.push_back(std::move(r));
    }
    // After the break rc is still SQLITE_ROW and after the last row SQLITE_DONE, and both pass;
    // only a real error is reported, and a damaged file is moved aside.
    Check(rc, "read");
    return answer;
}

}  // namespace waldr::history
