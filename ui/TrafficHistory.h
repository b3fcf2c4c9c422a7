// The traffic history window: what each program sent, received and was
// refused over the last day, week or month, as a stacked chart of the
// busiest programs over the refusals, and every program's totals in a
// sortable list; a program chosen in the list is shown alone. The daemon is
// read on a worker thread of the window's own, so the window never waits for
// it; each reading comes back as a queued call.
#pragma once

#include <QFutureWatcher>
#include <QThreadPool>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/shared/HistoryRecords.h"
#include "ui/Buttons.h"

class QChart;
class QChartView;
class QTableWidget;

namespace pavise {

class TDriverInterface;
class TzhFomrSkin;

enum class THistoryRange { Day, Week, Month };

// The buckets a range is shown in: the last 24 hours and the last 7 days by
// the hour, the last 30 days by the day, the last bucket holding `now`.
struct THistorySpan {
    std::int64_t Since = 0;
    std::int64_t Until = 0;
    std::uint32_t Step = waldr::kHistoryHour;
    int Buckets = 0;
};
THistorySpan HistorySpan(THistoryRange range, std::int64_t now);

// One reading of the daemon: the traffic rows of the span (the refusals by
// per-program control in their count) and the refusals by the IP rules.
struct THistoryReading {
    THistoryRange Range = THistoryRange::Day;
    THistorySpan Span;
    std::uint32_t Status = 0;
    std::vector<waldr::HistoryRow> Traffic;
    std::vector<waldr::HistoryRow> IpRefusals;
};
// Reads both kinds of rows; stops at the first status that is not 0.
THistoryReading ReadTrafficHistory(TDriverInterface& driver, THistoryRange range, std::int64_t now);

// A program's sums over the span, the busiest (sent + received) first.
struct TProgramTotals {
    std::string Program;  // empty: the daemon could not name it
    std::uint64_t Sent = 0;
    std::uint64_t Received = 0;
    std::uint64_t Connections = 0;  // made and accepted
    std::uint64_t Refusals = 0;
};
std::vector<TProgramTotals> ProgramTotals(const std::vector<waldr::HistoryRow>& traffic);

// Bytes as people read them: "512 字节", "1.5 KB", "23.4 MB", "1.02 GB".
QString ReadableBytes(std::uint64_t bytes);

class TfrmTrafficHistory : public QWidget {
    Q_OBJECT
public:
    // Programs beyond the busiest kTopPrograms are summed as one in the chart.
    static constexpr int kTopPrograms = 5;
    static constexpr std::size_t kMaxRows = 200000;

    // `driver` (not owned) outlives the window. Reads the last 24 hours at once.
    explicit TfrmTrafficHistory(TDriverInterface* driver, QWidget* owner = nullptr);
    ~TfrmTrafficHistory() override;

    // Reads the range anew; a reading still running is left to finish unseen.
    void ShowRange(THistoryRange range);
    // Shows one program alone, in this and every later reading; nullopt: every program.
    void ChooseProgram(const std::optional<std::string>& program);
    THistoryRange Range() const { return range_; }
    const std::optional<std::string>& ChosenProgram() const { return chosen_; }
    bool Reading() const { return watcher_.isRunning(); }
    // The figures the chart's pointer last showed.
    const QString& LastTip() const { return lastTip_; }

    TLabel* lblTitle;
    TLabel* lblClose;
    TepShadowBtn* btnDay;
    TepShadowBtn* btnWeek;
    TepShadowBtn* btnMonth;
    TepShadowBtn* btnAll;
    QLabel* lblShown;
    QLabel* lblMessage;
    QChartView* chvTraffic;
    QTableWidget* grdPrograms;
    QChart* Chart() const;

signals:
    // A reading was shown (or its failure said).
    void ReadingShown();

private:
    // The bytes of one series of the chart per bucket.
    struct TChartSeries {
        QString Name;  // the legend's: a program's file name
        QString Full;  // the tooltip's: its whole path
        std::vector<std::uint64_t> Sent, Received;
    };
    void StartReading();
    void ShowReading();
    void FillList();
    void FillChart();
    std::vector<TChartSeries> ChartSeries() const;
    std::vector<std::uint64_t> Refusals() const;
    int Bucket(std::int64_t start) const;
    QString BucketText(int bucket) const;
    void ShowTip(const QString& tip);
    void MarkRangeButtons();
    void gridSelectionChanged();

    TDriverInterface* driver_;
    TzhFomrSkin* skin_ = nullptr;
    QThreadPool worker_;
    QFutureWatcher<THistoryReading> watcher_;
    THistoryReading reading_;
    std::vector<TProgramTotals> totals_;
    std::vector<TChartSeries> shownSeries_;
    THistoryRange range_ = THistoryRange::Day;
    std::optional<std::string> chosen_;
    QString lastTip_;
    bool filling_ = false;
};

}  // namespace pavise
