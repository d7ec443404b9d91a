#pragma once

// The readers, each over the library that does the real work, and what they share.

#include "Readers.h"
#include "base/Exception.h"
#include <QByteArray>
#include <QColorSpace>
#include <QIODevice>
#include <QImage>
#include <QImageIOHandler>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace imageio {

using base::ThrowUndecodable;

// The reasons more than one decoder gives.
QString DamagedWhy(const char* kind, const QString& what = {});
QString CutShortWhy(const char* kind);

// The largest single allocation a decoder may ask for: the largest final picture, 16384
// pixels a side at 8 bytes a pixel. What one decode may hold in all is its Budget.
inline constexpr int64_t DecodeBudgetBytes = int64_t{2} << 30;
// Bytes of a picture of `size`, 4 or 8 a pixel. A claim beyond 2^50 pixels counts as that
// many, so that sums of such figures never overflow (every budget refuses them anyway).
inline int64_t PictureBytes(QSize size, bool deep) {
    const int64_t pixels =
        std::min(int64_t{std::max(size.width(), 0)} * std::max(size.height(), 0), int64_t{1} << 50);
    return pixels * (deep ? 8 : 4);
}

// The orientation tag of an EXIF block (a TIFF structure), 1 where it has none; every offset
// is checked against the block's length.
int ExifOrientation(const QByteArray& camera);
// EXIF orientation 1..8 as stored, applied to an image; its colour space kept.
QImage ApplyOrientation(QImage image, int orientation);
// The EXIF orientation of a transformation a Qt plugin tells.
int ExifOrientationOf(QImageIOHandler::Transformations transformation);

// A file's camera data (its EXIF block as a TIFF structure, as stored) read and written
// anew, with no thumbnail, orientation 1 and no pixel dimensions: empty where nothing of it
// can be read, or it is larger than any saved kind holds.
QByteArray RebuiltCameraData(const uchar* tiff, size_t size);

// The screen's conversion (ScreenConversion's bytes) of a picture whose colour profile is
// `icc`, worked out beside the decode: empty for no profile, one that is not RGB or not
// sound, one past the bounds on its tables and pipelines, or one whose conversion is not
// ready a second after the start. The picture is then shown as its values are.
class ScreenConversionAhead {
public:
    explicit ScreenConversionAhead(const QByteArray& icc);
    QByteArray Take();

private:
    struct Slot;
    std::shared_ptr<Slot> slot_;
    std::chrono::steady_clock::time_point start_;
};

// The size a picture is shrunk to when a side is larger than `maxSide`: aspect kept, each
// side rounded, at least 1.
QSize FitSize(QSize size, int maxSide);
// TGA, which has no signature: recognised by a header whose every field is one TGA allows,
// and decoded here (Qt's reader takes only files with the version 2 footer). Uncompressed
// and run-length; true colour, grey and colour-mapped; shrunk as its rows come when larger
// than the largest side.
bool TgaLooksRight(const uchar* data, size_t size);
// An icon or cursor directory: a count, and a first entry whose image lies in the file.
bool IconDirectoryLooksRight(const uchar* data, size_t size);
// Every entry of an icon directory lies after the directory and inside the file: Qt's reader
// takes whichever entry it likes best, and reads one inside the directory as pixels.
bool IconEntriesLookRight(const uchar* data, size_t size);

// Structural checks that catch truncated files a decoder would show half grey.
bool BmpLooksWhole(const uchar* data, size_t size);
bool GifLooksWhole(const uchar* data, size_t size);
// A WebP's canvas from its first chunk, where libwebp reads it; nothing when that chunk is
// none of the three WebP has.
std::optional<QSize> WebpCanvas(const uchar* data, size_t size);
// A BMP with the 56-byte header Qt does not know, rewritten to the 40-byte one; empty if
// it has another.
QByteArray BmpWithPlainHeader(const uchar* data, size_t size);

} // namespace imageio
