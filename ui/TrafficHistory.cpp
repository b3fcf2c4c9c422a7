/*
 * Shows the daemon's traffic history in a window: stacked byte bars with a refusal line over a
 * sortable list of programs. A reading is made on the one thread of worker_, comes back through
 * watcher_ and is stored in reading_; ShowReading then works out totals_ and refills the list and
 * the chart. Choosing a program does not read again: it changes chosen_ and redraws the chart from
 * the same reading_. While the code itself alters the list, filling_ is set so that its selection
 * signals are not taken for a choice. The worker gets copies of the driver pointer and the range,
 * so members and widgets are touched on the user-interface thread alone.
 */
#include "ui/TrafficHistory.h"

#include <QBarSet>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QCursor>
#include <QDateTime>
#include <QHeaderView>
#include <QLegendMarker>
#include <QLineSeries>
#include <QLocale>
#include <QStackedBarSeries>
#include <QTableWidget>
#include <QToolTip>
#include <QValueAxis>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <ctime>
#include <map>

#include "driverlink/DriverInterface.h"
#include "resources/StringTable.h"
#include "ui/ColourScheme.h"
#include "ui/Colours.h"
#include "ui/FormSkin.h"
#include "ui/MessageDlg.h"
#include "ui/Pictures.h"
#include "ui/Texts.h"

