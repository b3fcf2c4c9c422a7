// What the GUI tests share: screenshots of windows as the X server shows them
// (masks included), and waiting for the event loop.
#pragma once

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QWindow>

namespace pavise::test {

// Saves what the screen shows of `rect` (screen coordinates) as NAME.png
// under build/screenshots and returns the picture.
inline QPixmap SaveScreenArea(const QString& name, const QRect& rect) {
    QDir().mkpath(QStringLiteral(PAVISE_SCREENSHOT_DIR));
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap shot = screen->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height());
    shot.save(QStringLiteral(PAVISE_SCREENSHOT_DIR "/") + name + QStringLiteral(".png"));
    return shot;
}

// The window as shown on screen, with what lies outside its mask.
inline QPixmap SaveScreenshot(const QString& name, QWidget* window, int border = 8) {
    QTest::qWait(150);  // the window manager places and maps it
    const QRect rect = window->frameGeometry().adjusted(-border, -border, border, border);
    return SaveScreenArea(name, rect);
}

}  // namespace pavise::test
