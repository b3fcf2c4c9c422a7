/*
 * Gives a widget a borderless, rounded window that shows a painted title band over a body and can
 * be dragged. Both classes work through event filters, so the form needs no overrides: one paints
 * just before the form's own paint handler, the other turns a left press and the moves after it
 * into window moves. The skin holds a dragger for the form itself, and separate draggers can watch
 * other widgets.
 */
#include "ui/FormSkin.h"

#include <QBitmap>
#include <QMouseEvent>
#include <QPainter>

#include "ui/Colours.h"

namespace pavise {

// -------------------------------------------------------------- TWindowDragger

TWindowDragger::TWindowDragger(QWidget* window, bool freeSurfaceOnly)
    : QObject(window), window_(window), freeSurfaceOnly_(freeSurfaceOnly) {}

void TWindowDragger::Watch(QWidget* handle) { handle->installEventFilter(this); }

bool TWindowDragger::eventFilter(QObject* watched, QEvent* event) {
    if (!window_ || !watched->isWidgetType()) return false;
    auto* handle = static_cast<QWidget*>(watched);
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton) return false;
            if (freeSurfaceOnly_ && handle->childAt(mouse->position().toPoint())) return false;
            dragging_ = true;
            // The offset stays fixed for the whole drag: a press at (500, 300) on a window at
            // (400, 280) stores (100, 20), and a move to (510, 305) then puts the window at (410,
            // 285).
            grabOffset_ = mouse->globalPosition().toPoint() - window_->window()->frameGeometry().topLeft();
            // Not consumed, so the widget still handles its own press.
            return false;
        }
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (!dragging_ || !(mouse->buttons() & Qt::LeftButton)) return false;
            window_->window()->move(mouse->globalPosition().toPoint() - grabOffset_);
            return true;
        }
        case QEvent::MouseButtonRelease: dragging_ = false; return false;
        default: return false;
    }
}

// ----------------------------------------------------------------- TzhFomrSkin

TzhFomrSkin::TzhFomrSkin(QWidget* form)
    : QObject(form), TitleColour(BandColour()), BodyColour(MainColour()), form_(form), dragger_(form, true) {
    form->setWindowFlag(Qt::FramelessWindowHint, true);
    form->setAttribute(Qt::WA_StyledBackground, false);
    form->setMask(Outline(form->width(), form->height()));
    form->installEventFilter(this);
    dragger_.Watch(form);
}

TzhFomrSkin::~TzhFomrSkin() {
    if (form_) form_->removeEventFilter(this);
}

QRegion TzhFomrSkin::Outline(int width, int height) {
    // Drawn without smoothing, so the region follows the pixels a rounded
    // rectangle of that size covers.
    QBitmap bitmap(width, height);
    // A new bitmap has undefined contents; pixels left at color0 fall outside the region.
    bitmap.fill(Qt::color0);
    QPainter painter(&bitmap);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::color1);
    painter.drawRoundedRect(QRect(0, 0, width, height), kCorner / 2.0, kCorner / 2.0);
    // The painter must let go of the bitmap before it is read.
    painter.end();
    return QRegion(bitmap);
}

bool TzhFomrSkin::eventFilter(QObject* watched, QEvent* event) {
    // Painted before the form's own paint handler, which draws over the skin.
    if (watched == form_ && event->type() == QEvent::Paint) Paint();
    return false;
}

void TzhFomrSkin::Paint() {
    QPainter painter(form_);
    // A QRect made from two points includes both. For a 391 × 510 form the band covers (0, 0) to
    // (389, 59) and the body (0, 39) to (389, 508), so the overlap hides the band's rounded lower
    // corners.
    const int h = 1;  // half the pen width plus one
    const int w = form_->width(), hgt = form_->height();
    const int t = kTitleHeight, m = kMargin;
    const qreal r = kCorner / 2.0;
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::black);
    painter.setBrush(TitleColour);
    painter.drawRoundedRect(QRect(QPoint(m, m), QPoint(w - m - h - 1, t + kCorner - 1)), r, r);
    painter.setBrush(BodyColour);
    painter.drawRoundedRect(QRect(QPoint(m, t - h), QPoint(w - m - h - 1, hgt - h - 1)), r, r);
    // Squares off the body's upper corners, then erases that square's lower edge.
    painter.fillRect(QRect(QPoint(m + 1, t - h + 1), QPoint(w - m - h - 2, t + kCorner - 1)), BodyColour);
    painter.setPen(Qt::black);
    painter.drawLine(m, t - h, m, t + kCorner - 1);
    painter.drawLine(w - m - h - 1, t - h, w - m - h - 1, t + kCorner - 1);
    painter.drawLine(m, t - h, w - m - h - 1, t - h);
}

}  // namespace pavise
