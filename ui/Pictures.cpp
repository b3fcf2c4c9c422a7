/*
 * Paints the program's icons, glyphs and pictures with QPainter at run time and returns them as
 * pixmaps. Most start from a transparent pixmap and build on shared helpers for the shield, arrow,
 * computer, check box and sheet; later strokes cover earlier ones, so the drawing order matters.
 * One index selects a small picture, its cached icon and its meaning in words. Only Img16Icon
 * keeps what was drawn, in Qt's application-wide pixmap cache. As with any QPixmap, the GUI
 * application object has to exist before these functions are called.
 */
#include "ui/Pictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QRadialGradient>

#include "ui/Colours.h"

namespace pavise {

namespace {

QPixmap Blank(int w, int h) {
    QPixmap pixmap(w, h);
    // A new QPixmap holds undefined pixels until it is filled; the transparent fill also gives it
    // an alpha channel.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// A shield of width w placed in `box`: flat top with three merlons, sides
// curving to a point.
QPainterPath ShieldPath(const QRectF& box) {
    const qreal x = box.left(), y = box.top(), w = box.width(), h = box.height();
    QPainterPath path;
    path.moveTo(x, y + h * 0.12);
    // The top edge is five equal parts. Parts 0, 2 and 4 stand at full height and 1 and 3 are
    // notches 12% lower: at a width of 25 the merlons span 0 to 5, 10 to 15 and 20 to 25.
    const qreal step = w / 5;
    for (int i = 0; i < 5; ++i) {
        const qreal top = (i % 2 == 0) ? y : y + h * 0.12;
        // The first line is the vertical side of a merlon, the second its flat top or the floor of
        // a notch.
        path.lineTo(x + step * i, top);
        path.lineTo(x + step * (i + 1), top);
    }
    path.lineTo(x + w, y + h * 0.12);
    path.lineTo(x + w, y + h * 0.45);
    // Two mirrored curves: from the right side down to the point at the bottom centre, then up to
    // the left side.
    path.cubicTo(x + w, y + h * 0.75, x + w * 0.7, y + h * 0.9, x + w / 2, y + h);
    path.cubicTo(x + w * 0.3, y + h * 0.9, x, y + h * 0.75, x, y + h * 0.45);
    path.closeSubpath();
    return path;
}

void DrawShield(QPainter& p, const QRectF& box, const QColor& face) {
    // Leaves antialiasing on and its own pen and brush in the painter, so callers choose theirs
    // after this call.
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(box.topLeft(), box.bottomRight());
    fill.setColorAt(0, face.lighter(150));
    fill.setColorAt(1, face.darker(130));
    // The outline grows with the shield but never falls below one pixel: a width of 62 gives
    // 3.875, while 12 would give 0.75 and is raised to 1.
    p.setPen(QPen(QColor(0x03, 0x22, 0x00), std::max(1.0, box.width() / 16)));
    p.setBrush(fill);
    p.drawPath(ShieldPath(box));
    // A light bar across, the wall the name stands for.
    const QRectF bar(box.left() + box.width() * 0.2, box.top() + box.height() * 0.38, box.width() * 0.6,
                     box.height() * 0.14);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xC3, 0xEF, 0xD3));
    p.drawRect(bar);
}

void Arrow(QPainter& p, QPointF from, QPointF to, const QColor& colour) {
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(from, to);
    // A unit vector along the arrow. The two ends must differ, or the length divided by is zero.
    const QPointF dir = (to - from) / std::hypot(to.x() - from.x(), to.y() - from.y());
    const QPointF normal(-dir.y(), dir.x());
    QPolygonF head;
    // The tip reaches 1.5 beyond the end point. From (8, 1) to (8, 9) the tip is at (8, 10.5) and
    // the corners at (5, 6) and (11, 6).
    head << to + dir * 1.5 << to - dir * 3 + normal * 3 << to - dir * 3 - normal * 3;
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPolygon(head);
}

void Computer(QPainter& p, QRectF box, const QColor& screen) {
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(QColor(0xE0, 0xE0, 0xE0));
    // The monitor takes the upper 70% of the box; the rest holds the stem and the foot.
    const QRectF monitor(box.left(), box.top(), box.width(), box.height() * 0.7);
    p.drawRect(monitor);
    // Inset so that the screen colour leaves the frame visible.
    p.fillRect(monitor.adjusted(1.5, 1.5, -1, -1), screen);
    p.drawLine(QPointF(box.center().x(), monitor.bottom()), QPointF(box.center().x(), box.bottom() - 1));
    p.drawLine(QPointF(box.left() + 1, box.bottom() - 0.5), QPointF(box.right() - 1, box.bottom() - 0.5));
}

void CheckBox(QPainter& p, bool ticked) {
    p.setPen(QPen(QColor(0x40, 0x40, 0x40), 1));
    p.setBrush(Qt::white);
    // With antialiasing, a one-pixel pen centred on a half coordinate fills exactly one pixel row,
    // so the edges stay sharp. This box covers pixels 2 to 13, leaving two free on each side.
    p.drawRect(QRectF(2.5, 2.5, 11, 11));
    if (!ticked) return;
    p.setPen(QPen(QColor(0x00, 0x80, 0x00), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(4.5, 8), QPointF(7, 11), QPointF(11.5, 5)}));
}

}  // namespace

