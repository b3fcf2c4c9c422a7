// The tray icon: a static picture, or a list of pictures it steps through
// while cycling; its popup menu; and the mouse button the user clicked with.
#pragma once

#include <QIcon>
#include <QList>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

class QMenu;

namespace pavise {

class TCoolTrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TCoolTrayIcon(QObject* owner);

    void SetStaticIcon(const QIcon& icon);
    void SetIconList(const QList<QIcon>& icons);
    const QList<QIcon>& IconList() const { return iconList_; }
    void SetIconIndex(int index);
    int IconIndex() const { return iconIndex_; }
    void SetCycleInterval(int ms);
    int CycleInterval() const { return timer_.interval(); }
    // While cycling the icon steps through the list, one picture per
    // interval, back to the first after the last; otherwise the static icon.
    void SetCycleIcons(bool cycle);
    bool CycleIcons() const { return timer_.isActive(); }
    // Shown by the tray on the right button.
    void SetPopupMenu(QMenu* menu);
    QMenu* PopupMenu() const { return menu_; }
    void SetIconVisible(bool visible);
    bool IconVisible() const { return tray_.isVisible(); }
    void SetHint(const QString& hint) { tray_.setToolTip(hint); }

    // The icon the tray shows now.
    QIcon CurrentIcon() const { return tray_.icon(); }
    QSystemTrayIcon& Tray() { return tray_; }

signals:
    // The button the user clicked the icon with (the tray reports clicks when
    // the button goes down; this is that report).
    void MouseUp(Qt::MouseButton button);
    void CycleStep(int index);

private:
    void OnActivated(QSystemTrayIcon::ActivationReason reason);
    void Step();
    void ShowCurrent();

    QSystemTrayIcon tray_;
    QIcon staticIcon_;
    QList<QIcon> iconList_;
    int iconIndex_ = 0;
    QTimer timer_;
    QMenu* menu_ = nullptr;
};

}  // namespace pavise
