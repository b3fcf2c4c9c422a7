// The IP rules list and the IP rule editor over a main form's program folder:
// the grid's texts and greyed rules, toggling, moving, deleting, the editor's
// controls and its rules, and, with a real waldr in a test network, a rule
// edited and applied at the custom level judging real pings.
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <fstream>
#include <functional>
#include <sstream>

#include "DaemonFixture.h"
#include "store/ConfigData.h"
#include "ui/IPRulesEdit.h"
#include "ui/IPRulesList.h"
#include "ui/MessageDlg.h"

namespace pavise {
namespace {

using test::MainFormHost;

std::string ReadAll(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are on disk, so two reads compare exactly. A file that
    // cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs `act` on the dialog of type D as soon as one is showing (it may be
// modal, so this is set up before the call that shows it).
template <typename D>
void OnDialog(std::function<void(D&)> act) {
    // The caller usually blocks in a modal exec() right after this returns, so the search runs
    // from a timer that the dialog's own event loop keeps firing. `act` is captured by value
    // because this function has long returned by then; what `act` itself refers to must live until
    // the dialog closes.
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<D*>(w);
            if (!dialog || !dialog->isVisible()) continue;
            // Stopped before anything else, because the wait below and `act` run the event loop
            // again, and another tick would run `act` a second time on the same dialog.
            timer->stop();
            timer->deleteLater();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
            act(*dialog);
            return;
        }
    });
    timer->start();
}

void ClickTab(TfrmIPRulesEdit& editor, int page) {
    // The page number is the tab's index in the bar, the same numbering as the editor's pg
    // constants.
    QTabBar* bar = editor.pgcIP->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(page).center());
}

// Types the text key by key (Chinese too, as an input method hands it over).
void Type(QWidget* widget, const QString& text) {
    // Chinese characters have no Qt key code, so the key is unknown and the widget takes the
    // character from the event's text. Each character is an event of its own, so checks made while
    // typing see every intermediate value.
    for (QChar c : text) QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

void Retype(QLineEdit* edit, const QString& text) {
    // Clears the edit by keyboard and then types, so the edit's handlers run as they would for a
    // user; setText would skip the checks on single keystrokes.
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    Type(edit, text);
}

// Field and Number read the record under the table's cursor, so a test calls GoTo first unless the
// step before is itself expected to leave the cursor on the rule.
std::string Field(const char* name) { return store::DM->tblIPRules.FieldByName(name).AsString(); }
int Number(const char* name) { return store::DM->tblIPRules.FieldByName(name).AsInteger(); }

// Puts the cursor on the rule of that name.
void GoTo(const std::string& name) { ASSERT_TRUE(store::DM->tblIPRules.Locate("Name", name)) << name; }

// The rule names in grid order.
std::vector<std::string> Names() {
    std::vector<std::string> names;
    // Reads the stored records by index and not through the cursor, so a test can compare the
    // order without losing its current rule.
    const store::TdxMemData& table = store::DM->tblIPRules;
    const std::size_t name = table.FieldByName("Name").Index();
    for (std::size_t i = 0; i < table.StoredRecordCount(); ++i) names.push_back(table.StoredRecord(i).at(name).text);
    return names;
}

// The list as the console embeds it, in a window of its own, over a main form
// without a daemon.
class IPRulesWindow : public testing::Test {
protected:
    void SetUp() override {
        // The main form has to be started first: Open() builds the list over frmMain.
        host.Start();
        Open();
    }
    // The list goes before the host member is destroyed, since it was built over the host's main
    // form.
    void TearDown() override { Close(); }
    void Open() {
        // Created without a parent, so the fixture owns the list and Close() has to delete it.
        list = new TfrmIPRulesList(*frmMain, nullptr);
        frmIPRulesList = list;
        TfrmMain::ApplyColourScheme(list);
        list->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(list));
    }
    void Close() {
        delete list;
        // Reset so that a further Close(), such as the one in TearDown, deletes nothing twice.
        list = nullptr;
    }
    QModelIndex Cell(const std::string& name, const char* field) {
        // Finding the row moves the table's cursor to that rule, a side effect callers must allow
        // for. RecNo counts from 1 and model rows from 0, hence the minus one below.
        GoTo(name);
        return list->grdIPRules->model()->index(store::DM->tblIPRules.RecNo() - 1, list->FieldColumn(field));
    }
    void ClickCell(const QModelIndex& index) {
        // Scrolled into view first, because a row outside the visible part has no place in the
        // viewport that could be clicked. The click goes to the viewport, which is the widget that
        // receives an item view's mouse events.
        list->grdIPRules->scrollTo(index);
        QTest::mouseClick(list->grdIPRules->viewport(), Qt::LeftButton, {},
                          list->grdIPRules->visualRect(index).center());
    }
    std::filesystem::path RuleFile() const { return host.folder.dir / "rules" / "IPRule.dat"; }

    // Names a path where no daemon listens. Declared before `host`, so it is in place when the
    // host is built and is destroyed after it.
    test::DevicePath device{"/nonexistent/WALDR"};
    MainFormHost host;
    TfrmIPRulesList* list = nullptr;
};

