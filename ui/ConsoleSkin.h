// The console's pictures, drawn here: the 430 × 130 skin, the level pointer,
// the meter cells and the glyphs of the console's buttons. Only the places the
// console's hot spots and components expect are fixed; the look is ours.
#pragma once

#include <QPixmap>
#include <QSize>

namespace pavise {

// The skin: title band with minimise and close marks, HELP, the level slider
// and its custom box, dial faces under the glyph buttons, arrows beside the
// meters.
QPixmap ConsoleBackground();

// The 5 × 3 pointer under the chosen level.
QPixmap SlidePointer();

// The 16 × 16 pictures of the meters: 0 send off, 1 send on, 2 receive off,
// 3 receive on. Only the top-left corner is painted, so cells drawn 8 pixels
// apart overlap without hiding each other.
enum TMeterCell { mcSendOff, mcSendOn, mcReceiveOff, mcReceiveOn, kMeterCellCount };
QPixmap MeterCell(int index);

enum TConsoleGlyph { cgAppRules, cgIPRules, cgSysConfig, cgNetUsage, cgLog, cgNetConnection };
// Four pictures of `size` side by side: up, disabled, down, pointer over it.
QPixmap ConsoleGlyph(TConsoleGlyph which, QSize size);

// The cross on the small button that closes the function window.
QPixmap CloseFunctionGlyph();

}  // namespace pavise
