/*
 * Steps a tray icon through a list of pictures on a timer and reports clicks as mouse buttons. The
 * running timer is itself the cycling flag: ShowCurrent reads it to choose between the list and
 * the static icon, so whatever changes a picture, the index or the cycling calls it afterwards.
 */
#include "ui/CoolTrayIcon.h"

#include <QMenu>

namespace pavise {

TCoolTrayIcon::TCoolTrayIcon(QObject* owner) : QObject(owner) {
    timer_.setInterval(500);
    connect(&timer_, &QTimer::timeout, this, &TCoolTrayIcon::Step);
    connect(&tray_, &QSystemTrayIcon::activated, this, &TCoolTrayIcon::OnActivated);
}

void TCoolTrayIcon::SetStaticIcon(const QIcon& icon) {
    staticIcon_ = icon;
    ShowCurrent();
}

void TCoolTrayIcon::SetIconList(const QList<QIcon>& icons) {
    iconList_ = icons;
    // An index past the new list starts over: index 3 with two pictures becomes 0.
    if (iconIndex_ >= iconList_.size()) iconIndex_ = 0;
    ShowCurrent();
}

void TCoolTrayIcon::SetIconIndex(int index) {
    if (index < 0 || index >= iconList_.size()) return;
    iconIndex_ = index;
    ShowCurrent();
}

void TCoolTrayIcon::SetCycleInterval(int ms) { timer_.setInterval(ms); }

void TCoolTrayIcon::SetCycleIcons(bool cycle) {
    if (cycle == timer_.isActive()) return;
    // An empty list never starts the timer, so CycleIcons stays false after such a call.
    if (cycle && !iconList_.isEmpty())
        timer_.start();
    else
        timer_.stop();
    ShowCurrent();
}

void TCoolTrayIcon::SetPopupMenu(QMenu* menu) {
    menu_ = menu;
    tray_.setContextMenu(menu);
}

void TCoolTrayIcon::SetIconVisible(bool visible) { tray_.setVisible(visible); }

void TCoolTrayIcon::Step() {
    if (iconList_.isEmpty()) return;
    iconIndex_ = (iconIndex_ + 1) % iconList_.size();
    ShowCurrent();
    emit CycleStep(iconIndex_);
}

void TCoolTrayIcon::ShowCurrent() {
    // If the list is emptied while the timer runs, the index test falls back to the static icon.
    const bool cycling = timer_.isActive() && iconIndex_ < iconList_.size();
    tray_.setIcon(cycling ? iconList_.at(iconIndex_) : staticIcon_);
}

void TCoolTrayIcon::OnActivated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger: emit MouseUp(Qt::LeftButton); break;
        case QSystemTrayIcon::Context: emit MouseUp(Qt::RightButton); break;
        case QSystemTrayIcon::MiddleClick: emit MouseUp(Qt::MiddleButton); break;
        default: break;
    }
}

}  // namespace pavise