TEST_F(IPRulesWindow, GridTextsFollowTheRuleFields) {
    store::TdxMemData& table = store::DM->tblIPRules;
    struct Case {
        int remotePort, remotePort2, localPort, localPort2, ipType;
        const char* address;
        const char* remoteText;
        const char* localText;
        const char* addressText;
    };
    // A first port of 0 means any port whatever the second one holds: remote 0 and 2000, like
    // local 0 and 7, give 任何端口. A remote port with no second one shows alone (1000), while 1 and 2
    // show as a range. Address types 2 and 3 show the stored address without its padding blanks,
    // and the unknown type 9 reads 任何 even though an address is stored.
    const Case cases[] = {
        {0, 2000, 1000, 2000, 0, "", "任何端口", "1000 - 2000", "任何"},
        {1000, 0, 65535, 65535, 1, "", "1000", "65535 - 65535", "局域网"},
        {80, 0, 0, 7, 2, "10.1.2.3", "80", "任何端口", "10.1.2.3"},
        {1, 2, 0, 0, 3, "192.168.  1.  0", "1 - 2", "任何端口", "192.168.1.0"},
        {0, 0, 0, 0, 9, "10.1.2.3", "任何端口", "任何端口", "任何"},
    };
    for (const Case& c : cases) {
        // Every case overwrites the same first record, so each sets all the fields that the three
        // texts depend on.
        table.First();
        table.Edit();
        table.FieldByName("RemotePort").SetAsInteger(c.remotePort);
        table.FieldByName("RemotePort2").SetAsInteger(c.remotePort2);
        table.FieldByName("LocalPort").SetAsInteger(c.localPort);
        table.FieldByName("LocalPort2").SetAsInteger(c.localPort2);
        table.FieldByName("RemoteIPType").SetAsInteger(c.ipType);
        table.FieldByName("RemoteIP").SetAsString(c.address);
        table.Post();
        const int row = table.RecNo() - 1;
        EXPECT_EQ(IPRuleCellText(table, row, "RemotePort"), QString::fromUtf8(c.remoteText));
        EXPECT_EQ(IPRuleCellText(table, row, "LocalPort"), QString::fromUtf8(c.localText));
        EXPECT_EQ(IPRuleCellText(table, row, "RemoteIP"), QString::fromUtf8(c.addressText));
    }
    GoTo("允许局域网RPC服务");
    EXPECT_EQ(IPRuleCellText(table, table.RecNo() - 1, "ProtocolOnIP"), QStringLiteral("TCP"));
    // No text comes back for Name: it is not a column whose text this function makes up from the
    // fields.
    EXPECT_FALSE(IPRuleCellText(table, table.RecNo() - 1, "Name"));
    // Grouped by protocol, ordered by priority within a group.
    const std::vector<std::string> names = Names();
    EXPECT_EQ(names.front(), "信任局域网");
    EXPECT_EQ(names.back(), "禁止访问UDP服务");
}

TEST_F(IPRulesWindow, InactiveRulesAreGreyedAndKeepTheirIcons) {
    // 信任局域网 is off, 允许局域网Ping本机 on; both name cells are unselected.
    const auto darkest = [&](const std::string& name, const char* field) {
        // The cell is looked up before the selection is parked on another row, so neither cell is
        // painted in selection colours. Scrolling comes last because changing the current cell can
        // itself scroll the grid and move the rectangle to be grabbed.
        const QModelIndex cell = Cell(name, field);
        list->grdIPRules->setCurrentIndex(Cell("禁止其他连接", "Direction"));
        list->grdIPRules->scrollTo(cell);
        const QImage image = list->grdIPRules->viewport()->grab(list->grdIPRules->visualRect(cell)).toImage();
        int darkest = 255;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) darkest = std::min(darkest, qGray(image.pixel(x, y)));
        return darkest;
    };
    // The darkest pixel stands for the text colour. Greyed text must stay at 0x60 (96) or lighter
    // and active text must go below 0x40 (64); the gap between them keeps font smoothing from
    // deciding the result.
    EXPECT_GE(darkest("信任局域网", "Name"), 0x60);
    EXPECT_LT(darkest("允许局域网Ping本机", "Name"), 0x40);
    EXPECT_GE(darkest("信任局域网", "ProtocolOnIP"), 0x60);
    // Both pass: the same icon, whether the rule is on or off.
    const auto picture = [&](const std::string& name) {
        const QModelIndex cell = Cell(name, "FilterAction");
        list->grdIPRules->setCurrentIndex(Cell("禁止其他连接", "Direction"));
        list->grdIPRules->scrollTo(cell);
        return list->grdIPRules->viewport()->grab(list->grdIPRules->visualRect(cell)).toImage();
    };
    // Compared pixel for pixel, so an icon drawn greyed or faded for the inactive rule would fail
    // here.
    EXPECT_EQ(picture("信任局域网"), picture("允许局域网Ping本机"));
    test::SaveScreenshot(QStringLiteral("ip_rules_list"), list);
}

