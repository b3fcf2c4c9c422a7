/*
 * Paints the console's pictures with QPainter when they are asked for. The helpers in the unnamed
 * namespace each draw one part at fixed pixel positions or inside a given box; ConsoleBackground
 * runs the fixed ones over one 430 × 130 pixmap, while ConsoleGlyph gets its drawings through
 * GlyphPicture and lays them out as a strip. The helpers share the caller's painter, so pen, brush
 * and antialiasing stay as the last one left them, and later shapes cover earlier ones. Moving a
 * call can therefore change both the look and what is hidden.
 */
#include "ui/ConsoleSkin.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include "ui/Colours.h"
#include "ui/Pictures.h"

namespace pavise {

namespace {

const QColor kLime(0x58, 0xFF, 0x5F);
const QColor kDarkGreen(0x03, 0x22, 0x00);
const QColor kMidGreen(0x00, 0x9C, 0x07);

QPixmap Blank(int w, int h) {
    // A new QPixmap holds undefined pixels, so the fill is needed before anything is drawn; the
    // transparent colour also gives the pixmap its alpha channel.
    QPixmap pixmap(w, h);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// A round face of dark glass with a green rim, centred on a button's rectangle.
void DialFace(QPainter& p, const QRect& button, int radius) {
    // Going through QRectF keeps half pixels: a button at x 21 with width 23 has its centre at
    // 32.5, where QRect::center would give 32.
    const QPointF c = QRectF(button).center();
    // The light sits a third of the radius up and to the left. With radius 15 it moves 5 pixels
    // each way and fades over 21, so the lower right rim, about 22 away, is fully dark.
    QRadialGradient glass(c - QPointF(radius / 3.0, radius / 3.0), radius * 1.4);
    glass.setColorAt(0, QColor(0x1E, 0x4A, 0x20));
    glass.setColorAt(1, QColor(0x02, 0x10, 0x02));
    p.setPen(QPen(kMidGreen, 2));
    p.setBrush(glass);
    p.drawEllipse(c, radius, radius);
    p.setPen(QPen(kDarkGreen, 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, radius + 2, radius + 2);
}

void TitleBand(QPainter& p) {
    QLinearGradient band(0, 0, 0, 20);
    band.setColorAt(0, QColor(0x00, 0x8A, 0x08));
    band.setColorAt(1, BandColour().darker(150));
    p.fillRect(QRect(0, 0, 430, 20), band);
    p.setPen(kMidGreen);
    // The gradient fills rows 0 to 19, and this line closes the band on row 20, which is why the
    // column in ConsoleBackground starts at row 21.
    p.drawLine(0, 20, 429, 20);
    p.drawPixmap(6, 2, EmblemPicture(16));

    // Minimise mark (403..413, 3..13) and close mark (416..426, 3..13).
    p.setPen(QPen(kLime, 1));
    p.setBrush(Qt::NoBrush);
    // An outline drawn with a one-pixel pen ends at x + width, so width 10 from 403 covers 403 to
    // 413. The window's hot spots expect the marks here, so neither can be moved alone.
    p.drawRect(403, 3, 10, 10);
    p.drawRect(416, 3, 10, 10);
    p.setPen(QPen(Qt::white, 2));
    p.drawLine(406, 10, 411, 10);
    p.drawLine(419, 6, 424, 11);
    p.drawLine(424, 6, 419, 11);
}

void HelpWord(QPainter& p) {
    QFont font(QStringLiteral("DejaVu Sans"));
    // A size in pixels keeps the word inside its 11-pixel-high box whatever the screen's
    // resolution; a size in points would grow with it.
    font.setPixelSize(10);
    font.setBold(true);
    p.setFont(font);
    p.setPen(kLime);
    p.drawText(QRect(386, 23, 35, 11), Qt::AlignCenter, QStringLiteral("HELP"));
}

// The slider: a groove over the three level segments (80..175, 70..85) and the
// custom box (175..200, 70..100); the pointer runs in the strip below, 81..92.
void LevelSlider(QPainter& p) {
    // Without antialiasing the one-pixel lines stay sharp instead of spreading over two rows.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(kMidGreen, 1));
    p.setBrush(QColor(0x06, 0x30, 0x06));
    p.drawRect(84, 75, 108, 4);
    // The ticks stand 36 pixels apart and stop at y 74, one row above the groove.
    for (int x : {85, 121, 157}) {
        p.setPen(QPen(kLime, 1));
        p.drawLine(x, 71, x, 74);
    }
    // The custom box: a small mixer of three faders.
    p.setPen(QPen(kLime, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(176, 70, 23, 15);
    const int knobs[3] = {75, 80, 73};
    for (int i = 0; i < 3; ++i) {
        const int x = 181 + i * 6;
        p.setPen(QPen(kMidGreen, 1));
        p.drawLine(x, 72, x, 83);
        // Each knob is a 3 × 3 block centred on its fader and painted after the line so that it
        // covers it: the second one has x 187 and y 80 and fills 186..188 by 79..81.
        p.fillRect(x - 1, knobs[i] - 1, 3, 3, kLime);
    }
    p.setPen(QPen(kDarkGreen.lighter(250), 1));
    p.drawLine(80, 93, 200, 93);
}

// Arrows beside the meter rows: up for sent (y 103), down for received (y 110).
void MeterArrows(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xFF, 0x30, 0x30));
    p.drawPolygon(QPolygonF({QPointF(343, 108), QPointF(347, 102), QPointF(351, 108)}));
    p.setBrush(QColor(0x40, 0x70, 0xFF));
    p.drawPolygon(QPolygonF({QPointF(343, 110), QPointF(351, 110), QPointF(347, 116)}));
    // Only the slanted arrow edges need smoothing. It is switched off again for the frame, and for
    // whatever the caller draws next.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(kMidGreen, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(352, 100, 66, 18);
}

// Blends a glyph's pixels towards a colour, keeping their alpha.
QPixmap Tinted(const QPixmap& source, const QColor& colour, qreal strength) {
    // The copy shares its pixels with the source until the painter opens on it and detaches it, so
    // the caller's picture stays unchanged.
    QPixmap out = source;
    QPainter p(&out);
    // SourceAtop paints only where the glyph already has alpha, so the rectangle below does not
    // show as a block. With strength 0.8 a solid pixel becomes 80 % colour and 20 % of what it
    // was.
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    p.setOpacity(strength);
    p.fillRect(out.rect(), colour);
    return out;
}

void DrawAppRules(QPainter& p, const QRectF& r) {
    // A program window with a tick.
    p.setPen(QPen(kLime, 1.2));
    p.setBrush(Qt::NoBrush);
    const QRectF w = r.adjusted(1, 2, -1, -2);
    p.drawRoundedRect(w, 1.5, 1.5);
    p.drawLine(QPointF(w.left(), w.top() + 3), QPointF(w.right(), w.top() + 3));
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(w.left() + 3, w.center().y() + 1), QPointF(w.center().x() - 1, w.bottom() - 2),
                              QPointF(w.right() - 3, w.top() + 5)}));
}

void DrawIPRules(QPainter& p, const QRectF& r) {
    // Rule lines beside a small shield.
    p.setPen(QPen(kLime, 1.2));
    for (int i = 0; i < 3; ++i) {
        const qreal y = r.top() + 3 + i * 4;
        p.drawLine(QPointF(r.left() + 1, y), QPointF(r.left() + r.width() * 0.5, y));
    }
    QPainterPath shield;
    // The shield begins at 55 % of the width and ends at 97 %, clear of the rule lines, which stop
    // at 50 %.
    const QRectF s(r.left() + r.width() * 0.55, r.top() + 1, r.width() * 0.42, r.height() - 2);
    shield.moveTo(s.topLeft());
    shield.lineTo(s.topRight());
    shield.lineTo(s.right(), s.top() + s.height() * 0.45);
    shield.quadTo(s.right(), s.bottom() - 2, s.center().x(), s.bottom());
    shield.quadTo(s.left(), s.bottom() - 2, s.left(), s.top() + s.height() * 0.45);
    shield.closeSubpath();
    p.setPen(QPen(Qt::white, 1));
    p.setBrush(QColor(0x00, 0xA0, 0x10));
    p.drawPath(shield);
}

void DrawGear(QPainter& p, const QRectF& r) {
    const QPointF c = r.center();
    // The half pixel taken off leaves room for the outer half of the 0.8 pen inside the box.
    const qreal outer = std::min(r.width(), r.height()) / 2 - 0.5;
    QPainterPath gear;
    // Sixteen steps of 22.5 degrees make the full circle: even steps are the eight teeth, odd ones
    // the gaps at 72 % of the radius. Each step spans 18 degrees, and the 4.5 left over become the
    // slanted flanks. In a 16 × 16 box the teeth reach 7.5 and the gaps 5.4.
    for (int i = 0; i < 16; ++i) {
        const qreal radius = (i % 2 == 0) ? outer : outer * 0.72;
        const qreal a1 = (i * 22.5 - 9) * M_PI / 180, a2 = (i * 22.5 + 9) * M_PI / 180;
        const QPointF p1 = c + QPointF(std::cos(a1), std::sin(a1)) * radius;
        const QPointF p2 = c + QPointF(std::cos(a2), std::sin(a2)) * radius;
        if (i == 0)
            gear.moveTo(p1);
        else
            gear.lineTo(p1);
        gear.lineTo(p2);
    }
    gear.closeSubpath();
    gear.addEllipse(c, outer * 0.3, outer * 0.3);
    // A point in the inner circle lies inside two outlines, an even count, so it is left unfilled
    // and becomes the hole.
    gear.setFillRule(Qt::OddEvenFill);
    p.setPen(QPen(Qt::white, 0.8));
    p.setBrush(kLime);
    p.drawPath(gear);
}

void DrawNetUsage(QPainter& p, const QRectF& r) {
    // Bars of a chart over a base line.
    const qreal base = r.bottom() - 2;
    const qreal heights[3] = {0.35, 0.75, 0.55};
    const qreal w = (r.width() - 4) / 3;
    for (int i = 0; i < 3; ++i) {
        // Heights are shares of the box less 4 pixels: in a box 16 high the bars are 4.2, 9 and
        // 6.6 tall. They grow upwards by starting at base - h, since y runs down.
        const qreal h = (r.height() - 4) * heights[i];
        p.fillRect(QRectF(r.left() + 2 + i * w + 0.5, base - h, w - 1.5, h), i == 1 ? Qt::white : kLime);
    }
    p.setPen(QPen(kLime, 1));
    p.drawLine(QPointF(r.left() + 1, base + 0.5), QPointF(r.right() - 1, base + 0.5));
}

void DrawLog(QPainter& p, const QRectF& r) {
    // A page with lines of text.
    const QRectF page = r.adjusted(r.width() * 0.2, 1, -r.width() * 0.2, -1);
    p.setPen(QPen(Qt::white, 1));
    p.setBrush(QColor(0x10, 0x40, 0x10));
    p.drawRect(page);
    p.setPen(QPen(kLime, 1));
    // The number of text lines follows the page height: a page from y 4 to 18 gets lines at 7, 10,
    // 13 and 16, and none touches the lower edge.
    for (qreal y = page.top() + 3; y < page.bottom() - 1; y += 3)
        p.drawLine(QPointF(page.left() + 2, y), QPointF(page.right() - 2, y));
}

void DrawPlug(QPainter& p, const QRectF& r, bool cut) {
    // Two plug halves; apart and red when the network is off.
    const QPointF c = r.center();
    // Each half moves out by the gap, so a cut plug shows 8 pixels between the halves, while a
    // joined one has them meeting at the centre.
    const qreal gap = cut ? 4 : 0;
    const QColor colour = cut ? QColor(0xFF, 0x40, 0x30) : kLime;
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(r.left() + 1, c.y()), QPointF(c.x() - 3 - gap, c.y()));
    p.drawLine(QPointF(c.x() + 3 + gap, c.y()), QPointF(r.right() - 1, c.y()));
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(c.x() - 4 - gap, c.y() - 4, 4, 8), 1, 1);
    p.drawRoundedRect(QRectF(c.x() + gap, c.y() - 4, 4, 8), 1, 1);
    p.setPen(QPen(colour, 1));
    // The two prongs belong to the left half. When the plug is joined they fall on the right half
    // in the same colour and disappear.
    p.drawLine(QPointF(c.x() - gap, c.y() - 2), QPointF(c.x() + 1 - gap, c.y() - 2));
    p.drawLine(QPointF(c.x() - gap, c.y() + 2), QPointF(c.x() + 1 - gap, c.y() + 2));
}

