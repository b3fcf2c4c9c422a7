// Buttons and the captioned panel the forms are built from: the rounded
// button with a drop shadow, the flat glyph buttons that sit on skin
// pictures, and a panel that shows its caption.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QPixmap>

class QVBoxLayout;

namespace pavise {

// A filled rounded rectangle over its shadow, with a centred caption and/or
// glyph. Pressing shifts the face onto the shadow.
class TepShadowBtn : public QAbstractButton {
    Q_OBJECT
public:
    explicit TepShadowBtn(QWidget* parent = nullptr);

    int Radius = 10;
    QColor Colour;  // face; the band green unless set
    int ShadowOffset = 3;
    QColor ShadowColour = QColor(0x80, 0x80, 0x80);
    QPixmap Glyph;  // drawn left of the caption, or centred alone

    QSize sizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    bool hovered_ = false;
};

// A flat button drawn only by its glyph. The glyph picture holds NumGlyphs
// pictures side by side: up, disabled, down, and (with four) the picture for
// the pointer resting over it. With a GroupIndex the button stays down when
// clicked and releases the other buttons of its group; AllowAllUp lets a
// click release a down button.
class TepSpeedButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit TepSpeedButton(QWidget* parent = nullptr);

    void SetGlyph(const QPixmap& glyph, int numGlyphs);
    int GroupIndex() const { return groupIndex_; }
    void SetGroupIndex(int group);
    bool AllowAllUp = false;
    bool Down() const { return isChecked(); }
    void SetDown(bool down);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void nextCheckState() override;

private:
    QPixmap GlyphFor(int state) const;

    QPixmap glyph_;
    int numGlyphs_ = 1;
    int groupIndex_ = 0;
    bool hovered_ = false;
};

// A button with no face of its own: the glyph (or caption) over whatever lies
// beneath, lightened while the pointer rests on it.
class TepTransparentBtn : public QAbstractButton {
    Q_OBJECT
public:
    explicit TepTransparentBtn(QWidget* parent = nullptr);
    QPixmap Glyph;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    bool hovered_ = false;
};

// A plain container that draws its caption centred, as the forms' title
// strips and panels do.
class TPanel : public QFrame {
    Q_OBJECT
public:
    explicit TPanel(QWidget* parent = nullptr);
    QString Caption;
    void SetCaption(const QString& caption) {
        Caption = caption;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override;
};

// A function window's column of controls, edge to edge.
QVBoxLayout* ColumnLayout(QWidget* form);
// The dark 22-pixel title strip on top of a function window's column.
TPanel* TitleStrip(QWidget* form, QVBoxLayout* column);

// A button that shows only a picture is named by its hint for assistive
// tools (its caption names it otherwise); the buttons call it from event().
void NameByHint(QAbstractButton* button, const QEvent* event);

// Places a component at its designed pixel rectangle.
inline void Place(QWidget* widget, int left, int top, int width, int height) {
    widget->setGeometry(left, top, width, height);
}

}  // namespace pavise

#include <QLabel>
#include <QLineEdit>

namespace pavise {

// An edit that keeps its own white face under the colour scheme, as masked
// edits do whether or not they carry a mask.
class TMaskEdit : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;
};

// A label that reports clicks and presses, as the forms' labels that act as
// links and drag handles do. Transparent labels leave their background to
// what lies beneath, also under the colour scheme.
class TLabel : public QLabel {
    Q_OBJECT
public:
    explicit TLabel(const QString& text = {}, QWidget* parent = nullptr);
    void SetTransparent(bool transparent);

signals:
    void Click();
    void MouseDown(QMouseEvent* event);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// True for a widget marked transparent: the colour scheme leaves its background.
bool IsTransparent(const QWidget* widget);
void SetTransparent(QWidget* widget, bool transparent);

}  // namespace pavise
