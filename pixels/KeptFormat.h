#pragma once

#include <QImage>

namespace imageio {

// The four formats a decoded picture is kept in, whatever its decoder gave: 8 bits a
// channel (RGB32, ARGB32) or 16 (RGBX64, RGBA64), with alpha where the picture has it. A
// format deeper than 8 bits a channel (16-bit grey, 10-bit, half and single float) stays
// 16 bits: depth is never lost on the way to the window.
bool IsDeepFormat(QImage::Format format);
QImage InKeptFormat(QImage image);

} // namespace imageio
