// The application rules list and its advanced dialog, clicked as a user
// would: the switch, 选项, 删除, leaving an edited rule; and a rule switched
// to deny refusing a real program's next connect through a real waldr.
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScrollArea>

#include "AppRulesSupport.h"
#include "app/KAInteractive.h"
#include "resources/StringTable.h"
#include "ui/AdvAppRulesEdit.h"
#include "ui/AppRulesList.h"

namespace pavise {
namespace {

using test::AddRule;
using test::AnswerConfirm;
using test::LiveAction;
using test::RuleSpec;
using test::WhenModal;

// Clicks and types in the application rules list and its advanced dialog, then checks two tables:
// tblAppRulesEdit, which the window edits, and tblAppRules, the live rules that a post reloads.
// The AppRulesList tests run without a daemon; AppRulesOnWaldr tries the switch on a real
// program's connect. The dialogs are modal, so WhenModal or AnswerConfirm has to be set up before
// the click that opens one, and a flag shows that the handler ran. LiveAction also moves the live
// table to the rule, which the field reads after it rely on.
constexpr int kAllowY = 5, kAskY = 20, kDenyY = 36;  // inside the switch's thirds

// Added in this order by SetUp, these become rows 0, 1 and 2, and they start in the three
// different switch positions.
const RuleSpec kEditor{"/usr/bin/gedit", "文本编辑器", "3.38", store::aanPermit};
const RuleSpec kBrowser{"/usr/lib/firefox-esr/firefox-esr", "Firefox 网络浏览器", "115.6", store::aanAsk};
const RuleSpec kMailer{"/usr/bin/thunderbird", "Thunderbird 邮件", "( 无 )", store::aanDeny};

// Only y chooses the position. On a panel that is not current the click merely selects, so a
// caller wanting a change must have that row selected already.
void ClickSwitch(TfrmAppRulesList* list, int row, int y) {
    QTest::mouseClick(list->PanelAt(row)->img_ckbAccessNet, Qt::LeftButton, {}, QPoint(10, y));
}
// The event goes to the panel itself and not to a control on it, so this selects the row without
// changing its rule.
void ClickPanel(TfrmAppRulesList* list, int row) {
    QTest::mouseClick(list->PanelAt(row), Qt::LeftButton, {}, QPoint(200, 8));
}
store::TdxMemData& EditTable() { return store::DM->tblAppRulesEdit; }

class AppRulesList : public testing::Test {
protected:
    void SetUp() override {
        // Sends the store's questions to the form's confirmation dialog, where AnswerConfirm can
        // find and answer them.
        store::DialogHooks().AskConfirm = [](const std::string& text) {
            return frmMain->AskConfirm(QString::fromStdString(text));
        };
        host.Start();  // no daemon: the forms and dialogs only
        store::DM->OpenAppRulesEdit();
        for (const RuleSpec& rule : {kEditor, kBrowser, kMailer}) AddRule(rule);
        // Appending left the last rule current. Going back to the first makes panel 0 the selected
        // one, which tests that click its controls straight away depend on.
        EditTable().First();
        frmAppRulesList = list = console.Embed<TfrmAppRulesList>();
        // Tests compare the whole message list, so anything reported during the start must be
        // dropped.
        host.messages.clear();
    }
    // The list is a child of the console's frame. Deleting it here takes it out of the frame while
    // the host and console still exist.
    void TearDown() override { delete list; }