namespace pavise {

namespace {

constexpr int kStrTitle = 50060, kStrDay = 50061, kStrWeek = 50062, kStrMonth = 50063, kStrAllPrograms = 50064;
constexpr int kStrProgram = 50065, kStrSent = 50066, kStrReceived = 50067, kStrConnections = 50068;
constexpr int kStrRefusals = 50069, kStrOthers = 50070, kStrRefusalCount = 50071, kStrBytesAxis = 50072;
constexpr int kStrReading = 50073, kStrNoHistory = 50074, kStrReadError = 50075, kStrNothing = 50076;
constexpr int kStrBarTip = 50077, kStrRefusalTip = 50078, kStrShowAll = 50079, kStrClose = 50080;
constexpr int kStrSummary = 50081, kStrBytes = 50082, kStrUnknown = 50083;

// ShowReading tests for this status by value to pick its own message; StartReading also sets it
// when there is no driver to ask.
constexpr std::uint32_t kNoHistory = 0xC0000010;
constexpr int kWidth = 780, kHeight = 640;
enum { colProgram, colSent, colReceived, colConnections, colRefusals, colCount };

QString Text(int id, std::initializer_list<FormatArg> args) { return QLines(LoadFmtStr(id, args)); }

// The locale is fixed to English so that grouping does not vary with the system: 1234567 gives
// "1,234,567".
std::string Grouped(std::uint64_t n) { return QLocale(QLocale::English).toString(qulonglong(n)).toStdString(); }

// For display only. An empty path is a valid key of its own, so comparisons use the raw path kept
// under Qt::UserRole, never this text.
QString ProgramName(const std::string& path) {
    return path.empty() ? LoadText(kStrUnknown) : QString::fromStdString(path);
}

// Series colours: the band green first, then colours that stay apart on the
// light green plot; the summed rest in grey. Refusals are red.
const QColor kSeriesColours[TfrmTrafficHistory::kTopPrograms] = {QColor(0x00, 0x6D, 0x05), QColor(0x1F, 0x77, 0xB4),
                                                                 QColor(0xE6, 0x7E, 0x22), QColor(0x8E, 0x44, 0xAD),
                                                                 QColor(0x17, 0xA5, 0x9A)};
const QColor kOthersColour(0x95, 0xA5, 0xA6);
const QColor kRefusalColour(0xC0, 0x1C, 0x28);

// A list cell that sorts by its number, not by its text.
class TNumberItem : public QTableWidgetItem {
public:
    // The number goes under Qt::UserRole, where operator< looks for it; the text is only what the
    // cell shows.
    TNumberItem(const QString& text, std::uint64_t number) : QTableWidgetItem(text) {
        setData(Qt::UserRole, QVariant::fromValue<qulonglong>(number));
        setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    // By text, "9.00 KB" would sort above "10.0 MB". Both cells must carry a number under
    // Qt::UserRole, so a numeric column has to be filled with this class throughout.
    bool operator<(const QTableWidgetItem& other) const override {
        return data(Qt::UserRole).toULongLong() < other.data(Qt::UserRole).toULongLong();
    }
};

// The unit the chart's byte axis counts in: the largest that keeps `top` at 1 or more.
std::pair<double, QString> ByteUnit(std::uint64_t top) {
    // Returns the divisor with its unit. For a top of 5000000 the loop passes KB (1024) and MB
    // (1048576) and stops before GB, giving {1048576, "MB"}. Below 1024 the divisor stays 1 and
    // the unit is the bytes text with its number left blank; beyond TB the unit stays TB.
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
    double scale = 1;
    QString unit = Text(kStrBytes, {""}).trimmed();
    for (const char* name : kUnits) {
        if (top < scale * 1024) break;
        scale *= 1024;
        unit = QString::fromLatin1(name);
    }
    return {scale, unit};
}

}  // namespace

// Buckets lie on multiples of Step since the epoch, and the last one is the unfinished bucket that
// holds `now`. With a Step of 3600, 24 buckets and now = 100000, Until is (27 + 1) * 3600 = 100800
// and Since is 14400. A `now` exactly on a boundary opens a new bucket, so Until is later than
// `now`.
THistorySpan HistorySpan(THistoryRange range, std::int64_t now) {
    THistorySpan span;
    span.Step = range == THistoryRange::Month ? waldr::kHistoryDay : waldr::kHistoryHour;
    span.Buckets = range == THistoryRange::Day ? 24 : range == THistoryRange::Week ? 7 * 24 : 30;
    span.Until = (now / span.Step + 1) * span.Step;
    span.Since = span.Until - std::int64_t(span.Buckets) * span.Step;
    return span;
}

// Runs on the worker thread, so it must not touch the window. Both queries share one span, which
// lets their rows be put into the same buckets.
THistoryReading ReadTrafficHistory(TDriverInterface& driver, THistoryRange range, std::int64_t now) {
    THistoryReading reading;
    reading.Range = range;
    reading.Span = HistorySpan(range, now);
    waldr::HistoryQuery query;
    query.by = reading.Span.Step;
    query.since = reading.Span.Since;
    query.until = reading.Span.Until;
    reading.Status = driver.ReadHistory(query, reading.Traffic, TfrmTrafficHistory::kMaxRows);
    // A failure here leaves IpRefusals empty. If the second query fails instead, Traffic is
    // already filled, but the status makes ShowReading drop the totals and show a message in place
    // of the chart.
    if (reading.Status) return reading;
    query.what = waldr::HistoryWhat::IpRefusals;
    reading.Status = driver.ReadHistory(query, reading.IpRefusals, TfrmTrafficHistory::kMaxRows);
    return reading;
}

// Adds up the rows of a path over all buckets and puts the busiest program first. ChartSeries
// relies on that order: it gives the first kTopPrograms entries a series of their own.
std::vector<TProgramTotals> ProgramTotals(const std::vector<waldr::HistoryRow>& traffic) {
    std::map<std::string, TProgramTotals> byPath;
    for (const waldr::HistoryRow& row : traffic) {
        TProgramTotals& t = byPath[row.text];
        t.Program = row.text;
        t.Sent += row.sent;
        t.Received += row.received;
        // The cast widens the sum to 64 bits before the second counter is added.
        t.Connections += std::uint64_t(row.made) + row.accepted;
        t.Refusals += row.count;
    }
    std::vector<TProgramTotals> totals;
    for (auto& [path, t] : byPath) totals.push_back(std::move(t));
    // The map yields paths in order and a stable sort keeps ties so, which gives programs with
    // equal traffic the same place from one reading to the next.
    std::stable_sort(totals.begin(), totals.end(), [](const TProgramTotals& a, const TProgramTotals& b) {
        return a.Sent + a.Received > b.Sent + b.Received;
    });
    return totals;
}

// Divides by 1024 until the value drops below it: 1536 gives 1.5 and is shown as "1.50 KB". The
// exact count is lost, which is why the bar tip adds the grouped number and the list sorts by
// TNumberItem's number.
QString ReadableBytes(std::uint64_t bytes) {
    if (bytes < 1024) return Text(kStrBytes, {bytes});
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = double(bytes) / 1024;
    int unit = 0;
    // The second condition keeps the index inside kUnits, so amounts of 1024 TB and more remain in
    // TB.
    while (value >= 1024 && unit + 1 < int(std::size(kUnits))) {
        value /= 1024;
        ++unit;
    }
    // Three significant figures: 1.23 GB, 12.3 MB, 123 KB.
    const int decimals = value < 10 ? 2 : value < 100 ? 1 : 0;
    return QString::number(value, 'f', decimals) + u' ' + QString::fromLatin1(kUnits[unit]);
}

// ------------------------------------------------------------------ the window

TfrmTrafficHistory::TfrmTrafficHistory(TDriverInterface* driver, QWidget* owner)
    : QWidget(owner, Qt::Window), driver_(driver) {
    setObjectName(QStringLiteral("frmTrafficHistory"));
    setWindowTitle(LoadText(kStrTitle));
    // The children are placed at fixed coordinates and no layout would move them, so the window
    // cannot be resized.
    setFixedSize(kWidth, kHeight);
    setFont(FormFont(12));

    auto* icon = new QLabel(this);
    icon->setPixmap(DialogIconPicture());
    Place(icon, 6, 7, 31, 31);
    SetTransparent(icon, true);
    auto whiteLabel = [this](const QString& text, int size) {
        auto* label = new TLabel(text, this);
        label->setFont(FormFont(size, true));
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Qt::white);
        label->setPalette(palette);
        label->SetTransparent(true);
        return label;
    };
    lblTitle = whiteLabel(LoadText(kStrTitle), 16);
    lblTitle->move(42, 11);
    lblTitle->adjustSize();
    lblClose = whiteLabel(LoadText(kStrClose), 13);
    lblClose->setCursor(Qt::PointingHandCursor);
    // Must come before the move, which uses the final width to keep the label 24 pixels from the
    // right edge.
    lblClose->adjustSize();
    lblClose->move(kWidth - lblClose->width() - 24, 13);

