// The program's pictures, drawn here rather than shipped as image files: the
// shield emblem, the tray's static icon and alarm frames, the sixteen-pixel
// icons of the rule lists, the dialogs' icon, the about picture and the log
// window's button glyphs.
#pragma once

#include <QIcon>
#include <QList>
#include <QPixmap>

namespace pavise {

// Indexes of the 16 × 16 icon list: direction 0..2, action 3..5, remote
// address type 6..9, rule off/on 10..11.
enum TImg16 {
    i16Receive,
    i16Send,
    i16ReceiveOrSend,
    i16Block,
    i16Pass,
    i16Continue,
    i16AnyAddress,
    i16LanAddress,
    i16GivenAddress,
    i16GivenNetwork,
    i16RuleOff,
    i16RuleOn,
    kImg16Count
};

QPixmap Img16Picture(int index);
// The icon of Img16Picture, drawn once per index and kept in the pixmap cache.
QIcon Img16Icon(int index);
// What an icon of the list stands for, in the words of the rule editor's
// lists (empty outside the list): what assistive tools read for the picture.
QString Img16Meaning(int index);

// The tray's picture while nothing is wrong.
QPixmap TrayStaticPicture();
// The four 32 × 32 frames of the alarm animation (also the default picture of
// a program without an icon).
QPixmap AlarmFrame(int index);
QList<QIcon> AlarmFrames();

QPixmap DialogIconPicture();  // 31 × 31, the message dialogs
QPixmap AlertTitlePicture();  // 35 × 34, the alert dialog's title
QPixmap AboutPicture();       // 279 × 174
QPixmap SaveGlyph();          // 16 × 16
QPixmap ClearGlyph();         // 16 × 16

// The IP rules toolbar's glyphs (16 × 16, light enough for the band green;
// saving uses SaveGlyph) and the rule editor's title picture (32 × 32).
QPixmap NewRuleGlyph();
QPixmap EditRuleGlyph();
QPixmap DeleteRuleGlyph();
QPixmap MoveUpGlyph();
QPixmap MoveDownGlyph();
QPixmap IPRuleTitlePicture();

// The emblem at any size, for the desktop entry's icon and the windows.
QPixmap EmblemPicture(int size);

}  // namespace pavise