QPixmap GlyphPicture(TConsoleGlyph which, QSize size, bool down) {
    QPixmap pixmap = Blank(size.width(), size.height());
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The 3-pixel margin keeps glyphs off the picture's edge and gives ConsoleGlyph room to shift
    // the pressed one. Only the plug drawing looks at `down`.
    const QRectF box = QRectF(QPointF(0, 0), QSizeF(size)).adjusted(3, 3, -3, -3);
    switch (which) {
        case cgAppRules: DrawAppRules(p, box); break;
        case cgIPRules: DrawIPRules(p, box); break;
        case cgSysConfig: DrawGear(p, box); break;
        case cgNetUsage: DrawNetUsage(p, box); break;
        case cgLog: DrawLog(p, box); break;
        case cgNetConnection: DrawPlug(p, box, down); break;
    }
    return pixmap;
}

}  // namespace

QPixmap ConsoleBackground() {
    QPixmap pixmap(430, 130);
    pixmap.fill(Qt::black);
    QPainter p(&pixmap);
    TitleBand(p);
    HelpWord(p);

    // The body's frame and the column of rule buttons on the left.
    p.setPen(QPen(kMidGreen, 1));
    p.setBrush(Qt::NoBrush);
    // Sides of 429 and 129 put the outline on the last column and row; 430 and 130 would push it
    // off the pixmap.
    p.drawRect(0, 0, 429, 129);
    QLinearGradient column(0, 0, 64, 0);
    column.setColorAt(0, QColor(0x08, 0x2A, 0x08));
    column.setColorAt(1, Qt::black);
    p.fillRect(QRect(1, 21, 62, 108), column);
    p.drawLine(63, 21, 63, 128);

    p.setRenderHint(QPainter::Antialiasing);
    // These rectangles mark the buttons the dials lie under, so a button that moves needs its dial
    // moved too. DialFace leaves antialiasing to its caller, hence the switch around the six
    // calls.
    DialFace(p, QRect(21, 47, 23, 22), 13);
    DialFace(p, QRect(17, 76, 26, 22), 13);
    DialFace(p, QRect(20, 101, 22, 22), 12);
    DialFace(p, QRect(232, 64, 19, 25), 15);
    DialFace(p, QRect(286, 65, 23, 22), 15);
    DialFace(p, QRect(344, 65, 27, 22), 15);
    p.setRenderHint(QPainter::Antialiasing, false);

    // A plate behind the level slider and its caption.
    p.setPen(QPen(kDarkGreen.lighter(300), 1));
    // DialFace has left the brush empty, so both rounded rectangles are mere outlines and do not
    // paint over the dials.
    p.drawRoundedRect(QRect(72, 46, 136, 66), 6, 6);
    // The row of function buttons sits in a band of its own.
    p.drawRoundedRect(QRect(216, 46, 206, 50), 6, 6);

    LevelSlider(p);
    MeterArrows(p);
    return pixmap;
}

