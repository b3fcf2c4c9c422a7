/*
 * Shows widget tooltips in its own colours and for its own time. A single event filter on the
 * application object catches the tooltip requests, while the colours go into the palette all
 * QToolTips share, so every colour change must pass through ApplyPalette.
 */
#include "ui/DanHint.h"

#include <QApplication>
#include <QHelpEvent>
#include <QToolTip>
#include <QWidget>

#include "ui/Colours.h"

namespace pavise {

TDanHint::TDanHint(QObject* owner) : QObject(owner), hintColor_(MainColour()) {
    ApplyPalette();
    qApp->installEventFilter(this);
}

TDanHint::~TDanHint() {
    // qApp is null once the application object is gone, and then there is no filter left to
    // remove.
    if (qApp) qApp->removeEventFilter(this);
}

void TDanHint::SetHintColor(const QColor& colour) {
    hintColor_ = colour;
    ApplyPalette();
}

void TDanHint::SetHintTextColor(const QColor& colour) {
    hintTextColor_ = colour;
    ApplyPalette();
}

void TDanHint::ApplyPalette() {
    QPalette palette = QToolTip::palette();
    palette.setColor(QPalette::ToolTipBase, hintColor_);
    palette.setColor(QPalette::ToolTipText, hintTextColor_);
    palette.setColor(QPalette::Window, hintColor_);
    palette.setColor(QPalette::WindowText, hintTextColor_);
    QToolTip::setPalette(palette);
}

bool TDanHint::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::ToolTip || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    // Returning false passes the request on, so a widget without a text of its own can still
    // answer it.
    if (widget->toolTip().isEmpty()) return false;
    auto* help = static_cast<QHelpEvent*>(event);
    QToolTip::showText(help->globalPos(), widget->toolTip(), widget, {}, HintHidePause);
    return true;
}

}  // namespace pavise