    auto button = [this](int text, int left, int width) {
        auto* b = new TepShadowBtn(this);
        StyleShadowButton(b, LoadText(text));
        b->setFont(FormFont(12, true));
        b->Radius = 8;
        Place(b, left, 50, width, 28);
        return b;
    };
    btnDay = button(kStrDay, 10, 100);
    btnWeek = button(kStrWeek, 118, 100);
    btnMonth = button(kStrMonth, 226, 100);
    btnAll = button(kStrShowAll, kWidth - 130, 120);

    lblShown = new QLabel(this);
    lblShown->setFont(FormFont(12, true));
    SetTransparent(lblShown, true);
    Place(lblShown, 12, 84, kWidth - 24, 18);

    auto* chart = new QChart;
    chart->setBackgroundBrush(MainColour());
    chart->setBackgroundRoundness(0);
    chart->setPlotAreaBackgroundBrush(QColor(0xF2, 0xFB, 0xF5));
    chart->setPlotAreaBackgroundVisible(true);
    chart->setMargins(QMargins(4, 4, 4, 4));
    chart->legend()->setAlignment(Qt::AlignBottom);
    chart->legend()->setFont(FormFont(12));
    // The view takes ownership of the chart, which is reached through Chart() from then on.
    chvTraffic = new QChartView(chart, this);
    chvTraffic->setRenderHint(QPainter::Antialiasing);
    chvTraffic->setFrameShape(QFrame::NoFrame);
    Place(chvTraffic, 10, 104, kWidth - 20, 310);

    // Occupies the same band of the window as the chart; ShowReading shows one or the other.
    lblMessage = new QLabel(this);
    lblMessage->setFont(FormFont(14, true));
    lblMessage->setWordWrap(true);
    lblMessage->setAlignment(Qt::AlignCenter);
    SetTransparent(lblMessage, true);
    Place(lblMessage, 60, 104, kWidth - 120, 310);
    lblMessage->hide();

