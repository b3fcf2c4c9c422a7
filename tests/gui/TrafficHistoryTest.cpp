// The traffic history window over a real waldr that keeps a history: three
// programs' traffic and refusals as the daemon recorded them, in the chart
// and the list, a program shown alone, the exact figures under the pointer,
// and what assistive tools read; a daemon without a state folder is said so.
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QHeaderView>
#include <QJsonArray>
#include <QLineSeries>
#include <QStackedBarSeries>
#include <QTableWidget>
#include <filesystem>

#include "AtSpiSupport.h"
#include "GuiTestSupport.h"
#include "MainFormSupport.h"
#include "ProgramSide.h"
#include "ServicesStandIn.h"
#include "WaldrNetwork.h"
#include "driverlink/DriverInterface.h"
#include "ui/TDIState.h"
#include "ui/Texts.h"
#include "ui/TrafficHistory.h"

namespace pavise {
namespace {

namespace fs = std::filesystem;
using pavise::harness::Millis;
using pavise::harness::TestNetwork;
using pavise::harness::TestProgram;

bool WaitUntil(const std::function<bool()>& ready, int ms = 15000) { return QTest::qWaitFor(ready, ms); }

// One program of the test and what it sends to the LAN's sink.
struct Sender {
    const char* name;
    std::uint64_t bytes;
};
// Sizes whose readable texts sort otherwise than their numbers ("117 KB" <
// "2.86 MB" < "781 KB"), so a list sorted by its texts shows.
constexpr Sender kSenders[] = {{"browser", 3'000'000}, {"mail-client", 800'000}, {"同步盘", 120'000}};

class HistoryWindow : public integration::WaldrNetwork {
protected:
    void SetUp() override {
        WaldrNetwork::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        device_ = std::make_unique<test::DevicePath>(socket_);
    }
    void TearDown() override {
        window_.reset();
        driver_.reset();
        device_.reset();
        WaldrNetwork::TearDown();
    }
    void KeepHistory() {
        daemon_->Stop();
        StartDaemon(nullptr, {"--state-dir", (dir_ / "state").string(), "--history-flush", "1"});
    }
    TfrmTrafficHistory& Open() {
        driver_ = std::make_unique<TDriverInterface>(nullptr, test::NoService(dir_));
        window_ = std::make_unique<TfrmTrafficHistory>(driver_.get());
        window_->move(60, 40);
        window_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        return *window_;
    }
    // Reads the range again until `ready` holds of what the window shows.
    bool ReadUntil(THistoryRange range, const std::function<bool()>& ready) {
        return WaitUntil([&] {
            if (window_->Reading()) return false;
            if (ready()) return true;
            window_->ShowRange(range);
            return false;
        });
    }
    // A copy of the TCP probe under `name`, for a program of its own.
    std::string Copy(const char* name) const {
        const fs::path bin = dir_ / "bin";
        fs::create_directories(bin);
        fs::copy_file(TestProgram("tcp_probe"), bin / name, fs::copy_options::overwrite_existing);
        return (bin / name).string();
    }
    int Row(const std::string& program) const {
        QTableWidget* grid = window_->grdPrograms;
        for (int r = 0; r < grid->rowCount(); ++r)
            if (grid->item(r, 0)->data(Qt::UserRole).toString().toStdString() == program) return r;
        return -1;
    }
    // The list as text, for failure messages.
    std::string Dump() const {
        std::string out;
        QTableWidget* grid = window_->grdPrograms;
        for (int r = 0; r < grid->rowCount(); ++r) {
            for (int c = 0; c < grid->columnCount(); ++c) out += grid->item(r, c)->text().toStdString() + " | ";
            out += "\n";
        }
        return out + window_->lblMessage->text().toStdString();
    }
    std::uint64_t Number(int row, int column) const {
        return window_->grdPrograms->item(row, column)->data(Qt::UserRole).toULongLong();
    }
    QStackedBarSeries* Bars() const {
        for (QAbstractSeries* s : window_->Chart()->series())
            if (auto* bars = qobject_cast<QStackedBarSeries*>(s)) return bars;
        return nullptr;
    }
    QLineSeries* RefusalLine() const {
        for (QAbstractSeries* s : window_->Chart()->series())
            if (auto* line = qobject_cast<QLineSeries*>(s)) return line;
        return nullptr;
    }
    // The chart's bar sets by their legend's names: the programs' file names.
    QStringList SetNames() const {
        QStringList names;
        if (QStackedBarSeries* bars = Bars())
            for (QBarSet* set : bars->barSets()) names << set->label();
        return names;
    }

