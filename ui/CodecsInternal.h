#pragma once

// The pieces of the codec layer, each over the library that does the real work.

#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ui::codec {

// Bytes a decoded image may take; a header claiming more is refused before decoding.
inline constexpr int64_t DecodeBudgetBytes = int64_t{2} << 30;

struct Decoded {
    QImage image;
    bool ok = false;
};

// JPEG with TurboJPEG, scaled in the decoder when larger than `maxSide`; EXIF orientation and
// ICC profile applied. Nothing when TurboJPEG cannot take this kind of JPEG (CMYK).
std::optional<QImage> DecodeJpeg(const uchar* data, size_t size, int maxSide);
// JPEG XR / HD Photo with jxrlib. A null image when it does not decode.
QImage DecodeJxr(const uchar* data, size_t size);
// EXIF orientation 1..8 as stored, applied to an image.
QImage ApplyOrientation(QImage image, int orientation);

bool WritePng(const QImage& image, QIODevice& out);
bool WriteGif(const QImage& image, QIODevice& out);
// RGB TIFF with unassociated alpha, which Qt's reader would premultiply; nothing when the
// file is of another layout.
std::optional<QImage> DecodeTiffStraightAlpha(QIODevice& in);
bool WriteTiff(const QImage& image, QIODevice& out);
// 32-bit BMP with an alpha mask, for images Qt's writer would flatten.
bool WriteBmpWithAlpha(const QImage& image, QIODevice& out);

} // namespace ui::codec
