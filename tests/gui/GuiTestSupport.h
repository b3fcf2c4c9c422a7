// What the GUI tests share: screenshots of windows as the X server shows them
// (masks included), waiting for the event loop, and a program folder.
#pragma once

#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <filesystem>

namespace pavise::test {

// Where the screenshot NAME goes: NAME.png under build/screenshots.
inline QString ScreenshotPath(const QString& name) {
    QDir().mkpath(QStringLiteral(PAVISE_SCREENSHOT_DIR));
    return QStringLiteral(PAVISE_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
}

// Saves what the screen shows of `rect` (screen coordinates) as NAME.png
// under build/screenshots and returns the picture.
inline QPixmap SaveScreenArea(const QString& name, const QRect& rect) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap shot = screen->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height());
    shot.save(ScreenshotPath(name));
    return shot;
}

// The window as shown on screen, with what lies outside its mask.
inline QPixmap SaveScreenshot(const QString& name, QWidget* window, int border = 8) {
    QTest::qWait(150);  // the window manager places and maps it
    const QRect rect = window->frameGeometry().adjusted(-border, -border, border, border);
    return SaveScreenArea(name, rect);
}

// A copy of the built program folder's data: rules, port names, sound.
struct ProgramFolder {
    ProgramFolder() {
        char tmpl[] = "/tmp/pavise-gui-XXXXXX";
        dir = ::mkdtemp(tmpl);
        const std::filesystem::path source = PAVISE_PROGRAM_DIR;
        for (const char* item : {"rules", "Protocol.dat", "Sound"})
            std::filesystem::copy(source / item, dir / item, std::filesystem::copy_options::recursive);
    }
    ~ProgramFolder() { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

}  // namespace pavise::test