    std::unique_ptr<test::DevicePath> device_;
    std::unique_ptr<TDriverInterface> driver_;
    std::unique_ptr<TfrmTrafficHistory> window_;
};

TEST_F(HistoryWindow, ThreeProgramsTrafficAndRefusalsAreChartedListedAndReadAloud) {
    KeepHistory();
    net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), "8080", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), 8080));
    std::vector<std::string> paths;
    {
        // The transport's counts are taken while the filter and per-program control are on, as in the program.
        LoadLevel("middle");
        integration::ProgramSide control(socket_, [](const waldr::AppRequest&) { return true; });
        ASSERT_TRUE(control.Opened());
        for (const Sender& s : kSenders) {
            paths.push_back(Copy(s.name));
            auto& probe = SpawnInCgroup(net_->Workstation(), {paths.back(), TestNetwork::kLanAddress, "8080", "--send",
                                                              std::to_string(s.bytes), "--timeout", "5000"});
            ASSERT_EQ(probe.Wait(Millis(15000)), 0) << s.name << probe.Output();
        }
    }
    // Refusals of both kinds: pings the IP rules drop, and 同步盘's connections per-program control refuses.
    LoadRule(integration::BlockEveryReceived());
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(Ping(net_->Lan(), TestNetwork::kWorkstationAddress));
    ASSERT_TRUE(Ctl({"filter", "off"}).Ok());
    {
        integration::ProgramSide control(socket_, [](const waldr::AppRequest&) { return false; });
        ASSERT_TRUE(control.Opened());
        for (int i = 0; i < 3; ++i) {
            auto& refused =
                SpawnInCgroup(net_->Workstation(), {paths[2], TestNetwork::kLanAddress, "8080", "--timeout", "1500"});
            EXPECT_EQ(refused.Wait(Millis(10000)), 1) << "refused";
        }
    }

    TfrmTrafficHistory& window = Open();
    ASSERT_TRUE(ReadUntil(THistoryRange::Day, [&] {
        return Row(paths[0]) >= 0 && Row(paths[1]) >= 0 && Row(paths[2]) >= 0 && Number(Row(paths[2]), 4) >= 3;
    })) << Dump();
    EXPECT_FALSE(window.lblMessage->isVisible());

    // The list: each program's bytes as its peer counted them (± headers), busiest first.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(kSenders[i].name);
        const int row = Row(paths[i]);
        EXPECT_EQ(row, int(i));
        // Segments sent again under load crossed the wire again and are counted again.
        EXPECT_NEAR(double(Number(row, 1)), double(kSenders[i].bytes), kSenders[i].bytes * 0.05);
        EXPECT_EQ(window.grdPrograms->item(row, 1)->text(), ReadableBytes(Number(row, 1)));
        EXPECT_GE(Number(row, 3), 1u) << "connections";
    }
    EXPECT_EQ(Number(Row(paths[0]), 4), 0u);
    EXPECT_EQ(Number(Row(paths[2]), 4), 3u) << "同步盘's three refused connections";
    // Sorted by the numbers, not by their texts.
    window.grdPrograms->sortByColumn(1, Qt::AscendingOrder);
    EXPECT_EQ(Row(paths[2]), 0);
    EXPECT_EQ(Row(paths[1]), 1);
    EXPECT_EQ(Row(paths[0]), 2);

    // The chart: a set per program, stacked in the hour that holds now; the
    // refusals of both kinds on the second axis.
    ASSERT_NE(Bars(), nullptr);
    for (const Sender& s : kSenders) EXPECT_TRUE(SetNames().contains(QString::fromUtf8(s.name)));
    ASSERT_NE(RefusalLine(), nullptr);
    ASSERT_EQ(RefusalLine()->count(), 24);
    EXPECT_GE(RefusalLine()->at(23).y(), 3 + 2) << "3 connections and 2 pings refused";
    test::SaveScreenshot(QStringLiteral("traffic_history_24h"), &window);

    // What the pointer shows over the browser's bar: the program, the hour and the exact bytes.
    QBarSet* browser = Bars()->barSets().at(SetNames().indexOf(QStringLiteral("browser")));
    const double below = [&] {
        double sum = 0;
        for (QBarSet* set : Bars()->barSets()) {
            if (set == browser) break;
            sum += set->at(23);
        }
        return sum;
    }();
    const QPointF middle = window.Chart()->mapToPosition(QPointF(23, below + browser->at(23) / 2), Bars());
    const QPoint inView = window.chvTraffic->mapFromScene(window.Chart()->mapToScene(middle));
    QTest::mouseMove(window.chvTraffic->viewport(), inView);
    ASSERT_TRUE(WaitUntil([&] { return window.LastTip().contains(QString::fromStdString(paths[0])); }, 3000))
        << window.LastTip().toStdString();
    const std::uint64_t browserBytes = Number(Row(paths[0]), 1) + Number(Row(paths[0]), 2);
    EXPECT_TRUE(window.LastTip().contains(QLocale(QLocale::English).toString(qulonglong(browserBytes)) + u' '))
        << window.LastTip().toStdString();
    EXPECT_TRUE(window.LastTip().contains(QStringLiteral(":00–"))) << "the hour";

    // Read aloud: the list as a table under its headers, the range buttons by their captions.
    const QJsonObject read = test::ReadThroughAtSpi();
    const QJsonArray tables = read[QStringLiteral("tables")].toArray();
    ASSERT_EQ(tables.size(), 1);
    bool readSync = false;
    for (const QJsonValue& row : tables[0].toArray()) {
        const QJsonObject cells = row.toObject();
        if (cells[QStringLiteral("程序")].toString() != QString::fromStdString(paths[2])) continue;
        readSync = true;
        EXPECT_EQ(cells[QStringLiteral("发送")].toString(), ReadableBytes(Number(Row(paths[2]), 1)));
        EXPECT_EQ(cells[QStringLiteral("拒绝")].toString(), QStringLiteral("3"));
    }
    EXPECT_TRUE(readSync);
    const QJsonArray buttons = read[QStringLiteral("buttons")].toArray();
    for (const char* caption : {"最近24小时", "最近7天", "最近30天", "显示全部程序"})
        EXPECT_TRUE(buttons.contains(QString::fromUtf8(caption))) << caption;
    QStringList named;
    for (const QJsonValue& node : read[QStringLiteral("named")].toArray()) named << node.toArray()[1].toString();
    EXPECT_TRUE(named.contains(QStringLiteral("流量历史"))) << named.join(u'|').toStdString();
    EXPECT_TRUE(named.contains(window.lblShown->text())) << named.join(u'|').toStdString();

    // One program chosen in the list is shown alone, its refusals only; 显示全部程序 brings the rest back.
    window.grdPrograms->selectRow(Row(paths[1]));
    EXPECT_EQ(window.ChosenProgram(), paths[1]);
    EXPECT_EQ(SetNames(), QStringList{QStringLiteral("mail-client")});
    EXPECT_EQ(RefusalLine()->at(23).y(), 0);
    EXPECT_TRUE(window.lblShown->text().startsWith(QString::fromStdString(paths[1])));
    QTest::mouseClick(window.btnAll, Qt::LeftButton);
    EXPECT_EQ(window.ChosenProgram(), std::nullopt);
    EXPECT_EQ(SetNames().size(), 3);

    // A week by the hour: the same traffic in the last of 168 hours.
    window.ShowRange(THistoryRange::Week);
    ASSERT_TRUE(WaitUntil([&] { return !window.Reading() && RefusalLine() && RefusalLine()->count() == 168; }));
    EXPECT_EQ(SetNames().size(), 3);
    test::SaveScreenshot(QStringLiteral("traffic_history_7d"), &window);
    window.ShowRange(THistoryRange::Month);
    ASSERT_TRUE(WaitUntil([&] { return !window.Reading() && RefusalLine() && RefusalLine()->count() == 30; }));
    EXPECT_EQ(Row(paths[0]), 2) << "the list keeps the order its user chose";
    test::SaveScreenshot(QStringLiteral("traffic_history_30d"), &window);
}