TEST_F(IPRulesWindow, ClickingTheCheckColumnTogglesOnlyInMemory) {
    // Kept to show at the end that three toggles and closing the window have not touched the file
    // on disk.
    const std::string before = ReadAll(RuleFile());
    ClickCell(Cell("信任局域网", "Use"));
    GoTo("信任局域网");
    EXPECT_EQ(Number("Use"), 1);
    ClickCell(Cell("信任局域网", "Use"));
    GoTo("信任局域网");
    EXPECT_EQ(Number("Use"), 0);
    // Any other column only selects.
    ClickCell(Cell("允许局域网Ping本机", "Name"));
    EXPECT_EQ(Field("Name"), "允许局域网Ping本机");
    EXPECT_EQ(Number("Use"), 1);
    ClickCell(Cell("允许局域网Ping本机", "Use"));
    GoTo("允许局域网Ping本机");
    EXPECT_EQ(Number("Use"), 0);

    // Closing the window without save/apply drops the change.
    Close();
    EXPECT_EQ(ReadAll(RuleFile()), before);
    Open();
    // The rule is on again after reopening, so the toggle made in memory did not survive the
    // closed window.
    GoTo("允许局域网Ping本机");
    EXPECT_EQ(Number("Use"), 1);
}

TEST_F(IPRulesWindow, ClickOnAnEmptyTableChangesNothing) {
    store::TdxMemData& table = store::DM->tblIPRules;
    while (!table.IsEmpty()) table.Delete();
    // The point is where the first row would be. With no row there, the click must neither add a
    // record nor leave the table in an edit state.
    QTest::mouseClick(list->grdIPRules->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_TRUE(table.IsEmpty());
    EXPECT_EQ(table.State(), store::TDataSetState::dsBrowse);
}

TEST_F(IPRulesWindow, MovingStaysWithinTheProtocolGroup) {
    const std::vector<std::string> shipped = Names();
    // The first ICMP rule has an IP rule above it; the first TCP rule an ICMP one.
    for (const char* first : {"允许局域网Ping本机", "允许局域网RPC服务", "信任局域网"}) {
        // Each of these rules is the first of its protocol group, so moving up must do nothing,
        // even where a rule of another group stands directly above. The cursor has to stay on the
        // clicked rule as well.
        ClickCell(Cell(first, "Name"));
        QTest::mouseClick(list->btnMoveUp, Qt::LeftButton);
        EXPECT_EQ(Names(), shipped) << first;
        EXPECT_EQ(Field("Name"), first);
    }
    // This is the last rule of the whole list, so there is no row below it to change places with.
    ClickCell(Cell("禁止访问UDP服务", "Name"));
    QTest::mouseClick(list->btnMoveDown, Qt::LeftButton);
    EXPECT_EQ(Names(), shipped);
    // The last TCP rule has a UDP rule below it.
    ClickCell(Cell("禁止其他连接", "Name"));
    QTest::mouseClick(list->btnMoveDown, Qt::LeftButton);
    EXPECT_EQ(Names(), shipped);

    // Within the group the two rules change places and keep their priorities' set.
    ClickCell(Cell("允许局域网Ping本机", "Name"));
    QTest::mouseClick(list->btnMoveDown, Qt::LeftButton);
    EXPECT_EQ(Field("Name"), "允许局域网Ping本机");
    // The OrderID is made of the EtherType, the protocol and a priority in hexadecimal:
    // 0800-01-0014 is IP, ICMP, 20. The moved rule takes the 20 of its neighbour, which gets the
    // 10 (000A) in return, so no new priority appears.
    EXPECT_EQ(Field("OrderID"), "0800-01-0014");
    std::vector<std::string> swapped = shipped;
    std::swap(swapped[2], swapped[3]);
    EXPECT_EQ(Names(), swapped);
    // The opposite move must restore both the order and the rule's original priority, which shows
    // that the exchange loses nothing.
    QTest::mouseClick(list->btnMoveUp, Qt::LeftButton);
    EXPECT_EQ(Names(), shipped);
    EXPECT_EQ(Field("OrderID"), "0800-01-000A");
    // The grid's selection follows the moved rule.
    EXPECT_EQ(list->grdIPRules->currentIndex().row(), store::DM->tblIPRules.RecNo() - 1);
}

TEST_F(IPRulesWindow, DeleteAsksAndSavesOnlyWhenConfirmed) {
    const std::size_t count = Names().size();
    const std::string before = ReadAll(RuleFile());
    ClickCell(Cell("禁止Ping本机", "Name"));
    QString asked;
    // Set up before the click on btnDelete, because that click does not return until the question
    // has been answered. `asked` is therefore filled in by the time it is checked.
    OnDialog<TfrmMessageDlg>([&](TfrmMessageDlg& d) {
        asked = d.lblMsg->text();
        QTest::mouseClick(d.btnNo, Qt::LeftButton);
    });
    QTest::mouseClick(list->btnDelete, Qt::LeftButton);
    EXPECT_EQ(asked, QStringLiteral("确定删除该规则？"));
    EXPECT_EQ(Names().size(), count);
    EXPECT_EQ(ReadAll(RuleFile()), before);

    OnDialog<TfrmMessageDlg>([](TfrmMessageDlg& d) { QTest::mouseClick(d.btnYes, Qt::LeftButton); });
    QTest::mouseClick(list->btnDelete, Qt::LeftButton);
    EXPECT_EQ(Names().size(), count - 1);
    // Reopening without a click on btnSave shows that a confirmed deletion is written at once,
    // unlike a toggle in the check column.
    Close();
    Open();
    EXPECT_EQ(Names().size(), count - 1);
    EXPECT_FALSE(store::DM->tblIPRules.Locate("Name", "禁止Ping本机"));
}

TEST_F(IPRulesWindow, SaveApplySelectsTheCustomLevelAndWritesTheFile) {
    // Starts from another level, so that the change to the custom level can only come from the
    // save.
    frmMain->Config()->SaftyLevel = store::slMiddle;
    ClickCell(Cell("信任局域网", "Use"));
    // Moves to a rule other than the changed one, so the check below shows that saving keeps the
    // user's place in the list.
    ClickCell(Cell("禁止其他连接", "Name"));
    QTest::mouseClick(list->btnSave, Qt::LeftButton);
    EXPECT_EQ(frmMain->Config()->SaftyLevel, store::slCustom);
    EXPECT_EQ(Field("Name"), "禁止其他连接");
    Close();
    Open();
    GoTo("信任局域网");
    EXPECT_EQ(Number("Use"), 1);
}

// ---------------------------------------------------------------- the editor

class IPRuleEditor : public IPRulesWindow {
protected:
    // Opens the cached editor on the rule (修改), runs `act`, and returns once
    // the editor has closed.
    void EditRule(const std::string& name, std::function<void(TfrmIPRulesEdit&)> act) {
        ClickCell(Cell(name, "Name"));
        // Prepared before btnEdit is clicked, as the click blocks while the editor is open. `act`
        // must end with epShadowBtn3, which saves, or epShadowBtn4, which gives up; otherwise the
        // test hangs.
        OnDialog<TfrmIPRulesEdit>(act);
        QTest::mouseClick(list->btnEdit, Qt::LeftButton);
        // Whichever way the editor was closed, no half-finished edit may stay open on the table,
        // since later steps move its cursor.
        EXPECT_EQ(store::DM->tblIPRules.State(), store::TDataSetState::dsBrowse);
    }
};

TEST_F(IPRuleEditor, AuthorisedPortsLoadAsTheBoxAndSaveAsTheyWere) {
    for (const char* rule : {"允许已授权程序的端口", "允许已授权程序的UDP端口"}) {
        const bool udp = std::string(rule).find("UDP") != std::string::npos;
        EditRule(rule, [&](TfrmIPRulesEdit& e) {
            EXPECT_EQ(e.pgcIP->currentIndex(), udp ? TfrmIPRulesEdit::pgUDP : TfrmIPRulesEdit::pgTCP);
            QCheckBox* box = udp ? e.ckbUDPValidPort : e.ckbTCPValidPort;
            for (QLineEdit* edit : udp ? std::vector<QLineEdit*>{e.edtUDPLocalPort, e.edtUDPLocalPort2}
                                       : std::vector<QLineEdit*>{e.edtTCPLocalPort, e.edtTCPLocalPort2}) {
                // Local ports 65535 to 65535 stand for the ports of authorised programs. The
                // editor shows them as a ticked box with blank, disabled edits and not as numbers,
                // and saving must turn the box back into the same pair.
                EXPECT_TRUE(edit->text().isEmpty());
                EXPECT_FALSE(edit->isEnabled());
            }
            EXPECT_TRUE(box->isChecked());
            QTest::mouseClick(e.epShadowBtn3, Qt::LeftButton);
        });
        GoTo(rule);
        EXPECT_EQ(Number("LocalPort"), 65535);
        EXPECT_EQ(Number("LocalPort2"), 65535);
    }
    // Unticking the box enables the local edits again.
    EditRule("允许已授权程序的端口", [](TfrmIPRulesEdit& e) {
        // Clicks six pixels from the left edge, on the box itself: the centre of a wide check box
        // may lie beyond its label.
        QTest::mouseClick(e.ckbTCPValidPort, Qt::LeftButton, {}, QPoint(6, e.ckbTCPValidPort->height() / 2));
        EXPECT_TRUE(e.edtTCPLocalPort->isEnabled());
        QTest::mouseClick(e.epShadowBtn4, Qt::LeftButton);
    });
}

TEST_F(IPRuleEditor, NumbersOutOfRangeAreRefusedWithTheMessage) {
    EditRule("禁止其他连接", [&](TfrmIPRulesEdit& e) {
        struct Case {
            QLineEdit* edit;
            const char* typed;
            const char* kept;
            const char* message;  // empty: none
        };
        // The check runs on every keystroke: 7000 is still accepted, then the fifth digit makes
        // 70000, which clears the edit and gives one message. 65535 is the highest value allowed.
        // Characters other than digits are dropped silently, so 1a2b-3 leaves 123.
        const Case cases[] = {
            {e.edtTCPRemotePort, "7000", "7000", ""},
            {e.edtTCPRemotePort, "70000", "", "值必须在0－65535之间。"},
            {e.edtTCPLocalPort2, "65535", "65535", ""},
            {e.edtTCPLocalPort, "1a2b-3", "123", ""},
        };
        for (const Case& c : cases) {
            // Emptied for each case, so that the comparison covers only the messages of that one
            // entry.
            host.messages.clear();
            Retype(c.edit, QString::fromUtf8(c.typed));
            EXPECT_EQ(c.edit->text(), QString::fromUtf8(c.kept)) << c.typed;
            EXPECT_EQ(host.messages, *c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{})
                << c.typed;
        }
        ClickTab(e, TfrmIPRulesEdit::pgICMP);
        host.messages.clear();
        Retype(e.edtICMPType, QStringLiteral("255"));
        EXPECT_EQ(e.edtICMPType->text(), QStringLiteral("255"));
        EXPECT_TRUE(host.messages.empty());
        // The ICMP edits have a limit of their own, 255. Here 2 and 25 pass, and the last digit
        // makes 256 and clears the edit.
        Retype(e.edtICMPCode, QStringLiteral("256"));
        EXPECT_EQ(e.edtICMPCode->text(), QString());
        EXPECT_EQ(host.messages, std::vector<std::string>{"值必须在0－255之间。"});
        QTest::mouseClick(e.epShadowBtn4, Qt::LeftButton);
    });
}

TEST_F(IPRuleEditor, AnotherPageChangesOnlyTheProtocol) {
    GoTo("禁止其他连接");
    // Remembered because saving from the ICMP page must leave the fields of the TCP page as they
    // were, although the rule no longer uses them.
    const int localPort = Number("LocalPort"), flags = Number("TCPFlags");
    EditRule("禁止其他连接", [](TfrmIPRulesEdit& e) {
        EXPECT_TRUE(e.ckbSYN->isChecked());
        EXPECT_FALSE(e.ckbACK->isChecked());
        ClickTab(e, TfrmIPRulesEdit::pgICMP);
        QTest::mouseClick(e.epShadowBtn3, Qt::LeftButton);
    });
    GoTo("禁止其他连接");
    EXPECT_EQ(Number("ProtocolOnIP"), 1);
    EXPECT_EQ(Number("LocalPort"), localPort);
    EXPECT_EQ(Number("TCPFlags"), flags);
    // The protocol is part of the OrderID, so the rule also moves from the TCP group into the ICMP
    // group, whose prefix is 0800-01.
    EXPECT_EQ(Field("OrderID").substr(0, 7), "0800-01");
}

TEST_F(IPRuleEditor, LeavingTheAddressSetsItsClassMask) {
    EditRule("信任局域网", [](TfrmIPRulesEdit& e) {
        e.cbbRemoteIPType->setCurrentIndex(store::ritNetwork);
        EXPECT_TRUE(e.edtRemoteIPMask->isVisible());
        // The mask follows from the first number of the address: 10 gives the class A mask, 172
        // class B and 192 class C. 224 lies beyond class C and gets the mask of a single host.
        const std::pair<const char*, const char*> cases[] = {
            {"10.1.2.3", "255.0.0.0"},
            {"172.16.0.1", "255.255.0.0"},
            {"192.168.1.1", "255.255.255.0"},
            {"224.0.0.1", "255.255.255.255"},
        };
        for (const auto& [address, mask] : cases) {
            Retype(e.edtRemoteIP, QString::fromLatin1(address));
            // The mask is filled in when the address edit loses the focus, not while typing.
            // Pending events are then processed so that the change is done before the texts are
            // read.
            e.edtName->setFocus();
            QApplication::processEvents();
            EXPECT_EQ(e.edtRemoteIP->text(), QString::fromLatin1(address));
            EXPECT_EQ(e.edtRemoteIPMask->text(), QString::fromLatin1(mask)) << address;
        }
        // 任何地址 hides the edits but their texts are still saved.
        e.cbbRemoteIPType->setCurrentIndex(store::ritAny);
        EXPECT_FALSE(e.edtRemoteIP->isVisible());
        EXPECT_FALSE(e.lblIPMask->isVisible());
        e.cbbRemoteIPType->setCurrentIndex(store::ritAddress);
        EXPECT_TRUE(e.edtRemoteIP->isVisible());
        EXPECT_FALSE(e.edtRemoteIPMask->isVisible());
        // Saved with the address hidden, so the table gets type 0 together with the last address
        // and mask typed above.
        e.cbbRemoteIPType->setCurrentIndex(store::ritAny);
        QTest::mouseClick(e.epShadowBtn3, Qt::LeftButton);
    });
    GoTo("信任局域网");
    EXPECT_EQ(Number("RemoteIPType"), 0);
    EXPECT_EQ(Field("RemoteIP"), "224.0.0.1");
    EXPECT_EQ(Field("RemoteIPMask"), "255.255.255.255");
}

TEST_F(IPRuleEditor, WithoutLoggingThereIsNoAlertOrSound) {
    GoTo("禁止访问RPC和NetBIOS");
    // Makes sure the rule starts with an alert and a sound, as otherwise the 0 checked at the end
    // would prove nothing.
    ASSERT_EQ(Number("AlertType"), 13);
    EditRule("禁止访问RPC和NetBIOS", [](TfrmIPRulesEdit& e) {
        EXPECT_TRUE(e.ckbActionAlert->isChecked());
        EXPECT_TRUE(e.ckbActionSound->isEnabled());
        QTest::mouseClick(e.ckbActionLog, Qt::LeftButton, {}, QPoint(6, e.ckbActionLog->height() / 2));
        // Taking away the log must untick both boxes as well as disable the alert: a box that was
        // only disabled but still ticked could be saved with the rule.
        EXPECT_FALSE(e.ckbActionAlert->isChecked());
        EXPECT_FALSE(e.ckbActionSound->isChecked());
        EXPECT_FALSE(e.ckbActionAlert->isEnabled());
        QTest::mouseClick(e.epShadowBtn3, Qt::LeftButton);
    });
    GoTo("禁止访问RPC和NetBIOS");
    EXPECT_EQ(Number("AlertType"), 0);
}

TEST_F(IPRuleEditor, DescriptionKeepsItsLineBreaks) {
    store::TdxMemData& table = store::DM->tblIPRules;
    GoTo("禁止Ping本机");
    table.Edit();
    table.FieldByName("FilterDesc").SetAsString("第一行\r\n第二行");
    table.Post();
    // The table holds CR LF line breaks while the memos use a single LF. The list's memo shows the
    // new text as soon as the record is posted.
    EXPECT_EQ(list->DBMemo1->toPlainText(), QStringLiteral("第一行\n第二行"));
    EditRule("禁止Ping本机", [](TfrmIPRulesEdit& e) {
        EXPECT_EQ(e.mmoDesc->toPlainText(), QStringLiteral("第一行\n第二行"));
        QTest::mouseClick(e.epShadowBtn3, Qt::LeftButton);
    });
    GoTo("禁止Ping本机");
    // The editor has to turn LF back into CR LF, or simply opening and saving a rule would change
    // its description.
    EXPECT_EQ(Field("FilterDesc"), "第一行\r\n第二行");
}

TEST_F(IPRuleEditor, CancelLeavesTheTableUnchanged) {
    const std::vector<std::string> names = Names();
    GoTo("禁止Ping本机");
    const std::string orderID = Field("OrderID");
    EditRule("禁止Ping本机", [](TfrmIPRulesEdit& e) {
        Retype(e.edtName, QStringLiteral("改过的名字"));
        // Saving from the UDP page would also change the OrderID, so the unchanged ID below shows
        // that the page was dropped along with the name.
        ClickTab(e, TfrmIPRulesEdit::pgUDP);
        QTest::mouseClick(e.epShadowBtn4, Qt::LeftButton);
    });
    EXPECT_EQ(Names(), names);
    GoTo("禁止Ping本机");
    EXPECT_EQ(Field("OrderID"), orderID);
    // A new rule given up leaves no row; Escape is 退出 too.
    OnDialog<TfrmIPRulesEdit>([](TfrmIPRulesEdit& e) { QTest::keyClick(&e, Qt::Key_Escape); });
    QTest::mouseClick(list->btnNew, Qt::LeftButton);
    EXPECT_EQ(Names(), names);
    // A new record that was given up must be cancelled and not just left unposted, or the table
    // would stay in its insert state.
    EXPECT_EQ(store::DM->tblIPRules.State(), store::TDataSetState::dsBrowse);
}

TEST_F(IPRuleEditor, NewRuleComesLastInItsGroupAndTheDoubleClickEditorSavesToo) {
    OnDialog<TfrmIPRulesEdit>([](TfrmIPRulesEdit& e) {
        EXPECT_EQ(e.edtICMPType->text(), QString());  // a page the rule does not use starts blank
        Type(e.edtName, QStringLiteral("新的ICMP规则"));
        ClickTab(e, TfrmIPRulesEdit::pgICMP);
        Retype(e.edtICMPType, QStringLiteral("8"));
        Retype(e.edtICMPCode, QStringLiteral("255"));
        QTest::mouseClick(e.epShadowBtn3, Qt::LeftButton);
    });
    QTest::mouseClick(list->btnNew, Qt::LeftButton);
    const std::vector<std::string> names = Names();
    const auto at = std::find(names.begin(), names.end(), "新的ICMP规则");
    ASSERT_NE(at, names.end());
    // The new rule takes the place after the last rule of its own protocol, not the end of the
    // table, where the TCP and UDP groups stand.
    EXPECT_EQ(*(at - 1), "不回应端口不可达");  // the last shipped ICMP rule
    GoTo("新的ICMP规则");
    EXPECT_EQ(Number("ICMPType"), 8);
    // 2048 is 0x0800, the EtherType of IP and the first part of the OrderID. The rule gets it, and
    // is switched on, without the user choosing either.
    EXPECT_EQ(Number("EtherType"), 2048);
    EXPECT_EQ(Number("Use"), 1);

    OnDialog<TfrmIPRulesEdit>([](TfrmIPRulesEdit& e) {
        EXPECT_EQ(e.edtName->text(), QStringLiteral("新的ICMP规则"));
        e.cbbAction->setCurrentIndex(store::faPass);
        QTest::mouseClick(e.epShadowBtn3, Qt::LeftButton);
    });
    const QModelIndex cell = Cell("新的ICMP规则", "Name");
    list->grdIPRules->scrollTo(cell);
    // A real double click: a click, then the second press arriving as a double click.
    const QPoint centre = list->grdIPRules->visualRect(cell).center();
    // The plain click selects the rule, and the double click that follows opens the editor on it.
    // That second call returns only after the handler prepared above has saved and closed the
    // editor.
    QTest::mouseClick(list->grdIPRules->viewport(), Qt::LeftButton, {}, centre);
    QTest::mouseDClick(list->grdIPRules->viewport(), Qt::LeftButton, {}, centre);
    GoTo("新的ICMP规则");
    EXPECT_EQ(Number("FilterAction"), store::faPass);
}

// Each protocol tab shows its own page and nothing of the others, on screen:
// the page areas of the five screenshots all differ. The direction list drops
// down over the dialog with its three choices.
TEST_F(IPRuleEditor, EveryPageAndTheDirectionListShowOnScreen) {
    const char* names[] = {"ip", "tcp", "udp", "icmp", "igmp"};
    EditRule("禁止访问RPC和NetBIOS", [&](TfrmIPRulesEdit& e) {
        e.cbbRemoteIPType->setCurrentIndex(store::ritNetwork);
        QWidget* const pages[] = {e.tbsIP, e.tbsTCP, e.tbsUDP, e.tbsICMP, e.tbsIGMP};
        // One control that belongs to each page alone, in tab order. It must be visible just while
        // its page is in front; the null entries are pages checked only as a whole.
        QWidget* const ownControl[] = {nullptr, e.ckbFIN, e.ckbUDPValidPort, e.edtICMPType, nullptr};
        // Screen coordinates of a widget's area inside a screenshot of the dialog.
        const auto inShot = [&](QWidget* w) {
            // The 8 matches the default border of SaveScreenshot and has to change with it. With
            // the frame at (100, 50) the shot starts at (92, 42), so a widget at (120, 90) on
            // screen is found at (28, 48) in the picture.
            const QPoint origin = e.frameGeometry().topLeft() - QPoint(8, 8);
            return QRect(w->mapToGlobal(QPoint(0, 0)) - origin, w->size());
        };
        std::vector<QImage> shown;
        QPixmap shot;
        for (int page = 0; page < 5; ++page) {
            SCOPED_TRACE(names[page]);
            ClickTab(e, page);
            EXPECT_EQ(e.pgcIP->currentIndex(), page);
            for (int other = 0; other < 5; ++other) {
                EXPECT_EQ(pages[other]->isVisible(), other == page) << names[other];
                if (ownControl[other]) {
                    EXPECT_EQ(ownControl[other]->isVisible(), other == page) << names[other];
                }
            }
            shot = test::SaveScreenshot(QStringLiteral("ip_rule_editor_") + QString::fromLatin1(names[page]), &e);
            // Only the page control's area is kept for the comparison. `shot` itself outlives the
            // loop: the last one, of the IGMP page, is the picture without the open list used
            // further down.
            shown.push_back(shot.copy(inShot(e.pgcIP)).toImage());
        }
        for (int a = 0; a < 5; ++a)
            for (int b = a + 1; b < 5; ++b) EXPECT_NE(shown[a], shown[b]) << names[a] << " and " << names[b] << " look alike";

        e.cbbDirection->showPopup();
        // The open list is a top-level window of its own and not a child of the dialog, so it is
        // reached through its view.
        QWidget* list = e.cbbDirection->view()->window();
        EXPECT_TRUE(list->isVisible());
        EXPECT_EQ(e.cbbDirection->count(), 3);
        const QPixmap dropped = test::SaveScreenshot(QStringLiteral("ip_rule_editor_direction_list"), &e);
        // The list may reach past the edge of the shot. Only the part inside is compared, and
        // there has to be some.
        const QRect listArea = inShot(list).intersected(dropped.rect());
        ASSERT_FALSE(listArea.isEmpty());
        // The same area is compared before and after the list opened, so a list that reports
        // itself visible but is not painted on screen still fails.
        EXPECT_NE(dropped.copy(listArea).toImage(), shot.copy(listArea).toImage()) << "the list is not on screen";
        e.cbbDirection->hidePopup();
        QTest::mouseClick(e.epShadowBtn4, Qt::LeftButton);
    });
}

// ------------------------------------------------------- with a real daemon

// The main form started against waldr in the workstation namespace, with the
// user's IP rules emptied, so the custom level passes everything until a rule
// says otherwise.
class IPRulesWithDaemon : public test::MainFormWithDaemon {
protected:
    void SetUp() override {
        MainFormWithDaemon::SetUp();
        // A skip or fatal failure in the base SetUp ends only that function, so it is checked here
        // before host_ is used.
        if (IsSkipped() || HasFatalFailure()) return;
        store::TDM& dm = *host_->dm;
        // The rules are emptied and saved before the main form starts, so the form finds no rules
        // of the user when it reads them. The table is closed again to leave the opening to the
        // program.
        dm.OpenIPRules();
        while (!dm.tblIPRules.IsEmpty()) dm.tblIPRules.Delete();
        dm.SaveIPRules();
        dm.tblIPRules.Close();
        ASSERT_TRUE(Start().Started());
        list_ = new TfrmIPRulesList(*frmMain, nullptr);
        frmIPRulesList = list_;
        list_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(list_));
    }
    void TearDown() override {
        // Deleted before the base class takes down the main form the list was built over. After a
        // skipped SetUp the pointer is still null, and deleting it does nothing.
        delete list_;
        MainFormWithDaemon::TearDown();
    }
    // The fixture's Ping first waits for the filter tables handed over to be loaded, so a call
    // right after a click on btnSave is judged by the new rules.
    bool LanPings() const { return Ping(net_->Lan(), test::TestNetwork::kWorkstationAddress); }

    TfrmIPRulesList* list_ = nullptr;
};