QPixmap SlidePointer() {
    QPixmap pixmap = Blank(5, 3);
    QPainter p(&pixmap);
    p.setPen(QColor(0xFF, 0xF0, 0x40));
    // Rows of 1, 3 and 5 pixels form a triangle whose tip, in column 2, is the point that marks
    // the level.
    p.drawPoint(2, 0);
    p.drawLine(1, 1, 3, 1);
    p.drawLine(0, 2, 4, 2);
    return pixmap;
}

QPixmap MeterCell(int index) {
    static const QColor colours[kMeterCellCount] = {QColor(0x50, 0x08, 0x08), QColor(0xFF, 0x28, 0x20),
                                                    QColor(0x08, 0x10, 0x58), QColor(0x30, 0x60, 0xFF)};
    QPixmap pixmap = Blank(16, 16);
    QPainter p(&pixmap);
    // The colour table follows the order of TMeterCell. An index outside it is clamped, so -1
    // gives the first picture and 9 the last.
    const QColor colour = colours[std::clamp(index, 0, kMeterCellCount - 1)];
    // The block is 7 pixels wide, which leaves a one-pixel gap between cells set 8 apart.
    p.fillRect(QRect(0, 0, 7, 5), colour);
    p.setPen(colour.lighter(140));
    p.drawLine(0, 0, 6, 0);
    return pixmap;
}

