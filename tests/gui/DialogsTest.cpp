// The skinned dialogs and the components under a real X server with a tray.
#include <gtest/gtest.h>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>

#include "GuiTestSupport.h"
#include "ui/About.h"
#include "ui/CoolTrayIcon.h"
#include "ui/FormSkin.h"
#include "ui/MessageDlg.h"
#include "ui/Pictures.h"

namespace pavise {
namespace {

using test::SaveScreenshot;

// Runs `act` on the dialog once it is showing, then returns the dialog's result.
template <typename Dialog, typename Act>
int RunModal(Dialog& dialog, Act act) {
    // Queued before exec() because exec() blocks: the zero timer fires from the event loop that
    // exec() starts. `act` has to close the dialog, or exec() never returns and the test hangs.
    // Capturing by reference is fine here, since both objects outlive exec().
    QTimer::singleShot(0, &dialog, [&] {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        act(dialog);
    });
    dialog.exec();
    return dialog.Result;
}

// Each case gets a fresh dialog, so no result carries over. The window's close and Escape both
// give kResultClosed, which callers can tell apart from a click on 取消 (kResultCancel).
TEST(MessageDlg, ResultsOfItsButtonsAndOfClosingIt) {
    struct Case {
        const char* name;
        std::function<void(TfrmMessageDlg&)> act;
        int expected;
    };
    const Case cases[] = {
        {"确定", [](TfrmMessageDlg& d) { QTest::mouseClick(d.btnYes, Qt::LeftButton); }, kResultOk},
        {"取消", [](TfrmMessageDlg& d) { QTest::mouseClick(d.btnNo, Qt::LeftButton); }, kResultCancel},
        {"closed", [](TfrmMessageDlg& d) { d.close(); }, kResultClosed},
        {"escape", [](TfrmMessageDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }, kResultClosed},
    };
    for (const Case& c : cases) {
        TfrmMessageDlg dialog;
        dialog.lblMsg->setText(QStringLiteral("关闭翠垣防火墙将会失去保护功能，是否确定？ "));
        EXPECT_EQ(RunModal(dialog, c.act), c.expected) << c.name;
    }
}

TEST(MessageDlg, ScreenshotsOfTheDialogs) {
    TfrmMessageDlg question;
    question.lblMsg->setText(QStringLiteral("关闭翠垣防火墙将会失去保护功能，是否确定？ "));
    question.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&question));
    const QPixmap shot = SaveScreenshot(QStringLiteral("message_dlg"), &question);
    // The outline is rounded: the window's corner pixel is the desktop's.
    const QImage image = shot.toImage();
    // SaveScreenshot adds a border of 8 pixels, so (8, 8) in the shot is the window's own corner,
    // and (20, 20) lies 12 pixels further in, on the dialog's surface.
    EXPECT_NE(image.pixelColor(8, 8), image.pixelColor(8 + 12, 8 + 12));
    question.close();

    TfrmMessage note;
    note.lblMsg->setText(QStringLiteral("无法打开驱动程序！"));
    note.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&note));
    SaveScreenshot(QStringLiteral("message"), &note);
    note.close();

    TfrmAbout about;
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    SaveScreenshot(QStringLiteral("about"), &about, 0);
    EXPECT_EQ(about.size(), QSize(279, 174));
    about.close();
}

TEST(Pictures, EveryIconHasItsSizeAndIsDrawn) {
    // A sheet of the icons, four times enlarged, to look at.
    QPixmap sheet(kImg16Count * 72 + 4 * 72, 72);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    for (int i = 0; i < kImg16Count; ++i) {
        const QPixmap icon = Img16Picture(i);
        EXPECT_EQ(icon.size(), QSize(16, 16)) << i;
        // A blank transparent picture counts as all grey, so it is caught here. A grey icon passes
        // as long as its centre is not fully transparent.
        EXPECT_FALSE(icon.toImage().allGray() && icon.toImage().pixelColor(8, 8).alpha() == 0) << i;
        // Each cell is 72 pixels wide with a margin of 4, and 16 pixels grow to 64. Icon 2, for
        // example, starts at x = 148.
        painter.drawPixmap(QRect(i * 72 + 4, 4, 64, 64), icon);
    }
    for (int i = 0; i < 4; ++i) {
        const QPixmap frame = AlarmFrame(i);
        EXPECT_EQ(frame.size(), QSize(32, 32)) << i;
        // The alarm frames follow the icons in the same row. They are 32 pixels wide, so the same
        // 64 pixel square enlarges them only twice.
        painter.drawPixmap(QRect((kImg16Count + i) * 72 + 4, 4, 64, 64), frame);
    }
    painter.end();
    QDir().mkpath(QStringLiteral(PAVISE_SCREENSHOT_DIR));
    sheet.save(QStringLiteral(PAVISE_SCREENSHOT_DIR "/icons.png"));
    EXPECT_EQ(TrayStaticPicture().size(), QSize(32, 32));
    EXPECT_EQ(DialogIconPicture().size(), QSize(31, 31));
    EXPECT_EQ(AboutPicture().size(), QSize(279, 174));
}

