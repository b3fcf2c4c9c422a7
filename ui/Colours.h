// The two greens every window is painted in and the dark band green, plus the
// conversion from the window library's blue-green-red colour values.
#pragma once

#include <QColor>
#include <cstdint>

namespace pavise {

// Colour values as stored in settings and form definitions: blue in the high
// byte, red in the low byte.
inline QColor ColourFromValue(std::uint32_t bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

inline constexpr std::uint32_t kMainColourValue = 0xD3EFC3;
inline constexpr std::uint32_t kSecondColourValue = 0xBDE7A5;
inline constexpr std::uint32_t kBandColourValue = 355584;  // 0x056D00

inline QColor MainColour() { return ColourFromValue(kMainColourValue); }      // #C3EFD3
inline QColor SecondColour() { return ColourFromValue(kSecondColourValue); }  // #A5E7BD
inline QColor BandColour() { return ColourFromValue(kBandColourValue); }      // #006D05

}  // namespace pavise

#include <QFont>

namespace pavise {

// The forms' font at a pixel size: 宋体 where it exists, else the Chinese
// font the desktop has (fontconfig picks WenQuanYi or Noto CJK).
inline QFont FormFont(int pixelSize, bool bold = false) {
    QFont font;
    font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"), QStringLiteral("WenQuanYi Micro Hei"),
                      QStringLiteral("Noto Sans CJK SC"), QStringLiteral("sans-serif")});
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

}  // namespace pavise
