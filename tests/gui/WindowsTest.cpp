// The windows below the main form, made over a stand-in for the program's
// services: this program links without the main form (pavise_windows only),
// and every question, level and log memo a window handles goes through the
// services it was given.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <string>
#include <vector>

#include "GuiTestSupport.h"
#include "Process.h"
#include "ServicesStandIn.h"
#include "TestNetwork.h"
#include "store/ConfigData.h"
#include "store/Dialogs.h"
#include "store/RuleTables.h"
#include "store/TDM.h"
#include "store/Utilities.h"
#include "ui/Config.h"
#include "ui/Console.h"
#include "ui/IPRulesList.h"
#include "ui/Texts.h"

namespace pavise {
namespace {

constexpr int kTextExitQuestion = 40001;
constexpr int kTextDeleteRule = 30002;
constexpr int kTextCancelQuestion = 40002;

// The data module the entry routine would make, the store's message boxes
// caught, the desktop's autostart folder a private one, and the services over
// the same program folder.
class WindowsWithoutMainForm : public testing::Test {
protected:
    WindowsWithoutMainForm() {
        ::setenv("XDG_CONFIG_HOME", (folder.dir / "xdg").c_str(), 1);
        store::DM = &dm;
        store::DialogHooks().ShowMessage = [this](const std::string& text) { messages.push_back(text); };
        store::DialogHooks().ShowError = [this](const std::string& text) { messages.push_back(text); };
        // A first start would open the settings.
        services.Config()->VersionChanged = false;
    }
    ~WindowsWithoutMainForm() override {
        delete frmConsole;
        EXPECT_TRUE(messages.empty()) << testing::PrintToString(messages);
        store::DialogHooks() = {};
        store::DM = nullptr;
        ::unsetenv("XDG_CONFIG_HOME");
    }

    test::ProgramFolder folder;
    store::TDM dm{folder.dir};
    test::ServicesStandIn services{folder.dir, &dm.tblProtocol};
    std::vector<std::string> messages;
};

TEST_F(WindowsWithoutMainForm, TheConsoleAndItsWindowsWorkOverTheServicesTheyAreGiven) {
    services.alarms = true;
    services.LogMemo()->appendPlainText(QStringLiteral("13:05:07 一行日志"));
    QPointer<TfrmConsole> console = frmConsole = new TfrmConsole(services, nullptr);
    console->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(console));

    // Alarms wait: the console opens on the log window, which shows the services' memo.
    ASSERT_NE(frmLog, nullptr);
    EXPECT_EQ(console->ShownFunctionForm(), frmLog);
    EXPECT_EQ(services.LogMemo()->parentWidget(), frmLog);
    EXPECT_TRUE(services.LogMemo()->isVisible());
    // Every function window is made over the same services.
    for (QAbstractButton* button :
         {console->btnAppRules, console->btnIPRules, console->btnSysConfig, console->epSpeedButton1}) {
        button->click();
        ASSERT_NE(console->ShownFunctionForm(), nullptr) << button->toolTip().toStdString();
        EXPECT_NE(console->ShownFunctionForm(), frmLog);
    }
    console->btnCloseFunctionForm->click();
    EXPECT_EQ(services.LogMemo()->parentWidget(), &services.memoHome);
    EXPECT_EQ(services.LogMemo()->toPlainText(), QStringLiteral("13:05:07 一行日志"));

    // A level is chosen, the network cut and given back, through the services.
    QTest::mouseClick(console->lblHigh, Qt::LeftButton);
    EXPECT_EQ(services.Config()->SaftyLevel, store::slHigh);
    console->btnNetConnection->click();
    EXPECT_FALSE(services.NetworkOn());
    EXPECT_TRUE(console->btnNetConnection->Down());
    console->btnNetConnection->click();
    EXPECT_TRUE(services.NetworkOn());
    EXPECT_FALSE(console->btnNetConnection->Down());
    EXPECT_EQ(services.applied, (std::vector<int>{store::slHigh, test::ServicesStandIn::kNetworkCut, store::slHigh}));

    QTest::mouseClick(console->Label1, Qt::LeftButton);
    EXPECT_EQ(services.aboutShown, 1);

