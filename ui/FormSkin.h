// The shared look of the program's dialogs: a borderless window with a
// rounded outline, a dark green title band over a light green body, moved by
// dragging its free surface.
#pragma once

#include <QColor>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>

namespace pavise {

// Moves a top-level window while the left button is held on one of the
// widgets it watches. Moving is done here with move(): asking the window
// manager to move the window does not work under every X server.
class TWindowDragger : public QObject {
    Q_OBJECT
public:
    // `freeSurfaceOnly`: presses that land on a child of a watched widget
    // belong to that child and do not drag.
    TWindowDragger(QWidget* window, bool freeSurfaceOnly);
    void Watch(QWidget* handle);
    bool Dragging() const { return dragging_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    bool freeSurfaceOnly_;
    bool dragging_ = false;
    QPoint grabOffset_;
};

class TzhFomrSkin : public QObject {
    Q_OBJECT
public:
    // Makes the form borderless, gives it its outline from its present size
    // (once: a later resize keeps it) and paints it from now on.
    explicit TzhFomrSkin(QWidget* form);
    ~TzhFomrSkin() override;

    static constexpr int kTitleHeight = 40;
    static constexpr int kMargin = 0;
    static constexpr int kCorner = 20;  // diameter of the rounded corners

    QWidget* Form() const { return form_; }
    QColor TitleColour;
    QColor BodyColour;

    // The outline of a w × h window with rounded corners of diameter kCorner.
    static QRegion Outline(int width, int height);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Paint();

    QPointer<QWidget> form_;
    TWindowDragger dragger_;
};

}  // namespace pavise