TEST_F(IPRulesWithDaemon, EditedRuleAppliedAtTheCustomLevelJudgesRealPings) {
    // Saving the empty list selects the custom level. The ping that follows is the baseline: it
    // gets through, so a later block can only come from the rule added here.
    QTest::mouseClick(list_->btnSave, Qt::LeftButton);
    ASSERT_EQ(frmMain->Config()->SaftyLevel, store::slCustom);
    EXPECT_TRUE(LanPings());

    // A new rule: received echo requests blocked.
    OnDialog<TfrmIPRulesEdit>([](TfrmIPRulesEdit& e) {
        Type(e.edtName, QStringLiteral("禁止Ping"));
        e.cbbDirection->setCurrentIndex(store::drReceive);
        ClickTab(e, TfrmIPRulesEdit::pgICMP);
        // Type 8 is the ICMP echo request. Its code is 0, yet the rule with code 255 stops it, so
        // 255 matches any code.
        Retype(e.edtICMPType, QStringLiteral("8"));
        Retype(e.edtICMPCode, QStringLiteral("255"));
        e.cbbAction->setCurrentIndex(store::faBlock);
        QTest::mouseClick(e.epShadowBtn3, Qt::LeftButton);
    });
    QTest::mouseClick(list_->btnNew, Qt::LeftButton);
    // The editor's save only changes the table in memory; the daemon keeps judging by the old
    // rules until btnSave hands over the new ones.
    EXPECT_TRUE(LanPings()) << "not applied before save/apply";
    QTest::mouseClick(list_->btnSave, Qt::LeftButton);
    EXPECT_FALSE(LanPings());

    // The same rule edited to pass.
    OnDialog<TfrmIPRulesEdit>([](TfrmIPRulesEdit& e) {
        // The editor opens on the page of the stored protocol, which shows that the new rule was
        // kept as an ICMP rule.
        EXPECT_EQ(e.pgcIP->currentIndex(), TfrmIPRulesEdit::pgICMP);
        e.cbbAction->setCurrentIndex(store::faPass);
        QTest::mouseClick(e.epShadowBtn3, Qt::LeftButton);
    });
    // No row is selected first: the table holds just this one rule, so the cursor is already on
    // it.
    QTest::mouseClick(list_->btnEdit, Qt::LeftButton);
    QTest::mouseClick(list_->btnSave, Qt::LeftButton);
    EXPECT_TRUE(LanPings());

    // Blocking again, then switched off in the grid: the rule no longer counts.
    OnDialog<TfrmIPRulesEdit>([](TfrmIPRulesEdit& e) {
        e.cbbAction->setCurrentIndex(store::faBlock);
        QTest::mouseClick(e.epShadowBtn3, Qt::LeftButton);
    });
    QTest::mouseClick(list_->btnEdit, Qt::LeftButton);
    QTest::mouseClick(list_->btnSave, Qt::LeftButton);
    EXPECT_FALSE(LanPings());
    // Row 0 is the only rule. A click in its Use column switches it off, and once saved the ping
    // passes although the rule's action is still to block.
    const QModelIndex use = list_->grdIPRules->model()->index(0, list_->FieldColumn("Use"));
    QTest::mouseClick(list_->grdIPRules->viewport(), Qt::LeftButton, {}, list_->grdIPRules->visualRect(use).center());
    QTest::mouseClick(list_->btnSave, Qt::LeftButton);
    EXPECT_TRUE(LanPings());
}

}  // namespace
}  // namespace pavise