QPixmap Img16Picture(int index) {
    QPixmap pixmap = Blank(16, 16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor red(0xD0, 0x10, 0x10), blue(0x10, 0x40, 0xD0), green(0x10, 0xA0, 0x20);
    // An index without a case leaves the picture fully transparent.
    switch (index) {
        case i16Receive:
            p.setPen(QPen(Qt::black, 1));
            p.setBrush(QColor(0xD8, 0xD8, 0xD8));
            p.drawRect(QRectF(2.5, 11.5, 11, 3));
            // The tip ends at y 10.5, just above the bar drawn at 11.5.
            Arrow(p, {8, 1}, {8, 9}, red);
            break;
        case i16Send: Arrow(p, {8, 15}, {8, 3}, blue); break;
        case i16ReceiveOrSend:
            Arrow(p, {5, 2}, {5, 12}, red);
            Arrow(p, {11, 14}, {11, 4}, blue);
            break;
        case i16Block:
            p.setPen(Qt::NoPen);
            p.setBrush(red);
            p.drawEllipse(QRectF(1, 1, 14, 14));
            p.setBrush(Qt::white);
            p.drawRect(QRectF(3.5, 6.5, 9, 3));
            break;
        case i16Pass: {
            // The gradient's centre lies up and left of the disc's centre, which makes it look
            // like a ball lit from that side.
            QRadialGradient g(QPointF(6, 6), 8);
            g.setColorAt(0, green.lighter(160));
            g.setColorAt(1, green);
            p.setPen(QPen(green.darker(150), 1));
            p.setBrush(g);
            p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
            break;
        }
        case i16Continue:
            p.setPen(QPen(blue.darker(150), 1));
            p.setBrush(blue);
            p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
            Arrow(p, {4.5, 8}, {11, 8}, Qt::white);
            break;
        case i16AnyAddress: Computer(p, QRectF(2, 2, 12, 12), QColor(0x30, 0x90, 0xE0)); break;
        case i16LanAddress:
            Computer(p, QRectF(0.5, 1, 8, 8), QColor(0x30, 0x90, 0xE0));
            Computer(p, QRectF(7.5, 7, 8, 8), QColor(0x30, 0xC0, 0x60));
            p.setPen(QPen(Qt::black, 1));
            // An angled line from the foot of the first computer to the side of the second shows
            // them as connected.
            p.drawLine(QPointF(4.5, 9), QPointF(4.5, 12.5));
            p.drawLine(QPointF(4.5, 12.5), QPointF(7.5, 12.5));
            break;
        case i16GivenAddress: {
            p.setPen(QPen(QColor(0x10, 0x50, 0x90), 1));
            p.setBrush(QColor(0x50, 0xA0, 0xF0));
            p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
            p.setBrush(Qt::NoBrush);
            // The narrow ellipse and the lines across make the disc a globe. The brush is cleared
            // first so that the ellipse does not cover the disc's fill.
            p.drawEllipse(QRectF(5, 1.5, 6, 13));
            p.drawLine(QPointF(1.5, 8), QPointF(14.5, 8));
            p.drawLine(QPointF(3, 4.5), QPointF(13, 4.5));
            p.drawLine(QPointF(3, 11.5), QPointF(13, 11.5));
            break;
        }
        case i16GivenNetwork:
            p.setPen(QPen(Qt::black, 1));
            // The connecting lines come first, so the computers drawn afterwards cover their ends.
            p.drawLine(QPointF(8, 5), QPointF(8, 9));
            p.drawLine(QPointF(3, 9), QPointF(13, 9));
            p.drawLine(QPointF(3, 9), QPointF(3, 11));
            p.drawLine(QPointF(13, 9), QPointF(13, 11));
            Computer(p, QRectF(5, 0.5, 6, 5), QColor(0x30, 0x90, 0xE0));
            Computer(p, QRectF(0.5, 10.5, 5, 5), QColor(0x30, 0xC0, 0x60));
            Computer(p, QRectF(10.5, 10.5, 5, 5), QColor(0x30, 0xC0, 0x60));
            break;
        case i16RuleOff: CheckBox(p, false); break;
        case i16RuleOn: CheckBox(p, true); break;
        default: break;
    }
    return pixmap;
}

QIcon Img16Icon(int index) {
    // The cache is shared by the whole application, so the prefix keeps these keys apart from
    // others.
    const QString key = QStringLiteral("pavise-img16-") + QString::number(index);
    QPixmap picture;
    // The rule grid asks for an icon each time it paints an icon cell, so a picture is drawn only
    // when it is missing. The cache may drop entries at any time; a dropped one is simply drawn
    // again.
    if (!QPixmapCache::find(key, &picture)) {
        picture = Img16Picture(index);
        QPixmapCache::insert(key, picture);
    }
    return QIcon(picture);
}

QString Img16Meaning(int index) {
    // The entries must stay in the order of the indices Img16Picture draws by, or a cell's spoken
    // meaning would no longer match its icon.
    static const char* const kMeanings[kImg16Count] = {
        "接收", "发送", "接收或发送", "拦截", "通行", "继续下一规则", "任何地址", "局域网的网络地址",
        "指定地址", "指定网络地址", "停用", "启用"};
    // An index out of range gives an empty string, as it gives a blank picture above.
    return index >= 0 && index < kImg16Count ? QString::fromUtf8(kMeanings[index]) : QString();
}

QPixmap EmblemPicture(int size) {
    QPixmap pixmap = Blank(size, size);
    QPainter p(&pixmap);
    // Margins scale with the size: at 32 the unit is 2, so the shield is 24 wide and 28 high,
    // starting at (4, 2).
    const qreal inset = size / 16.0;
    DrawShield(p, QRectF(inset * 2, inset, size - inset * 4, size - inset * 2), BandColour().lighter(140));
    return pixmap;
}

QPixmap TrayStaticPicture() { return EmblemPicture(32); }

QPixmap AlarmFrame(int index) {
    // The shield turns red and a ring of warning pulses outward over the frames.
    QPixmap pixmap = Blank(32, 32);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Brings any index into 0 to 3. The remainder of a negative number is negative or zero in C++,
    // hence the added 4: -1 becomes 3.
    const int phase = ((index % 4) + 4) % 4;
    const QColor shield = phase % 2 == 0 ? QColor(0xE0, 0x20, 0x10) : QColor(0xF0, 0x90, 0x10);
    // Phase 0 has no ring. In phases 1 to 3 its diameter grows through 21, 26 and 31 while its
    // alpha fades through 195, 135 and 75.
    if (phase > 0) {
        p.setPen(QPen(QColor(0xFF, 0x30, 0x20, 255 - phase * 60), 2));
        p.setBrush(Qt::NoBrush);
        const qreal grow = phase * 2.5;
        p.drawEllipse(QRectF(8 - grow, 8 - grow, 16 + 2 * grow, 16 + 2 * grow));
    }
    DrawShield(p, QRectF(7, 5, 18, 22), shield);
    p.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(16, 10), QPointF(16, 17));
    // With a round cap a point becomes a dot as wide as the pen, which completes the exclamation
    // mark.
    p.drawPoint(QPointF(16, 21.5));
    return pixmap;
}