TEST(FormSkin, OutlineStaysAfterResizeAndFreeSurfaceDrags) {
    TfrmMessage note;
    const QRegion first = note.mask();
    ASSERT_FALSE(first.isEmpty());
    // The mask is expected to stay the one set at construction: resizing must not compute a new
    // outline or drop the old one.
    note.setFixedSize(400, 300);
    EXPECT_EQ(note.mask(), first);

    note.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&note));
    // Gives the window manager time to settle the window, so that a late placement is not mistaken
    // for a drag.
    QTest::qWait(100);
    const QPoint before = note.pos();
    // A label takes its press: no drag.
    QTest::mousePress(note.lblTitle, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseMove(note.lblTitle, QPoint(45, 35));
    QTest::mouseRelease(note.lblTitle, Qt::LeftButton, {}, QPoint(45, 35));
    EXPECT_EQ(note.pos(), before);
    // The free surface drags the window along.
    const QPoint free(note.width() - 30, 45);
    // The drag only counts as one of the free surface if no child widget lies under the point and
    // takes the press.
    ASSERT_EQ(note.childAt(free), nullptr);
    QTest::mousePress(&note, Qt::LeftButton, {}, free);
    // Built by hand so that the move carries the left button as held down along with an exact
    // global position, as a move during a real drag does.
    QMouseEvent move(QEvent::MouseMove, QPointF(free + QPoint(40, 30)),
                     note.mapToGlobal(QPointF(free + QPoint(40, 30))), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&note, &move);
    QTest::mouseRelease(&note, Qt::LeftButton, {}, free + QPoint(40, 30));
    // Waits instead of comparing at once, since a top-level window's move goes through the X
    // server and its window manager.
    EXPECT_TRUE(QTest::qWaitFor([&] { return (note.pos()) == (before + QPoint(40, 30)); }));
}

TEST(CoolTrayIcon, CyclesThroughItsFramesInTheTray) {
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    TCoolTrayIcon tray(nullptr);
    QMenu menu;
    menu.addAction(QStringLiteral("退出"));
    tray.SetStaticIcon(QIcon(TrayStaticPicture()));
    tray.SetIconList(AlarmFrames());
    tray.SetPopupMenu(&menu);
    tray.SetIconVisible(true);
    // Showing the icon and giving it a frame list must not start the animation; only SetCycleIcons
    // does.
    EXPECT_FALSE(tray.CycleIcons());
    std::vector<int> steps;
    QObject::connect(&tray, &TCoolTrayIcon::CycleStep, [&](int i) { steps.push_back(i); });
    tray.SetCycleIcons(true);
    EXPECT_EQ(tray.CycleInterval(), 500);
    // Four steps at 500 ms take about two seconds, so the limit of five leaves room for a slow
    // machine.
    EXPECT_TRUE(QTest::qWaitFor([&] { return steps.size() >= 4; }, 5000));
    // The first step reported is 1, not 0, and after frame 3 the cycle wraps round to 0.
    EXPECT_EQ(std::vector<int>(steps.begin(), steps.begin() + 4), (std::vector<int>{1, 2, 3, 0}));
    QScreen* screen = QGuiApplication::primaryScreen();
    test::SaveScreenArea(QStringLiteral("tray_alarm"), QRect(0, screen->size().height() - 40, 300, 40));
}

}  // namespace
}  // namespace pavise