    // Leaving is asked; 取消 keeps the console, 确定 closes it.
    console->actExitExecute();
    EXPECT_EQ(services.questions, std::vector<QString>{LoadText(kTextExitQuestion)});
    EXPECT_TRUE(console->isVisible());
    services.answer = store::kAnswerOk;
    console->actExitExecute();
    EXPECT_TRUE(QTest::qWaitFor([&] { return console.isNull(); }));
    EXPECT_EQ(frmConsole, nullptr);
}

TEST_F(WindowsWithoutMainForm, SettingsAndIPRulesAskReloadAndApplyThroughTheServices) {
    QPointer<TfrmConfig> settings = frmConfig = new TfrmConfig(services, nullptr);
    settings->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
    EXPECT_EQ(settings->ckbAppRuleSilent->isChecked(), services.Config()->AppRuleSilent);
    // A reload of the settings file shows at once.
    store::TConfigData changed(folder.dir);
    changed.LoadConfig();
    changed.AppRuleSilent = !changed.AppRuleSilent;
    changed.SaveConfig();
    services.ReloadSettings();
    EXPECT_EQ(settings->ckbAppRuleSilent->isChecked(), changed.AppRuleSilent);
    settings->btnResetSoundClick();
    EXPECT_EQ(settings->edtSoundFile->text(), Q((folder.dir / "Sound" / "Alert.WAV").string()));
    settings->btnCancelClick();
    EXPECT_EQ(services.questions.back(), LoadText(kTextCancelQuestion));
    settings->btnConfirmClick();
    EXPECT_EQ(services.applied, std::vector<int>{services.Config()->SaftyLevel});
    EXPECT_TRUE(QTest::qWaitFor([&] { return settings.isNull(); }));
    EXPECT_EQ(frmConfig, nullptr);

    TfrmIPRulesList list(services, nullptr);
    frmIPRulesList = &list;
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    const std::size_t rules = dm.tblIPRules.StoredRecordCount();
    ASSERT_GT(rules, 0u);
    list.btnDeleteClick();
    EXPECT_EQ(services.questions.back(), LoadText(kTextDeleteRule));
    EXPECT_EQ(dm.tblIPRules.StoredRecordCount(), rules);
    // 保存/应用 chooses the custom level.
    list.btnSaveClick();
    EXPECT_EQ(services.Config()->SaftyLevel, store::slCustom);
    EXPECT_EQ(services.applied.back(), store::slCustom);
}

// The LAN is the network of the interface 刷新 reads, not its address's whole
// class: a class A address on a /24 shows and stores 255.255.255.0. An address
// typed by hand has no known prefix and shows its class mask. The interface is
// the test network's workstation, readdressed.
TEST_F(WindowsWithoutMainForm, SettingsShowAndStoreTheMaskOfTheLan) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test network needs root";
    harness::TestNetwork net;
    const harness::ExecResult flushed = net.Exec(net.Workstation(), {"ip", "-4", "addr", "flush", "dev", "eth0"});
    ASSERT_EQ(flushed.exitCode, 0) << flushed.out;
    const harness::ExecResult added = net.Exec(net.Workstation(), {"ip", "addr", "add", "85.1.2.3/24", "dev", "eth0"});
    ASSERT_EQ(added.exitCode, 0) << added.out;

    services.Config()->LocalNetIP = {"10.1.2.3"};
    services.Config()->LocalNetMask = {"255.255.240.0"};
    QPointer<TfrmConfig> settings = frmConfig = new TfrmConfig(services, nullptr);
    settings->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
    EXPECT_EQ(settings->lblLocalNetMask->text(), QStringLiteral("255.255.240.0")) << "the stored mask";

    settings->epShadowBtn1->click();
    EXPECT_TRUE(settings->lblLocalNetMask->text().isEmpty());
    QTest::keyClick(settings->edtRemoteIP, Qt::Key_Home);
    QTest::keyClicks(settings->edtRemoteIP, QStringLiteral("172.016.000.001"));
    EXPECT_EQ(settings->lblLocalNetMask->text(), QStringLiteral("255.255.0.0"))
        << "typed: its class; " << settings->edtRemoteIP->displayText().toStdString();
    {
        harness::ScopedNetns inside(net.Workstation());
        settings->btnRefreshLocalNet->click();
    }
    EXPECT_EQ(store::NormalizeIPText(settings->edtRemoteIP->displayText().toStdString()), "85.1.2.3");
    EXPECT_EQ(settings->lblLocalNetMask->text(), QStringLiteral("255.255.255.0"));
    test::SaveScreenshot(QStringLiteral("settings-lan-mask"), settings);

    settings->btnConfirmClick();
    EXPECT_TRUE(QTest::qWaitFor([&] { return settings.isNull(); }));
    store::TConfigData saved(folder.dir);
    saved.LoadConfig();
    ASSERT_EQ(saved.LocalNetIP.size(), 1u);
    EXPECT_EQ(store::NormalizeIPText(saved.LocalNetIP[0]), "85.1.2.3");
    EXPECT_EQ(saved.LocalNetMask, std::vector<std::string>{"255.255.255.0"});
}

}  // namespace
}  // namespace pavise