    // Member order matters: the device path is set before the host is built, and the console is
    // destroyed before the host.
    test::DevicePath device{"/nonexistent/WALDR"};
    test::MainFormHost host;
    test::ConsoleStandIn console;
    TfrmAppRulesList* list = nullptr;
};

TEST_F(AppRulesList, ShowsOnePanelPerRuleWithItsSwitchPosition) {
    ASSERT_EQ(list->PanelCount(), 3);
    EXPECT_EQ(list->PanelAt(1)->txtAppDesc->text(), QStringLiteral("Firefox 网络浏览器"));
    EXPECT_EQ(list->PanelAt(1)->txtAppVer->text(), QStringLiteral("115.6"));
    EXPECT_TRUE(list->PanelAt(0)->Selected());
    test::SaveScreenshot(QStringLiteral("app_rules_list"), &console.frame);

    // More rules than fit: the panels scroll and keep their controls in view.
    for (int i = 0; i < 5; ++i)
        AddRule({"/opt/tools/bin/very-long-program-name-number-" + std::to_string(i) + "/bin/tool",
                 "工具 " + std::to_string(i)});
    ASSERT_EQ(list->PanelCount(), 8);
    // The rule appended last is the current one, so the selection has moved from panel 0 to panel
    // 7.
    EXPECT_TRUE(list->PanelAt(7)->Selected());
    QTest::qWait(50);
    EXPECT_FALSE(list->PanelAt(7)->visibleRegion().isEmpty()) << "the current rule is scrolled into view";
    EXPECT_GE(list->PanelAt(7)->Label9->geometry().right(), 361 + 39);
    // With a scroll bar the viewport is narrower, and the delete label must still end inside it.
    EXPECT_LE(list->PanelAt(7)->Label9->geometry().right(), list->grdRulesList->viewport()->width());
    test::SaveScreenshot(QStringLiteral("app_rules_list_scrolled"), &console.frame);

    // The table opened empty shows no panel at all.
    while (!EditTable().IsEmpty()) EditTable().Delete();
    EXPECT_EQ(list->PanelCount(), 0);
    EXPECT_FALSE(store::DM->dsAppRulesEdit.Enabled());
}

TEST_F(AppRulesList, EachThirdOfTheSwitchSetsItsStateAndSavesAtOnce) {
    // The rule starts as permitted, so deny comes first and permit last: every click has to change
    // the value to pass.
    for (const auto& [y, action] :
         {std::pair{kDenyY, store::aanDeny}, {kAskY, store::aanAsk}, {kAllowY, store::aanPermit}}) {
        SCOPED_TRACE(action);
        ClickSwitch(list, 0, y);
        EXPECT_EQ(LiveAction(kEditor.path), action);
        // Browse state means the change was posted and no edit is left pending.
        EXPECT_EQ(EditTable().State(), store::TDataSetState::dsBrowse);
    }
    EXPECT_TRUE(host.messages.empty());
}

TEST_F(AppRulesList, APanelThatIsNotCurrentTakesTheFirstClickAsSelection) {
    // The mailer's rule starts as denied, so a click on the allow third would show in the live
    // rule if it did more than select.
    ClickSwitch(list, 2, kAllowY);
    EXPECT_TRUE(list->PanelAt(2)->Selected());
    EXPECT_FALSE(list->PanelAt(0)->Selected());
    EXPECT_EQ(LiveAction(kMailer.path), store::aanDeny) << "the first click only selects";
    ClickSwitch(list, 2, kAskY);
    EXPECT_EQ(LiveAction(kMailer.path), store::aanAsk);
}

TEST_F(AppRulesList, AllowingARuleWithoutPermissionsOpensTheDialogFirst) {
    // The last argument turns off tcpConnect, and the other three permissions default to off, so
    // the rule permits nothing.
    AddRule({"/usr/bin/nothing", "无权限", "1.0", store::aanDeny, false});
    ASSERT_EQ(list->PanelCount(), 4);
    ClickPanel(list, 3);
    bool shown = false;
    WhenModal<TfrmAdvAppRulesEdit>(
        [](TfrmAdvAppRulesEdit* d) {
            QTest::mouseClick(d->DBCheckBox4, Qt::LeftButton);
            QTest::mouseClick(d->epShadowBtn2, Qt::LeftButton);
        },
        &shown);
    ClickSwitch(list, 3, kAllowY);
    EXPECT_TRUE(shown);
    EXPECT_EQ(LiveAction("/usr/bin/nothing"), store::aanPermit);
    // Reads the record LiveAction has just located; the box ticked in the dialog is the UDP
    // receive permission.
    EXPECT_TRUE(store::DM->tblAppRules.FieldByName("bUDPReceive").AsBoolean());
}

TEST_F(AppRulesList, AdvancedDialogPortControlsKeysAndRefusedRange) {
    bool checked = false;
    WhenModal<TfrmAdvAppRulesEdit>([&](TfrmAdvAppRulesEdit* d) {
        EXPECT_EQ(d->mmoAdvAppRulesEditTitle->toPlainText(),
                  QStringLiteral("当 文本编辑器 对网络进行操作时，要符合下面规则:"));
        EXPECT_TRUE(d->rdgPort->isEnabled());
        EXPECT_FALSE(d->pnlPortRange->isVisible());
        EXPECT_FALSE(d->mmoPortList->isVisible());

        // The list takes digits and line breaks only.
        QTest::mouseClick(d->rdgPortButtons->button(TfrmAdvAppRulesEdit::kPortList), Qt::LeftButton);
        EXPECT_TRUE(d->mmoPortList->isVisible());
        QTest::keyClicks(d->mmoPortList, QStringLiteral("8a0 "));
        QTest::keyClick(d->mmoPortList, Qt::Key_Return);
        QTest::keyClicks(d->mmoPortList, QStringLiteral("8x1"));
        // The letters and the space were dropped: "8a0 " left 80, Return broke the line, and "8x1"
        // left 81.
        EXPECT_EQ(d->mmoPortList->toPlainText(), QStringLiteral("80\n81"));

        QTest::mouseClick(d->rdgPortButtons->button(TfrmAdvAppRulesEdit::kPortRange), Qt::LeftButton);
        EXPECT_TRUE(d->pnlPortRange->isVisible());
        EXPECT_FALSE(d->mmoPortList->isVisible());
        test::SaveScreenshot(QStringLiteral("app_rules_advanced_dialog"), d);

        // No outgoing TCP: the port choice goes grey and both boxes hide.
        QTest::mouseClick(d->ckbTCPSend, Qt::LeftButton);
        EXPECT_FALSE(d->rdgPort->isEnabled());
        EXPECT_FALSE(d->pnlPortRange->isVisible());
        QTest::mouseClick(d->ckbTCPSend, Qt::LeftButton);
        // Ticking the box again brings the range boxes back, so the port type chosen before was
        // kept.
        EXPECT_TRUE(d->pnlPortRange->isVisible());

        // A range starting at 0 is refused and the dialog stays.
        QTest::keyClicks(d->DBEdit1, QStringLiteral("0"));
        QTest::keyClicks(d->DBEdit2, QStringLiteral("8080"));
        QTest::mouseClick(d->epShadowBtn2, Qt::LeftButton);
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(host.messages, std::vector<std::string>{"端口数值必须在 1 到 65535 之间 "});
        EXPECT_EQ(EditTable().State(), store::TDataSetState::dsEdit);

        // Selects the refused 0 so that the new digits replace it instead of following it.
        QTest::keyClick(d->DBEdit1, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(d->DBEdit1, QStringLiteral("1000"));
        QTest::mouseClick(d->epShadowBtn2, Qt::LeftButton);
        // Set as the last step. If no dialog appears, WhenModal gives up without running this
        // handler, and only the flag reveals it.
        checked = true;
    });
    QTest::mouseClick(list->PanelAt(0)->Label8, Qt::LeftButton);
    ASSERT_TRUE(checked);
    EXPECT_EQ(EditTable().State(), store::TDataSetState::dsBrowse);
    // Besides checking that the rule exists, this puts the live table on it for the reads below.
    ASSERT_NE(LiveAction(kEditor.path), -1);
    store::TdxMemData& live = store::DM->tblAppRules;
    EXPECT_EQ(live.FieldByName("nTCPConnectPortType").AsInteger(), store::ptPortRange);
    EXPECT_EQ(live.FieldByName("nTCPConnectPortStart").AsInteger(), 1000);
    EXPECT_EQ(live.FieldByName("nTCPConnectPortEnd").AsInteger(), 8080);
    // The list typed before switching to the range is kept with the rule.
    EXPECT_EQ(live.FieldByName("mTCPConnectPortList").AsString(), "80\r\n81");
}

// "22/80/443/8080/8443" as lines is 23 bytes with its line breaks: the 20-byte
// field would keep "…8080\r\n8" (port 8). The dialog refuses it and stays;
// a list that fits is stored whole.
TEST_F(AppRulesList, AdvancedDialogRefusesAPortListTheFieldCannotHold) {
    bool checked = false;
    WhenModal<TfrmAdvAppRulesEdit>([&](TfrmAdvAppRulesEdit* d) {
        QTest::mouseClick(d->rdgPortButtons->button(TfrmAdvAppRulesEdit::kPortList), Qt::LeftButton);
        for (const char* port : {"22", "80", "443", "8080"}) {
            QTest::keyClicks(d->mmoPortList, QString::fromLatin1(port));
            QTest::keyClick(d->mmoPortList, Qt::Key_Return);
        }
        QTest::keyClicks(d->mmoPortList, QStringLiteral("8443"));
        QTest::mouseClick(d->epShadowBtn2, Qt::LeftButton);
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(host.messages, std::vector<std::string>{LoadStr(50020)});
        EXPECT_EQ(EditTable().State(), store::TDataSetState::dsEdit);  // nothing posted, nothing saved

        // Four strokes erase 8443 and the fifth its line break, leaving 11 digits and three
        // two-byte breaks.
        QTest::keyClick(d->mmoPortList, Qt::Key_Backspace);
        QTest::keyClick(d->mmoPortList, Qt::Key_Backspace);
        QTest::keyClick(d->mmoPortList, Qt::Key_Backspace);
        QTest::keyClick(d->mmoPortList, Qt::Key_Backspace);
        QTest::keyClick(d->mmoPortList, Qt::Key_Backspace);  // the line break: 17 bytes left
        QTest::mouseClick(d->epShadowBtn2, Qt::LeftButton);
        EXPECT_FALSE(d->isVisible());
        checked = true;
    });
    QTest::mouseClick(list->PanelAt(0)->Label8, Qt::LeftButton);
    ASSERT_TRUE(checked);
    ASSERT_NE(LiveAction(kEditor.path), -1);
    EXPECT_EQ(store::DM->tblAppRules.FieldByName("mTCPConnectPortList").AsString(), "22\r\n80\r\n443\r\n8080");
    // Still one message: the second attempt was accepted without a complaint.
    EXPECT_EQ(host.messages.size(), 1u);
}

TEST_F(AppRulesList, LeavingARuleChangedAndCancelledInTheDialogAsks) {
    // The listen permission starts off. The first round turns it on and saves; the second turns it
    // off and discards that, so it stays on.
    for (const bool save : {true, false}) {
        SCOPED_TRACE(save ? "saved" : "discarded");
        ClickPanel(list, 0);
        WhenModal<TfrmAdvAppRulesEdit>([](TfrmAdvAppRulesEdit* d) {
            // Changes the listen permission, then cancels. Cancelling closes the dialog but leaves
            // the table in edit state, which is what raises the question on leaving the row.
            QTest::mouseClick(d->DBCheckBox2, Qt::LeftButton);
            QTest::mouseClick(d->epShadowBtn1, Qt::LeftButton);
        });
        QTest::mouseClick(list->PanelAt(0)->Label8, Qt::LeftButton);
        ASSERT_EQ(EditTable().State(), store::TDataSetState::dsEdit);
        // Called only to locate the rule; the result is not needed.
        LiveAction(kEditor.path);
        const bool before = store::DM->tblAppRules.FieldByName("bTCPListen").AsBoolean();

        bool asked = false;
        AnswerConfirm(save, &asked);
        ClickPanel(list, 1);
        EXPECT_TRUE(asked);
        EXPECT_TRUE(list->PanelAt(1)->Selected());
        EXPECT_EQ(EditTable().State(), store::TDataSetState::dsBrowse);
        LiveAction(kEditor.path);
        EXPECT_EQ(store::DM->tblAppRules.FieldByName("bTCPListen").AsBoolean(), save ? !before : before);
    }
}

TEST_F(AppRulesList, DeleteAsksAndSavesOnlyWhenConfirmed) {
    ClickPanel(list, 1);
    // Declining comes first because confirming removes the row both rounds click on.
    for (const bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "confirmed" : "declined");
        bool asked = false;
        AnswerConfirm(confirm, &asked);
        QTest::mouseClick(list->PanelAt(1)->Label9, Qt::LeftButton);
        EXPECT_TRUE(asked);
        EXPECT_EQ(list->PanelCount(), confirm ? 2 : 3);
        // LiveAction gives -1 when the live table has no rule for the path.
        EXPECT_EQ(LiveAction(kBrowser.path) == -1, confirm);
    }
    // With the browser's rule gone, the mailer moves up from row 2 to row 1.
    EXPECT_EQ(list->PanelAt(1)->txtAppDesc->text(), QStringLiteral("Thunderbird 邮件"));
}

// ---------------------------------------------------------------- real daemon

class AppRulesOnWaldr : public test::MainFormOnWaldr {};

TEST_F(AppRulesOnWaldr, RuleSwitchedToDenyRefusesTheNextConnectWithoutAnAlert) {
    // The rule is stored under the canonical path, while the program is started below by the path
    // TestProgram gives.
    const std::string probe = test::TestProgramPath("tcp_probe");
    AddRule({probe, "tcp_probe", "( 无 )", store::aanPermit});
    test::ConsoleStandIn console;
    auto* list = frmAppRulesList = console.Embed<TfrmAppRulesList>();
    const pavise::harness::Argv connect{test::TestProgram("tcp_probe"), test::TestNetwork::kLanAddress, "8080",
                                        "--timeout", "3000"};
    // Shows that the connect works before the switch is moved, so the later refusal can be put
    // down to the rule.
    EXPECT_EQ(RunInWorkstation(connect), 0) << "the rule allows the connect";

    ClickSwitch(list, 0, kDenyY);
    EXPECT_EQ(LiveAction(probe), store::aanDeny);
    EXPECT_EQ(RunInWorkstation(connect), 1) << "connection refused expected";
    // RunInWorkstation keeps the event loop running, so an alert would have had the chance to
    // appear.
    EXPECT_EQ(frmMain->AlertDialog(), nullptr) << "decided by the rule, nobody asked";
    // Must go before the local console, whose frame is its parent, leaves scope.
    delete list;
}

}  // namespace
}  // namespace pavise
