#pragma once

// The encoders, each over the library that does the real work.

#include <QIODevice>
#include <QImage>

namespace saving {

// Every writer returns false on any failure, a short write to `out` included.
bool WritePng(const QImage& image, QIODevice& out);
bool WriteJpeg(const QImage& image, QIODevice& out, int quality);
bool WriteGif(const QImage& image, QIODevice& out);
bool WriteTiff(const QImage& image, QIODevice& out);
// 32-bit BMP with an alpha mask, for images Qt's writer would flatten.
bool WriteBmpWithAlpha(const QImage& image, QIODevice& out);

} // namespace saving