QList<QIcon> AlarmFrames() {
    QList<QIcon> icons;
    // One round of the four phases; a fifth frame would repeat the first.
    for (int i = 0; i < 4; ++i) icons << QIcon(AlarmFrame(i));
    return icons;
}

QPixmap DialogIconPicture() {
    QPixmap pixmap = Blank(31, 31);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient g(QPointF(11, 10), 18);
    g.setColorAt(0, QColor(0xFF, 0xF8, 0xC0));
    g.setColorAt(1, QColor(0xF0, 0xB0, 0x10));
    p.setPen(QPen(QColor(0x80, 0x50, 0x00), 1.2));
    p.setBrush(g);
    p.drawEllipse(QRectF(1.5, 1.5, 28, 28));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x30, 0x20, 0x00));
    // The dot and the rounded bar below it form a letter "i".
    p.drawEllipse(QRectF(13.5, 6.5, 4, 4));
    p.drawRoundedRect(QRectF(13.5, 12.5, 4, 12), 1.5, 1.5);
    return pixmap;
}

QPixmap AlertTitlePicture() {
    QPixmap pixmap = Blank(35, 34);
    QPainter p(&pixmap);
    // This call also switches on the antialiasing that the strokes below use.
    DrawShield(p, QRectF(5, 2, 25, 30), QColor(0xE0, 0x30, 0x10));
    p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(17.5, 9), QPointF(17.5, 19));
    p.drawPoint(QPointF(17.5, 25));
    return pixmap;
}