    grdPrograms = new QTableWidget(0, colCount, this);
    grdPrograms->setHorizontalHeaderLabels({LoadText(kStrProgram), LoadText(kStrSent), LoadText(kStrReceived),
                                            LoadText(kStrConnections), LoadText(kStrRefusals)});
    grdPrograms->verticalHeader()->hide();
    grdPrograms->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grdPrograms->setSelectionBehavior(QAbstractItemView::SelectRows);
    grdPrograms->setSelectionMode(QAbstractItemView::SingleSelection);
    grdPrograms->setWordWrap(false);
    grdPrograms->setTextElideMode(Qt::ElideMiddle);
    grdPrograms->horizontalHeader()->setSectionResizeMode(colProgram, QHeaderView::Stretch);
    for (int c = colSent; c < colCount; ++c) grdPrograms->setColumnWidth(c, c <= colReceived ? 96 : 64);
    grdPrograms->verticalHeader()->setDefaultSectionSize(20);
    Place(grdPrograms, 10, 420, kWidth - 20, kHeight - 430);
    // Starts with the largest sender on top. FillList switches sorting off and on again, and the
    // header keeps the column the user picked meanwhile.
    grdPrograms->setSortingEnabled(true);
    grdPrograms->sortByColumn(colSent, Qt::DescendingOrder);

    ApplyColourScheme(this);
    skin_ = new TzhFomrSkin(this);