QPixmap ConsoleGlyph(TConsoleGlyph which, QSize size) {
    const QPixmap up = GlyphPicture(which, size, false);
    // Only the network glyph has a drawing of its own for the pressed state, the cut plug; the
    // others reuse the normal one.
    const QPixmap down = GlyphPicture(which, size, which == cgNetConnection);
    QPixmap strip = Blank(size.width() * 4, size.height());
    QPainter p(&strip);
    p.drawPixmap(0, 0, up);
    p.drawPixmap(size.width(), 0, Tinted(up, QColor(0x60, 0x60, 0x60), 0.8));
    // Down: pressed one pixel in.
    p.drawPixmap(size.width() * 2 + 1, 1, down);
    // Frames start at multiples of the width: for glyphs 22 wide at 0, 22, 44 and 66, with the
    // pressed one drawn at 45. Buttons rely on this order.
    p.drawPixmap(size.width() * 3, 0, Tinted(up, Qt::white, 0.35));
    return strip;
}

QPixmap CloseFunctionGlyph() {
    QPixmap pixmap = Blank(8, 8);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
    // The ends lie evenly about the centre at 4, and the round caps reach 0.8 further, to 0.7 and
    // 7.3, still inside the 8 pixels.
    p.drawLine(QPointF(1.5, 1.5), QPointF(6.5, 6.5));
    p.drawLine(QPointF(6.5, 1.5), QPointF(1.5, 6.5));
    return pixmap;
}

}  // namespace pavise