QPixmap AboutPicture() {
    // Not filled as transparent, because the gradient below covers every pixel.
    QPixmap pixmap(279, 174);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 174);
    sky.setColorAt(0, QColor(0x00, 0x4A, 0x03));
    sky.setColorAt(0.6, BandColour());
    sky.setColorAt(1, QColor(0x1E, 0x8C, 0x2A));
    p.fillRect(pixmap.rect(), sky);
    // A low wall along the bottom, the picture of the name.
    p.setPen(QPen(QColor(0x00, 0x3A, 0x02), 1));
    p.setBrush(QColor(0x5E, 0xB8, 0x6C));
    // Bricks are 22 wide in steps of 24, which leaves a gap of 2. The lower row is shifted by 12,
    // half a step, so its joints fall under the bricks above. Starting at -10 cuts the first brick
    // at the left edge.
    for (int x = -10; x < 279; x += 24) {
        p.drawRect(QRectF(x, 118, 22, 10));
        p.drawRect(QRectF(x + 12, 128, 22, 10));
    }
    DrawShield(p, QRectF(18, 18, 62, 78), QColor(0x40, 0xC0, 0x50));
    QFont title(QStringLiteral("WenQuanYi Micro Hei"));
    // Sizes in pixels keep the text inside the fixed rectangles whatever the screen's resolution.
    title.setPixelSize(28);
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRectF(92, 22, 180, 40), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("翠垣防火墙"));
    // Copied from the title font to keep its family; only the size and weight change.
    QFont sub = title;
    sub.setPixelSize(16);
    sub.setBold(false);
    p.setFont(sub);
    p.setPen(QColor(0xC3, 0xEF, 0xD3));
    p.drawText(QRectF(94, 64, 180, 24), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("个人版"));
    QFont latin(QStringLiteral("DejaVu Sans"));
    latin.setPixelSize(10);
    p.setFont(latin);
    p.drawText(QRectF(94, 88, 180, 16), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Personal Firewall"));
    return pixmap;
}

QPixmap SaveGlyph() {
    QPixmap pixmap = Blank(16, 16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x10, 0x30, 0x60), 1));
    p.setBrush(QColor(0x30, 0x60, 0xB0));
    p.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 1.5, 1.5);
    p.setBrush(Qt::white);
    // The white shutter and the grey label below it turn the blue square into a floppy disk.
    p.drawRect(QRectF(4.5, 1.5, 7, 5));
    p.setBrush(QColor(0xD0, 0xD0, 0xD0));
    p.drawRect(QRectF(3.5, 9.5, 9, 5));
    return pixmap;
}

QPixmap ClearGlyph() {
    QPixmap pixmap = Blank(16, 16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x60, 0x60, 0x60), 1));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(3.5, 1.5, 9, 13));
    p.setPen(QPen(QColor(0xD0, 0x10, 0x10), 2.2, Qt::SolidLine, Qt::RoundCap));
    // The cross reaches past the page's left edge, so its round ends stay visible.
    p.drawLine(QPointF(4, 5), QPointF(12, 13));
    p.drawLine(QPointF(12, 5), QPointF(4, 13));
    return pixmap;
}

