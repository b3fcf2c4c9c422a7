/*
 * Builds a frameless window the size of its picture and uses it both as a dialog and as a timed
 * splash. The constructor lays the version and close labels over the picture and wires clicks on
 * all three to close(). ShowSplash makes its own instance on the stack, hides the close label and
 * runs event loops until a second has passed.
 */
#include "ui/About.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include "platform/Desktop.h"
#include "ui/Colours.h"
#include "ui/Pictures.h"
#include "ui/Texts.h"

namespace pavise {

namespace {

constexpr int kTextTitle = 50042;

}  // namespace

TfrmAbout::TfrmAbout(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmAbout"));
    setWindowTitle(LoadText(kTextTitle));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    const QPixmap picture = AboutPicture();
    setFixedSize(picture.size());

    // Created first, so the two labels made after it stack above the picture.
    imgLogo = new TLabel(QString(), this);
    imgLogo->setPixmap(picture);
    imgLogo->setScaledContents(true);
    imgLogo->setCursor(Qt::PointingHandCursor);
    Place(imgLogo, 0, 0, picture.width(), picture.height());

    auto whiteText = [](TLabel* label, const QColor& colour) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, colour);
        label->setPalette(palette);
        label->SetTransparent(true);
    };
    lblVersion = new TLabel(
        QStringLiteral("Ver ") + QString::fromStdString(platform::GetExeVersionText()) + QStringLiteral("稳定版"),
        this);
    lblVersion->setFont(FormFont(11));
    whiteText(lblVersion, Qt::white);
    Place(lblVersion, 104, 134, 89, 12);

    lblClose = new TLabel(QStringLiteral("关闭"), this);
    lblClose->setFont(FormFont(12));
    whiteText(lblClose, QColor(0x00, 0xD5, 0x00));
    lblClose->setCursor(Qt::PointingHandCursor);
    lblClose->move(240, 157);
    lblClose->adjustSize();

    connect(imgLogo, &TLabel::Click, this, &TfrmAbout::imgLogoClick);
    connect(lblClose, &TLabel::Click, this, &TfrmAbout::lblCloseClick);
    connect(lblVersion, &TLabel::Click, this, &TfrmAbout::lblCloseClick);

    // With a screen centre of (959, 539) and a picture of 300 by 200, the window moves to (809,
    // 439).
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - QPoint(width() / 2, height() / 2));
}

void ShowSplash() {
    TfrmAbout splash(nullptr);
    splash.setFixedHeight(splash.imgLogo->height());
    splash.lblClose->hide();
    splash.show();
    QElapsedTimer shown;
    shown.start();
    while (shown.elapsed() / 1000 < 1) {
        // Events keep flowing while the splash waits out its second.
        QEventLoop wait;
        // Waits only for the time left: 400 ms elapsed gives a 600 ms timer. The floor of 1 keeps
        // the interval positive when the second runs out between the loop test and this line.
        QTimer::singleShot(std::max<qint64>(1, 1000 - shown.elapsed()), &wait, &QEventLoop::quit);
        wait.exec();
    }
}

}  // namespace pavise