TEST_F(HistoryWindow, ADaemonWithoutAStateFolderIsSaidToKeepNoHistory) {
    TfrmTrafficHistory& window = Open();
    ASSERT_TRUE(WaitUntil([&] { return window.lblMessage->isVisible(); }));
    EXPECT_EQ(window.lblMessage->text(), LoadText(50074));
    EXPECT_FALSE(window.chvTraffic->isVisible());
    EXPECT_EQ(window.grdPrograms->rowCount(), 0);
    test::SaveScreenshot(QStringLiteral("traffic_history_none"), &window);
}

// The usage view's button asks for the history of the program chosen in its
// tree; of every program while none is, or a line below one is.
TEST(HistoryWindowOpening, TheUsageViewAsksForTheChosenProgramsHistory) {
    test::MainFormHost host;
    test::ServicesStandIn services(host.folder.dir);
    TfrmTDIState view(services, nullptr);
    view.show();
    auto* program = new TTDINode;
    program->Data.Path = "/usr/bin/curl";
    program->setText(0, QStringLiteral("curl"));
    view.trvTDIState->addTopLevelItem(program);
    auto* line = new TTDINode;
    program->addChild(line);
    const struct {
        QTreeWidgetItem* chosen;
        std::string asked;
    } cases[] = {{nullptr, ""}, {program, "/usr/bin/curl"}, {line, ""}};
    for (const auto& c : cases) {
        services.historyShown.clear();
        view.trvTDIState->setCurrentItem(c.chosen);
        QTest::mouseClick(view.btnHistory, Qt::LeftButton);
        EXPECT_EQ(services.historyShown, std::vector<std::string>{c.asked});
    }
}

}  // namespace
}  // namespace pavise