namespace {

// A sheet of paper, the base of the rule glyphs.
void Sheet(QPainter& p) {
    // The sheet keeps to the upper left and ends at (11.5, 13.5), leaving the lower right corner
    // for the marks the callers add.
    p.setPen(QPen(QColor(0x50, 0x50, 0x50), 1));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(2.5, 1.5, 9, 12));
    p.setPen(QPen(QColor(0xA0, 0xA0, 0xA0), 1));
    // Draws three text lines, at y 4.5, 7 and 9.5; the next would be at 12 and is left out.
    for (qreal y = 4.5; y < 12; y += 2.5) p.drawLine(QPointF(4.5, y), QPointF(9.5, y));
}

QPixmap VerticalArrowGlyph(bool up) {
    QPixmap pixmap = Blank(16, 16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Tip and tail trade places around y 8 while the base of the head stays there, so one outline
    // serves both directions as exact mirror images.
    const qreal tip = up ? 1.5 : 14.5, base = 8, tail = up ? 14.5 : 1.5;
    QPolygonF head;
    head << QPointF(8, tip) << QPointF(14, base) << QPointF(10.5, base) << QPointF(10.5, tail) << QPointF(5.5, tail)
         << QPointF(5.5, base) << QPointF(2, base);
    p.setPen(QPen(QColor(0x70, 0x50, 0x00), 1));
    p.setBrush(QColor(0xFF, 0xD8, 0x30));
    p.drawPolygon(head);
    return pixmap;
}

}  // namespace

QPixmap NewRuleGlyph() {
    QPixmap pixmap = Blank(16, 16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    Sheet(p);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x10, 0xB0, 0x20));
    // Covers the lower right of the sheet. The two strokes of the plus cross at its centre, (11.5,
    // 11.5).
    p.drawEllipse(QRectF(7, 7, 9, 9));
    p.setPen(QPen(Qt::white, 1.6));
    p.drawLine(QPointF(11.5, 9), QPointF(11.5, 14));
    p.drawLine(QPointF(9, 11.5), QPointF(14, 11.5));
    return pixmap;
}

QPixmap EditRuleGlyph() {
    QPixmap pixmap = Blank(16, 16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    Sheet(p);
    // A pencil lying across the sheet, point down to the left.
    p.translate(9.5, 9.5);
    // The origin was moved first, so the pencil turns about (9.5, 9.5) and can be drawn upright in
    // its own coordinates. Its point at (0, 6) ends up near (5.3, 13.7), at the lower left.
    p.rotate(45);
    p.setPen(QPen(QColor(0x60, 0x40, 0x00), 0.8));
    p.setBrush(QColor(0xFF, 0xC0, 0x20));
    p.drawRect(QRectF(-1.8, -6.5, 3.6, 9));
    p.setBrush(QColor(0xF0, 0xD0, 0xA0));
    // The sharpened end begins at y 2.5, exactly where the shaft above stops.
    p.drawPolygon(QPolygonF({QPointF(-1.8, 2.5), QPointF(1.8, 2.5), QPointF(0, 6)}));
    return pixmap;
}

QPixmap DeleteRuleGlyph() {
    QPixmap pixmap = Blank(16, 16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    Sheet(p);
    p.setPen(QPen(QColor(0xE0, 0x10, 0x10), 2.4, Qt::SolidLine, Qt::RoundCap));
    // The cross sits over the sheet's lower right corner, where the new-rule glyph has its plus.
    p.drawLine(QPointF(8, 8), QPointF(14, 14));
    p.drawLine(QPointF(14, 8), QPointF(8, 14));
    return pixmap;
}

QPixmap MoveUpGlyph() { return VerticalArrowGlyph(true); }
QPixmap MoveDownGlyph() { return VerticalArrowGlyph(false); }

QPixmap IPRuleTitlePicture() {
    // The shield with a filter's funnel on it: rules that sift packets.
    QPixmap pixmap = Blank(32, 32);
    QPainter p(&pixmap);
    DrawShield(p, QRectF(3, 1, 26, 30), BandColour().lighter(160));
    p.setRenderHint(QPainter::Antialiasing);
    // The pen and brush are set again, since DrawShield leaves its own behind.
    p.setPen(QPen(QColor(0x03, 0x22, 0x00), 1));
    p.setBrush(Qt::white);
    // The mouth runs from x 9 to 23 and narrows at y 16 to a spout from 14 to 18, cut off at a
    // slant.
    p.drawPolygon(
        QPolygonF({QPointF(9, 9), QPointF(23, 9), QPointF(18, 16), QPointF(18, 23), QPointF(14, 25), QPointF(14, 16)}));
    return pixmap;
}

}  // namespace pavise
