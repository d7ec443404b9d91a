#pragma once

// The readers, each over the library that does the real work, and what they share.

#include "Readers.h"
#include "base/Exception.h"
#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QString>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace imageio {

using ui::ThrowUndecodable;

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

// JPEG with libjpeg, scaled in the decoder when larger than `maxSide` (or to an eighth a
// side when `smallest`, a preview at a fraction of the cost); EXIF orientation and ICC
// profile applied; CMYK and YCCK turned into RGB. A null image for corrupt data. The pixels
// go where `allocate` says, when it is given, and `rowsDone` hears of them as they are.
QImage DecodeJpeg(const uchar* data, size_t size, Budget& budget, bool smallest = false,
                  const ImageAllocator& allocate = {}, const RowsDecoded& rowsDone = {});
// JPEG XR / HD Photo with jxrlib. A null image when it does not decode.
QImage DecodeJxr(const uchar* data, size_t size, Budget& budget);
// HEIF (HEIC) with libheif, and AVIF, still or the first frame of an animation, with
// libavif: turned and mirrored as the file says, 10 and 12 bits kept as 16, the colour
// profile taken. A null image when it does not decode.
QImage DecodeHeif(const uchar* data, size_t size, Budget& budget);
QImage DecodeAvif(const uchar* data, size_t size, Budget& budget);
// JPEG XL with libjxl, bare or in its container, the first frame of an animation, turned as
// the file says, kept at 16 bits, the colour profile taken.
QImage DecodeJxl(const uchar* data, size_t size, Budget& budget);
// EXIF orientation 1..8 as stored, applied to an image.
QImage ApplyOrientation(QImage image, int orientation);
// The colour profile of `size` bytes set on `image`, where it is at most MaxIccBytes and one
// Qt reads; nothing otherwise.
void TakeProfile(QImage& image, const void* icc, size_t size);

// The size a picture is shrunk to when a side is larger than `maxSide`: aspect kept, each
// side rounded, at least 1.
QSize FitSize(QSize size, int maxSide);
// PNG: every layout, 16 bits kept, a tRNS colour as alpha, the colour profile
// (or sRGB or gamma) taken. A picture larger than `maxSide` is shrunk as its rows come (an
// area average), so only the shrunk picture is ever held; an interlaced one is shrunk
// after. The pixels go where `allocate` says when the picture is not shrunk, and
// `rowsDone` hears of them as they come. A null image for damaged or over-budget data.
QImage DecodePng(const uchar* data, size_t size, Budget& budget,
                 const ImageAllocator& allocate = {}, const RowsDecoded& rowsDone = {});
// TGA, which has no signature: recognised by a header whose every field is one TGA allows,
// and decoded here (Qt's reader takes only files with the version 2 footer). Uncompressed
// and run-length; true colour, grey and colour-mapped; shrunk as its rows come when larger
// than `maxSide`. A null image when damaged.
bool TgaLooksRight(const uchar* data, size_t size);
QImage DecodeTga(const uchar* data, size_t size, Budget& budget);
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
// TIFF: RGB(A) of 8 or 16 bits read exactly, other layouts through Qt's reader, and those
// Qt cannot read through libtiff's general reader. Any libtiff error refuses the file.
QImage DecodeTiff(QIODevice& in, Budget& budget, const std::function<QImage()>& qtRead);

} // namespace imageio
