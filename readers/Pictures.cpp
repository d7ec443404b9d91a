// What the dispatch does to every reader's picture: the colour profile taken within its
// bound, the camera's orientation applied.
#include "Reader.h"

#include "ByteReader.h"
#include "handover/HandOver.h"

#include <QColorSpace>
#include <QImageIOHandler>
#include <QTransform>
#include <cstring>

namespace decoder {

using namespace imageio; // the kept formats, the hand-over

QImage ApplyOrientation(QImage image, int orientation) {
    // Mirror or flip first, then a quarter turn clockwise where the orientation has one.
    // A turn makes a new image without the colour space, which is the picture's still.
    const QColorSpace colours = image.colorSpace();
    switch (orientation) {
    case 2:
        image = image.mirrored(true, false);
        break;
    case 3:
        image = image.mirrored(true, true);
        break;
    case 4:
        image = image.mirrored(false, true);
        break;
    case 5:
        image = image.mirrored(false, true).transformed(QTransform().rotate(90));
        break;
    case 6:
        image = image.transformed(QTransform().rotate(90));
        break;
    case 7:
        image = image.mirrored(true, false).transformed(QTransform().rotate(90));
        break;
    case 8:
        image = image.transformed(QTransform().rotate(270));
        break;
    default:
        return image;
    }
    image.setColorSpace(colours);
    return image;
}

int ExifOrientation(const QByteArray& camera) {
    const auto* t = reinterpret_cast<const uchar*>(camera.constData());
    const auto len = size_t(camera.size());
    if (len < 8)
        return 1;
    const bool le = t[0] == 'I' && t[1] == 'I';
    if (!le && !(t[0] == 'M' && t[1] == 'M'))
        return 1;
    const ByteReader r(t, len, le ? ByteReader::Order::Little : ByteReader::Order::Big);
    auto u16 = [&](size_t o) { return r.U16(o); };
    auto u32 = [&](size_t o) { return r.U32(o); };
    const size_t ifd = u32(4);
    if (ifd > len || len - ifd < 2)
        return 1;
    const size_t count = u16(ifd);
    for (size_t i = 0; i < count; ++i) {
        const size_t e = ifd + 2 + i * 12;
        if (e > len || len - e < 12)
            return 1;
        if (u16(e) == 0x0112 && u16(e + 2) == 3) {
            const uint32_t v = u16(e + 8);
            return v >= 1 && v <= 8 ? int(v) : 1;
        }
    }
    return 1;
}

// Qt's names for the eight positions, as its plugins tell them, to EXIF's numbers.
int ExifOrientationOf(QImageIOHandler::Transformations t) {
    switch (int(t)) {
    case QImageIOHandler::TransformationMirror:
        return 2;
    case QImageIOHandler::TransformationRotate180:
        return 3;
    case QImageIOHandler::TransformationFlip:
        return 4;
    case QImageIOHandler::TransformationFlipAndRotate90:
        return 5;
    case QImageIOHandler::TransformationRotate90:
        return 6;
    case QImageIOHandler::TransformationMirrorAndRotate90:
        return 7;
    case QImageIOHandler::TransformationRotate270:
        return 8;
    default:
        return 1;
    }
}

// An EXIF item's TIFF structure: after the four bytes of its offset, where the item has
// them, at that offset.
QByteArray TiffAt(const uint8_t* data, size_t size) {
    const auto isTiff = [](const uint8_t* p, size_t n) {
        return n >= 4 && (std::memcmp(p, "II*\0", 4) == 0 || std::memcmp(p, "MM\0*", 4) == 0);
    };
    if (!data || isTiff(data, size))
        return data ? QByteArray(reinterpret_cast<const char*>(data), qsizetype(size))
                    : QByteArray();
    if (size < 4)
        return {};
    const size_t offset =
        size_t(data[0]) << 24 | size_t(data[1]) << 16 | size_t(data[2]) << 8 | data[3];
    if (offset > size - 4 || !isTiff(data + 4 + offset, size - 4 - offset))
        return {};
    return QByteArray(reinterpret_cast<const char*>(data) + 4 + offset,
                      qsizetype(size - 4 - offset));
}

QByteArray RiffChunk(const uchar* data, size_t size, const char* fourcc) {
    if (!data || size < 12)
        return {};
    for (size_t at = 12; at + 8 <= size;) {
        const size_t n = size_t(data[at + 4]) | size_t(data[at + 5]) << 8 |
                         size_t(data[at + 6]) << 16 | size_t(data[at + 7]) << 24;
        if (n > size - at - 8)
            return {};
        if (std::memcmp(data + at, fourcc, 4) == 0)
            return QByteArray(reinterpret_cast<const char*>(data) + at + 8, qsizetype(n));
        at += 8 + n + (n & 1); // chunks are padded to an even length
    }
    return {};
}

} // namespace decoder
