/*
 * Paints the buttons, caption panels and labels of the forms and keeps the mark that tells the
 * colour scheme to leave a widget's background alone. QAbstractButton supplies the pressed and
 * checked states and the click signals; the button classes add a hover flag, set on enter and
 * cleared on leave, and their paintEvent turns these states into a picture. The setters request a
 * repaint, but public fields such as Glyph or Colour do not: a value assigned directly shows at
 * the next repaint.
 */
#include "ui/Buttons.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/Colours.h"
#include "ui/Tag.h"

namespace pavise {

// ---------------------------------------------------------------- TepShadowBtn

void NameByHint(QAbstractButton* button, const QEvent* event) {
    // Runs only when the hint changes and looks at the caption at that moment, so a button that is
    // to be named by its caption should get the caption before the hint.
    if (event->type() == QEvent::ToolTipChange && button->text().isEmpty())
        button->setAccessibleName(button->toolTip());
}

// The event is only observed here and must still reach the base class, which handles the button's
// input and painting.
bool TepShadowBtn::event(QEvent* event) {
    NameByHint(this, event);
    return QAbstractButton::event(event);
}

bool TepSpeedButton::event(QEvent* event) {
    NameByHint(this, event);
    return QAbstractButton::event(event);
}

bool TepTransparentBtn::event(QEvent* event) {
    NameByHint(this, event);
    return QAbstractButton::event(event);
}

TepShadowBtn::TepShadowBtn(QWidget* parent) : QAbstractButton(parent), Colour(BandColour()) {
    setCursor(Qt::PointingHandCursor);
}

QSize TepShadowBtn::sizeHint() const { return {85, 35}; }

void TepShadowBtn::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void TepShadowBtn::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void TepShadowBtn::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The face leaves room for the shadow at the right and bottom, and the half pixel keeps the
    // thin outline sharp. At 85 by 35 with an offset of 3 the face is 81 by 31, and its shadow
    // ends at 84.5 and 34.5, just inside the widget.
    const QRectF face(0.5, 0.5, width() - ShadowOffset - 1, height() - ShadowOffset - 1);
    const bool pressed = isDown() || isChecked();
    const QRectF shown = pressed ? face.translated(ShadowOffset, ShadowOffset) : face;
    // A pressed or checked face lies exactly where the shadow would be, so the shadow is left out.
    if (!pressed && ShadowOffset > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(ShadowColour);
        painter.drawRoundedRect(face.translated(ShadowOffset, ShadowOffset), Radius, Radius);
    }
    QColor fill = isEnabled() ? Colour : QColor(0xA0, 0xA0, 0xA0);
    if (hovered_ && isEnabled()) fill = fill.lighter(125);
    painter.setPen(QPen(fill.darker(160), 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(shown, Radius, Radius);

    // Taken from the shifted rectangle, so glyph and caption move with the face.
    QRectF content = shown.adjusted(3, 2, -3, -2);
    if (!Glyph.isNull()) {
        const QSizeF g = Glyph.deviceIndependentSize();
        // A glyph alone is centred; beside a caption it sits at the left, and the caption is then
        // centred in the space that remains.
        const qreal x = text().isEmpty() ? content.center().x() - g.width() / 2 : content.left() + 2;
        painter.drawPixmap(QPointF(x, content.center().y() - g.height() / 2), Glyph);
        if (!text().isEmpty()) content.setLeft(x + g.width() + 2);
    }
    painter.setPen(palette().color(QPalette::ButtonText));
    painter.setFont(font());
    painter.drawText(content, Qt::AlignCenter, text());
}

// -------------------------------------------------------------- TepSpeedButton

TepSpeedButton::TepSpeedButton(QWidget* parent) : QAbstractButton(parent) {}

void TepSpeedButton::SetGlyph(const QPixmap& glyph, int numGlyphs) {
    glyph_ = glyph;
    // At least 1, because GlyphFor divides the picture's width by it.
    numGlyphs_ = std::max(1, numGlyphs);
    update();
}

void TepSpeedButton::SetGroupIndex(int group) {
    groupIndex_ = group;
    // Group 0 means an ordinary push button that does not stay down.
    setCheckable(group > 0);
}

void TepSpeedButton::SetDown(bool down) {
    // Only direct children of the same parent count as a group, so equal numbers under different
    // parents do not affect each other. The others are released with setChecked, not SetDown,
    // which keeps this from running again for each of them.
    if (down && groupIndex_ > 0 && parentWidget()) {
        for (auto* other : parentWidget()->findChildren<TepSpeedButton*>(Qt::FindDirectChildrenOnly))
            if (other != this && other->groupIndex_ == groupIndex_) other->setChecked(false);
    }
    setChecked(down);
}

// Qt calls this on a click. For an ungrouped button SetDown has no effect, because setChecked is
// ignored on a button that is not checkable.
void TepSpeedButton::nextCheckState() {
    // A grouped button that is down stays down unless its group may be all up.
    if (isChecked() && !AllowAllUp) return;
    SetDown(!isChecked());
}

void TepSpeedButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void TepSpeedButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

QPixmap TepSpeedButton::GlyphFor(int state) const {
    if (glyph_.isNull()) return {};
    // A state the strip has no picture for falls back to the up picture. In a strip 64 wide with 4
    // pictures each is 16 wide, and state 3 starts at x = 48.
    const int index = state < numGlyphs_ ? state : 0;
    const int w = glyph_.width() / numGlyphs_;
    return glyph_.copy(index * w, 0, w, glyph_.height());
}

void TepSpeedButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The state is also the picture's index in the strip. Disabled wins over down, and down over
    // hover.
    int state = 0;
    if (!isEnabled())
        state = 1;
    else if (isDown() || isChecked())
        state = 2;
    else if (hovered_ && numGlyphs_ >= 4)
        state = 3;
    const QPixmap picture = GlyphFor(state);
    // A strip without a down picture shows the up picture moved by one pixel instead.
    const bool sunken = state == 2 && numGlyphs_ < 3;
    if (!picture.isNull()) {
        const QPoint at((width() - picture.width()) / 2 + (sunken ? 1 : 0),
                        (height() - picture.height()) / 2 + (sunken ? 1 : 0));
        painter.drawPixmap(at, picture);
    } else {
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
    // Strips with fewer than four pictures have no hover picture, so a translucent frame marks the
    // pointer. The rectangle shrinks by one pixel because drawRect puts its right and bottom lines
    // one pixel further out.
    if (hovered_ && numGlyphs_ < 4 && isEnabled()) {
        painter.setPen(QColor(255, 255, 255, 140));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

// ----------------------------------------------------------- TepTransparentBtn

TepTransparentBtn::TepTransparentBtn(QWidget* parent) : QAbstractButton(parent) { setCursor(Qt::PointingHandCursor); }

void TepTransparentBtn::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void TepTransparentBtn::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void TepTransparentBtn::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Painted before the glyph and caption, so only what lies beneath them is lightened.
    if (hovered_ && isEnabled()) painter.fillRect(rect(), QColor(255, 255, 255, 60));
    const QPoint shift = isDown() ? QPoint(1, 1) : QPoint();
    if (!Glyph.isNull()) {
        const QSize g = Glyph.deviceIndependentSize().toSize();
        painter.drawPixmap(QPoint((width() - g.width()) / 2, (height() - g.height()) / 2) + shift, Glyph);
    }
    if (!text().isEmpty()) {
        painter.setPen(palette().color(QPalette::ButtonText));
        painter.drawText(rect().translated(shift), Qt::AlignCenter, text());
    }
}

// ---------------------------------------------------------------------- TPanel

TPanel::TPanel(QWidget* parent) : QFrame(parent) { setAutoFillBackground(true); }

QVBoxLayout* ColumnLayout(QWidget* form) {
    // Passing the form installs the layout on it, so the form must not have a layout yet.
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    return column;
}

TPanel* TitleStrip(QWidget* form, QVBoxLayout* column) {
    auto* strip = new TPanel(form);
    strip->setFixedHeight(22);
    SetTag(strip, 1);
    // Appended at the end of the column, so the strip is on top only if it is added before the
    // other controls.
    column->addWidget(strip);
    return strip;
}

void TPanel::paintEvent(QPaintEvent* event) {
    // The base class draws the frame first; the caption then goes over it, within the frame's
    // inner area.
    QFrame::paintEvent(event);
    if (Caption.isEmpty()) return;
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(contentsRect(), Qt::AlignCenter, Caption);
}

}  // namespace pavise

#include <QMouseEvent>

namespace pavise {

// ---------------------------------------------------------------------- TLabel

namespace {
constexpr const char* kTransparentProperty = "Transparent";
}

// A widget that was never marked has no such property, and the empty value reads as false.
bool IsTransparent(const QWidget* widget) { return widget->property(kTransparentProperty).toBool(); }

void SetTransparent(QWidget* widget, bool transparent) {
    widget->setProperty(kTransparentProperty, transparent);
    // Marking a widget transparent switches its fill off. Passing false later does not switch it
    // back on, as the earlier state is not kept; the caller must do that.
    widget->setAutoFillBackground(!transparent && widget->autoFillBackground());
}

TLabel::TLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

// The qualifier is needed: inside the class the plain name would find this member and not the free
// function.
void TLabel::SetTransparent(bool transparent) { pavise::SetTransparent(this, transparent); }

// Emitted for every mouse button. The event belongs to Qt and is valid only during the call, so a
// receiver must not keep the pointer.
void TLabel::mousePressEvent(QMouseEvent* event) {
    emit MouseDown(event);
    // Accepted: a label takes its clicks, so they never drag its window.
    event->accept();
}

void TLabel::mouseReleaseEvent(QMouseEvent* event) {
    // Moving off the label before releasing cancels the click, as with a button.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit Click();
    event->accept();
}

}  // namespace pavise
