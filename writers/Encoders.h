#pragma once

// The encoders, each over the library that does the real work. Every writer returns false on
// any failure, a short write to `out` included, and puts into the file what of `data` its
// kind has a place for.

#include "SavedData.h"

#include <QIODevice>
#include <QImage>

namespace encoder {

bool WritePng(const QImage& image, const SavedData& data, QIODevice& out);
bool WriteJpeg(const QImage& image, const SavedData& data, QIODevice& out, int quality);
bool WriteGif(const QImage& image, const SavedData& data, QIODevice& out);
bool WriteTiff(const QImage& image, const SavedData& data, QIODevice& out);
// 32-bit BMP with an alpha mask, for images Qt's writer would flatten.
bool WriteBmpWithAlpha(const QImage& image, QIODevice& out);
bool WriteWebp(const QImage& image, const SavedData& data, QIODevice& out);
bool WriteAvif(const QImage& image, const SavedData& data, QIODevice& out);
bool WriteHeif(const QImage& image, const SavedData& data, QIODevice& out);
bool WriteJxl(const QImage& image, const SavedData& data, QIODevice& out);

} // namespace encoder
