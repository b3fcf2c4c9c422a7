// A desktop without a tray host: the program says so once, opens the console
// and still asks about programs.
#include <QSystemTrayIcon>
#include <QTimer>

#include "DaemonFixture.h"
#include "ui/Console.h"
#include "ui/MessageDlg.h"

namespace pavise {
namespace {

using pavise::harness::Process;
using test::MainFormWithDaemon;

// A 100 ms timer plays the user for message boxes, noting and answering them while the body waits;
// the body itself answers the alert.
TEST_F(MainFormWithDaemon, WithoutATrayTheConsoleOpensAndRequestsAreStillAsked) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    QStringList notes;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* note = qobject_cast<TfrmMessage*>(w); note && note->isVisible()) {
                // Recorded before the click dismisses the note; one still visible at the next tick
                // would be counted twice.
                notes << note->lblMsg->text();
                test::SaveScreenshot(QStringLiteral("no_tray_note"), note);
                note->btnYesClick();
            }
    });
    // Armed before Start(), so a note that blocks in its own event loop there still gets its
    // answer.
    watcher.start(100);
    Start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return (notes.size()) == (1); }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return frmConsole && frmConsole->isVisible(); }, 5000));

    Process& probe = Connect();
    EXPECT_TRUE(QTest::qWaitFor([&] { return AlertShowing(); }, 8000));
    QTest::mouseClick(Alert()->btnPermit, Qt::LeftButton);
    EXPECT_EQ(Finished(probe), 0);
    // The watcher polled on during the waits above, so a repeated note would make this 2.
    EXPECT_EQ(notes.size(), 1);
}

}  // namespace
}  // namespace pavise