    // One thread makes readings run one after another, so this window never has two ReadHistory
    // calls in progress at once.
    worker_.setMaxThreadCount(1);
    // The watcher lives on the user-interface thread and its signal arrives there, so reading_ and
    // the widgets need no lock.
    connect(&watcher_, &QFutureWatcher<THistoryReading>::finished, this, [this] {
        reading_ = watcher_.result();
        ShowReading();
    });
    connect(lblClose, &TLabel::Click, this, &QWidget::close);
    connect(btnDay, &QAbstractButton::clicked, this, [this] { ShowRange(THistoryRange::Day); });
    connect(btnWeek, &QAbstractButton::clicked, this, [this] { ShowRange(THistoryRange::Week); });
    connect(btnMonth, &QAbstractButton::clicked, this, [this] { ShowRange(THistoryRange::Month); });
    connect(btnAll, &QAbstractButton::clicked, this, [this] { ChooseProgram(std::nullopt); });
    connect(grdPrograms, &QTableWidget::itemSelectionChanged, this, &TfrmTrafficHistory::gridSelectionChanged);
    // Has to stay last: without a driver this runs through ShowReading before the constructor
    // returns, and needs the widgets and connections made above.
    ShowRange(THistoryRange::Day);
}

// Waits for queued readings as well as the running one, so destroying the window can block for as
// long as they take.
TfrmTrafficHistory::~TfrmTrafficHistory() {
    // The reading in hand uses the driver interface, which the owner ends after this window.
    worker_.waitForDone();
    delete skin_;
}

QChart* TfrmTrafficHistory::Chart() const { return chvTraffic->chart(); }

// range_ is set first because both calls below read it. chosen_ is left alone, so a chosen program
// stays chosen when the range changes.
void TfrmTrafficHistory::ShowRange(THistoryRange range) {
    range_ = range;
    MarkRangeButtons();
    StartReading();
}

void TfrmTrafficHistory::MarkRangeButtons() {
    const std::pair<TepShadowBtn*, THistoryRange> buttons[] = {
        {btnDay, THistoryRange::Day}, {btnWeek, THistoryRange::Week}, {btnMonth, THistoryRange::Month}};
    for (auto [b, range] : buttons) {
        // The range shown stands in the band green; the others paler.
        b->Colour = range == range_ ? BandColour() : QColor(0x6A, 0xA8, 0x74);
        b->update();
    }
}

// Does not wait for the result. Until it arrives, reading_ and the chart still hold the previous
// reading while range_ is already the new one; drawing code must therefore use reading_.Range and
// reading_.Span.
void TfrmTrafficHistory::StartReading() {
    lblShown->setText(LoadText(kStrReading));
    if (!driver_) {
        // An empty reading that still has a proper span, so FillChart has its buckets and time
        // axis to work with.
        reading_ = THistoryReading{range_, HistorySpan(range_, std::time(nullptr)), kNoHistory, {}, {}};
        ShowReading();
        return;
    }
    // Local copies keep the lambda from reading members on the worker thread. The time is taken
    // inside the lambda, when the reading begins, since it may first have to wait for an older one
    // to finish.
    TDriverInterface* driver = driver_;
    const THistoryRange range = range_;
    // A newer reading replaces the one being watched; the older one's result is dropped.
    watcher_.setFuture(QtConcurrent::run(
        &worker_, [driver, range] { return ReadTrafficHistory(*driver, range, std::time(nullptr)); }));
}

// No value means all programs; an empty string is a real choice, the traffic recorded without a
// path. A path that is not in the list is kept too and gives a chart without bars.
void TfrmTrafficHistory::ChooseProgram(const std::optional<std::string>& program) {
    chosen_ = program;
    // Clearing and selecting rows both emit itemSelectionChanged; without the flag
    // gridSelectionChanged would draw the chart again for each.
    filling_ = true;
    grdPrograms->clearSelection();
    // Looks the row up by its stored path, because the user's sorting makes row numbers differ
    // from the indexes of totals_.
    for (int r = 0; chosen_ && r < grdPrograms->rowCount(); ++r)
        if (grdPrograms->item(r, colProgram)->data(Qt::UserRole).toString().toStdString() == *chosen_)
            grdPrograms->selectRow(r);
    filling_ = false;
    FillChart();
}

// An emptied selection leaves chosen_ as it was; going back to all programs is done through
// ChooseProgram with no value.
void TfrmTrafficHistory::gridSelectionChanged() {
    if (filling_) return;
    const QList<QTableWidgetItem*> selected = grdPrograms->selectedItems();
    if (selected.isEmpty()) return;
    const int row = selected.first()->row();
    chosen_ = grdPrograms->item(row, colProgram)->data(Qt::UserRole).toString().toStdString();
    FillChart();
}

// The order matters: lblShown is cleared first because FillChart writes the summary only for a
// successful reading, and totals_ must be ready before the list and the chart are filled from it.
void TfrmTrafficHistory::ShowReading() {
    lblShown->clear();
    totals_ = reading_.Status ? std::vector<TProgramTotals>() : ProgramTotals(reading_.Traffic);
    FillList();
    FillChart();
    // Tested before the general case, since this status is non-zero as well and would otherwise
    // get the read error text.
    if (reading_.Status == kNoHistory)
        lblMessage->setText(LoadText(kStrNoHistory));
    else if (reading_.Status)
        lblMessage->setText(Text(kStrReadError, {reading_.Status}));
    else if (totals_.empty() && reading_.IpRefusals.empty())
        lblMessage->setText(LoadText(kStrNothing));
    else
        lblMessage->clear();
    lblMessage->setVisible(!lblMessage->text().isEmpty());
    // isHidden() tells the label's own state. isVisible() would be false for any child while the
    // window itself is not yet shown, as during construction, and the chart would then be shown
    // along with the message.
    chvTraffic->setVisible(lblMessage->isHidden());
    emit ReadingShown();
}

void TfrmTrafficHistory::FillList() {
    filling_ = true;
    // With sorting on, setting a cell of the sort column could move the row at once, and the
    // remaining cells meant for row r would land in another program's row.
    grdPrograms->setSortingEnabled(false);
    grdPrograms->setRowCount(int(totals_.size()));
    for (int r = 0; r < int(totals_.size()); ++r) {
        const TProgramTotals& t = totals_[std::size_t(r)];
        auto* program = new QTableWidgetItem(ProgramName(t.Program));
        program->setData(Qt::UserRole, QString::fromStdString(t.Program));
        program->setToolTip(ProgramName(t.Program));
        grdPrograms->setItem(r, colProgram, program);
        grdPrograms->setItem(r, colSent, new TNumberItem(ReadableBytes(t.Sent), t.Sent));
        grdPrograms->setItem(r, colReceived, new TNumberItem(ReadableBytes(t.Received), t.Received));
        grdPrograms->setItem(r, colConnections, new TNumberItem(QString::number(t.Connections), t.Connections));
        grdPrograms->setItem(r, colRefusals, new TNumberItem(QString::number(t.Refusals), t.Refusals));
        if (chosen_ && *chosen_ == t.Program) grdPrograms->selectRow(r);
    }
    // Sorts at once by the header's current column. filling_ is cleared only afterwards.
    grdPrograms->setSortingEnabled(true);
    filling_ = false;
}

// Gives the index of the bucket starting at `start`, or -1 outside the span, which callers must
// check before indexing. With Since 14400, Until 100800 and Step 3600, a start of 18000 gives 1
// and 100800 itself gives -1.
int TfrmTrafficHistory::Bucket(std::int64_t start) const {
    const THistorySpan& span = reading_.Span;
    if (start < span.Since || start >= span.Until) return -1;
    return int((start - span.Since) / span.Step);
}

// Written in local time. A day bucket is named by its date alone, an hour bucket by date and both
// ends, such as 14:00–15:00.
QString TfrmTrafficHistory::BucketText(int bucket) const {
    const THistorySpan& span = reading_.Span;
    const QDateTime start = QDateTime::fromSecsSinceEpoch(span.Since + std::int64_t(bucket) * span.Step);
    if (span.Step == waldr::kHistoryDay) return start.toString(QStringLiteral("yyyy-MM-dd"));
    return start.toString(QStringLiteral("MM-dd HH:mm")) + QStringLiteral("–") +
           start.addSecs(span.Step).toString(QStringLiteral("HH:mm"));
}

std::vector<TfrmTrafficHistory::TChartSeries> TfrmTrafficHistory::ChartSeries() const {
    // The chosen program alone, or the busiest and the rest summed as one.
    std::map<std::string, std::size_t> seriesOf;
    std::vector<TChartSeries> series;
    // totals_ is sorted, so the first entries are the busiest. If kTopPrograms is 5 and there are
    // 7 programs, five get a series and two are left to the sum; with a choice, only the matching
    // program passes.
    for (const TProgramTotals& t : totals_) {
        if (chosen_ ? t.Program != *chosen_ : int(series.size()) >= kTopPrograms) continue;
        seriesOf[t.Program] = series.size();
        const QString full = ProgramName(t.Program);
        // The legend gets the last part of the path ("/usr/bin/tool" becomes "tool"), the tip the
        // whole of it.
        series.push_back({t.Program.empty() ? full : full.section(u'/', -1), full, {}, {}});
    }
    // The sum is appended last, at index kTopPrograms; FillChart recognises it by that position to
    // colour it grey.
    const bool others = !chosen_ && totals_.size() > std::size_t(kTopPrograms);
    if (others) series.push_back({LoadText(kStrOthers), LoadText(kStrOthers), {}, {}});
    // Both vectors get one slot per bucket, zero where nothing was recorded, so FillChart can
    // index them by bucket directly.
    for (TChartSeries& s : series) {
        s.Sent.assign(std::size_t(reading_.Span.Buckets), 0);
        s.Received.assign(std::size_t(reading_.Span.Buckets), 0);
    }
    for (const waldr::HistoryRow& row : reading_.Traffic) {
        const int b = Bucket(row.bucket);
        const auto found = seriesOf.find(row.text);
        // Rows outside the span are dropped, as are those of other programs while one is chosen.
        // Without a choice, a program that has no series goes into the sum.
        if (b < 0 || (found == seriesOf.end() && !others)) continue;
        TChartSeries& s = series[found == seriesOf.end() ? series.size() - 1 : found->second];
        s.Sent[std::size_t(b)] += row.sent;
        s.Received[std::size_t(b)] += row.received;
    }
    return series;
}

// Worked out afresh from reading_ and chosen_ on each call. The result has one entry per bucket;
// the lower bound of 0 keeps a negative count from turning into a huge size.
std::vector<std::uint64_t> TfrmTrafficHistory::Refusals() const {
    // Every program's refusals and the IP rules'; of one program only its own.
    std::vector<std::uint64_t> refusals(std::size_t(std::max(0, reading_.Span.Buckets)), 0);
    for (const waldr::HistoryRow& row : reading_.Traffic)
        if (const int b = Bucket(row.bucket); b >= 0 && (!chosen_ || row.text == *chosen_))
            refusals[std::size_t(b)] += row.count;
    if (!chosen_)
        for (const waldr::HistoryRow& row : reading_.IpRefusals)
            if (const int b = Bucket(row.bucket); b >= 0) refusals[std::size_t(b)] += row.count;
    return refusals;
}

// Builds the chart anew from reading_, totals_ and chosen_, which must be up to date. Old series
// go first, then the axes; new series and axes must be in the chart before they are attached to
// each other.
void TfrmTrafficHistory::FillChart() {
    QChart* chart = Chart();
    chart->removeAllSeries();
    for (QAbstractAxis* axis : chart->axes()) {
        // removeAxis hands the axis back to the caller, so it has to be deleted here;
        // removeAllSeries deletes the series itself.
        chart->removeAxis(axis);
        delete axis;
    }
    // Kept in a member because the hover handlers read it long after this method has returned.
    shownSeries_ = reading_.Status ? std::vector<TChartSeries>() : ChartSeries();
    const std::vector<std::uint64_t> refusals = Refusals();
    const int buckets = reading_.Span.Buckets;

    // The height of the tallest whole stack, not of the largest single series, since the bars
    // stand on one another.
    std::uint64_t top = 0;
    for (int b = 0; b < buckets; ++b) {
        std::uint64_t sum = 0;
        for (const TChartSeries& s : shownSeries_) sum += s.Sent[std::size_t(b)] + s.Received[std::size_t(b)];
        top = std::max(top, sum);
    }
    const auto [scale, unit] = ByteUnit(top);

    auto* bars = new QStackedBarSeries;
    bars->setBarWidth(0.8);
    for (std::size_t i = 0; i < shownSeries_.size(); ++i) {
        const TChartSeries& s = shownSeries_[i];
        auto* set = new QBarSet(s.Name);
        const bool others = !chosen_ && i == std::size_t(kTopPrograms);
        // A chosen program takes the first colour whatever its rank; the remainder keeps the index
        // inside the array.
        set->setColor(others ? kOthersColour : kSeriesColours[(chosen_ ? 0 : i) % std::size(kSeriesColours)]);
        set->setBorderColor(set->color());
        for (int b = 0; b < buckets; ++b) *set << double(s.Sent[std::size_t(b)] + s.Received[std::size_t(b)]) / scale;
        // The handler holds the index rather than a reference, as shownSeries_ is replaced with
        // each redraw, and checks index and bucket against what is there now.
        connect(set, &QBarSet::hovered, this, [this, i](bool over, int b) {
            if (!over || i >= shownSeries_.size() || b < 0 || b >= reading_.Span.Buckets) return ShowTip({});
            const TChartSeries& s = shownSeries_[i];
            const std::uint64_t sent = s.Sent[std::size_t(b)], received = s.Received[std::size_t(b)];
            ShowTip(
                Text(kStrBarTip, {s.Full.toStdString(), BucketText(b).toStdString(), ReadableBytes(sent).toStdString(),
                                  ReadableBytes(received).toStdString(), Grouped(sent + received)}));
        });
        bars->append(set);
    }
    chart->addSeries(bars);

    auto* line = new QLineSeries;
    line->setName(LoadText(kStrRefusalCount));
    QPen pen(kRefusalColour);
    pen.setWidth(2);
    line->setPen(pen);
    line->setPointsVisible(true);
    std::uint64_t mostRefused = 0;
    for (int b = 0; b < buckets; ++b) {
        // The x value is the bucket number, which is also where the bar series centres its bars,
        // so the points stand over their bars.
        line->append(b, double(refusals[std::size_t(b)]));
        mostRefused = std::max(mostRefused, refusals[std::size_t(b)]);
    }
    connect(line, &QLineSeries::hovered, this, [this](const QPointF& point, bool over) {
        // The hovered point may lie between two points of the line; rounding picks the nearer
        // bucket, 6.7 giving 7.
        const int b = int(std::lround(point.x()));
        if (!over || b < 0 || b >= reading_.Span.Buckets) return ShowTip({});
        ShowTip(Text(kStrRefusalTip, {BucketText(b).toStdString(), Grouped(Refusals()[std::size_t(b)])}));
    });
    chart->addSeries(line);

    // Time along the bottom: a label every 3 hours, every day, every 5 days.
    auto* time = new QCategoryAxis;
    time->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    time->setLabelsFont(FormFont(11));
    // Half a slot on either side leaves room for the first and last bars, which are centred on 0
    // and buckets - 1. A label at b - 0.5 thus marks the left edge of its bar, the moment the
    // bucket starts.
    time->setRange(-0.5, buckets - 0.5);
    time->setGridLineVisible(false);
    const int every = reading_.Range == THistoryRange::Day ? 3 : reading_.Range == THistoryRange::Week ? 24 : 5;
    const std::int64_t step = reading_.Span.Step;
    // Going up through the buckets also meets the axis's demand that categories be appended with
    // rising values.
    for (int b = 0; b < buckets; ++b) {
        const QDateTime start = QDateTime::fromSecsSinceEpoch(reading_.Span.Since + b * step);
        // Days are counted back from the newest bucket so that it gets a label: with 30 buckets
        // these are 29, 24, 19, 14, 9 and 4. Hour buckets go by the local clock instead, at
        // multiples of three hours for a day and at midnight for a week.
        const bool labelled = step == waldr::kHistoryDay             ? (buckets - 1 - b) % every == 0
                              : reading_.Range == THistoryRange::Day ? start.time().hour() % every == 0
                                                                     : start.time().hour() == 0;
        if (labelled)
            time->append(start.toString(reading_.Range == THistoryRange::Day ? QStringLiteral("HH:mm")
                                                                             : QStringLiteral("MM-dd")),
                         b - 0.5);
    }
    chart->addAxis(time, Qt::AlignBottom);

    auto* bytes = new QValueAxis;
    bytes->setTitleText(Text(kStrBytesAxis, {unit.toStdString()}));
    bytes->setTitleFont(FormFont(12));
    bytes->setLabelsFont(FormFont(11));
    // The lower limit of 1 keeps the axis from collapsing when there was no traffic. The range
    // must be set before applyNiceNumbers, which rounds the range it finds.
    bytes->setRange(0, std::max(1.0, double(top) / scale));
    bytes->applyNiceNumbers();
    bytes->setLabelFormat(QStringLiteral("%.4g"));
    chart->addAxis(bytes, Qt::AlignLeft);

    auto* refused = new QValueAxis;
    refused->setTitleText(LoadText(kStrRefusalCount));
    refused->setTitleFont(FormFont(12));
    refused->setLabelsFont(FormFont(11));
    refused->setTitleBrush(kRefusalColour);
    refused->setLabelsColor(kRefusalColour);
    // Labels are whole numbers, so a range of 0 to 1 would repeat the same figure on several
    // ticks; at least 4 leaves room for distinct ones.
    refused->setRange(0, std::max<double>(4, double(mostRefused)));
    refused->applyNiceNumbers();
    refused->setLabelFormat(QStringLiteral("%d"));
    // Only the byte axis draws grid lines; a second set at other heights would be hard to tell
    // apart.
    refused->setGridLineVisible(false);
    chart->addAxis(refused, Qt::AlignRight);

    // Both series share the time axis but have their own vertical one, so a few refusals remain
    // readable beside gigabytes of traffic.
    bars->attachAxis(time);
    bars->attachAxis(bytes);
    line->attachAxis(time);
    line->attachAxis(refused);

    // The summary over the chart: what is shown, in all.
    std::uint64_t sent = 0, received = 0, connections = 0, refusalsInAll = 0;
    for (const TProgramTotals& t : totals_)
        if (!chosen_ || t.Program == *chosen_) {
            sent += t.Sent;
            received += t.Received;
            connections += t.Connections;
        }
    // Summed from the buckets rather than from t.Refusals, because totals_ does not include the
    // refusals of the IP rules.
    for (std::uint64_t r : refusals) refusalsInAll += r;
    if (!reading_.Status)
        lblShown->setText(
            Text(kStrSummary, {(chosen_ ? ProgramName(*chosen_) : LoadText(kStrAllPrograms)).toStdString(),
                               ReadableBytes(sent).toStdString(), ReadableBytes(received).toStdString(),
                               Grouped(connections), Grouped(refusalsInAll)}));
    btnAll->setEnabled(chosen_.has_value());
}

// An empty text hides the tip, which is how the hover handlers report that the pointer has left.
// lastTip_ keeps the last text shown even after that.
void TfrmTrafficHistory::ShowTip(const QString& tip) {
    if (tip.isEmpty()) {
        QToolTip::hideText();
        return;
    }
    lastTip_ = tip;
    QToolTip::showText(QCursor::pos(), tip, chvTraffic);
}

}  // namespace pavise
