/*
 * Decodes a JPEG in memory to a QImage, scaled down where it is too large, with its colour profile
 * attached and its orientation applied. DecodeJpeg reads the header, picks a scale and decodes the
 * pixels, then has ReadMeta walk the same bytes for the metadata. It returns a null image on
 * failure, and no value at all for CMYK and YCCK data, so a caller can tell the two apart.
 */
#include "CodecsInternal.h"

#include <QColorSpace>
#include <QTransform>
#include <cstring>
#include <map>
#include <memory>
#include <turbojpeg.h>

namespace ui::codec {

namespace {

uint16_t Be16(const uchar* p) {
    return uint16_t((p[0] << 8) | p[1]);
}

// Reads the metadata the decoder does not apply: EXIF orientation and the ICC profile
// (split over numbered APP2 chunks). Stops at the first scan; every length is checked.
struct JpegMeta {
    int orientation = 1;
    QByteArray icc;
};

// Looks for the orientation tag in the first directory and falls back to 1, upright, when it is
// missing or malformed. The 14 bytes required are the 6 of the signature and the 8 of the TIFF
// header, so the reads up to u32(4) stay inside the block.
int ExifOrientation(const uchar* p, size_t n) {
    if (n < 14 || std::memcmp(p, "Exif\0\0", 6) != 0)
        return 1;
    const uchar* t = p + 6;
    const size_t len = n - 6;
    const bool le = t[0] == 'I' && t[1] == 'I';
    if (!le && !(t[0] == 'M' && t[1] == 'M'))
        return 1;
    auto u16 = [&](size_t o) -> uint32_t {
        return le ? uint32_t(t[o] | (t[o + 1] << 8)) : uint32_t((t[o] << 8) | t[o + 1]);
    };
    auto u32 = [&](size_t o) -> uint32_t {
        return le ? uint32_t(t[o]) | uint32_t(t[o + 1]) << 8 | uint32_t(t[o + 2]) << 16 |
                        uint32_t(t[o + 3]) << 24
                  : uint32_t(t[o]) << 24 | uint32_t(t[o + 1]) << 16 | uint32_t(t[o + 2]) << 8 |
                        uint32_t(t[o + 3]);
    };
    const size_t ifd = u32(4);
    // The order matters: the sizes are unsigned, so len - ifd would wrap round if ifd were larger.
    if (ifd > len || len - ifd < 2)
        return 1;
    const size_t count = u16(ifd);
    for (size_t i = 0; i < count; ++i) {
        // Entries of 12 bytes follow a 2-byte count: in a directory at 8, the entry with i = 2
        // starts at 8 + 2 + 24 = 34.
        const size_t e = ifd + 2 + i * 12;
        if (e > len || len - e < 12)
            return 1;
        // Tag 0x0112 is the orientation and type 3 a 16-bit number, stored in the entry itself
        // from byte 8.
        if (u16(e) == 0x0112 && u16(e + 2) == 3) {
            const uint32_t v = u16(e + 8);
            return v >= 1 && v <= 8 ? int(v) : 1;
        }
    }
    return 1;
}

JpegMeta ReadMeta(const uchar* d, size_t size) {
    JpegMeta meta;
    std::map<int, QByteArray> chunks;
    size_t i = 2;
    while (i + 4 <= size) {
        // Bytes between segments are skipped until the next 0xFF.
        if (d[i] != 0xFF) {
            ++i;
            continue;
        }
        const uchar marker = d[i + 1];
        // A run of 0xFF is padding; its last one begins the marker.
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        // These markers stand alone, with no length after them.
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            i += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9)
            break;
        // The length counts its own two bytes but not the marker: 16 means 14 bytes of body and a
        // step of 18.
        const size_t len = Be16(d + i + 2);
        if (len < 2 || i + 2 + len > size)
            break;
        const uchar* body = d + i + 4;
        const size_t n = len - 2;
        if (marker == 0xE1 && meta.orientation == 1)
            meta.orientation = ExifOrientation(body, n);
        // Byte 12 of the body is the chunk's number. The map sorts by it, so chunks stored out of
        // order are still joined correctly, and a repeated number replaces the earlier chunk.
        if (marker == 0xE2 && n > 14 && std::memcmp(body, "ICC_PROFILE\0", 12) == 0)
            chunks[body[12]] =
                QByteArray(reinterpret_cast<const char*>(body + 14), qsizetype(n - 14));
        i += 2 + len;
    }
    for (const auto& [seq, bytes] : chunks)
        meta.icc += bytes;
    return meta;
}

struct TjDeleter {
    void operator()(void* h) const { tjDestroy(h); }
};

} // namespace

QImage ApplyOrientation(QImage image, int orientation) {
    // Mirror or flip first, then a quarter turn clockwise where the orientation has one.
    switch (orientation) {
    case 2:
        return image.mirrored(true, false);
    case 3:
        return image.mirrored(true, true);
    case 4:
        return image.mirrored(false, true);
    // The two steps together swap the axes: in an image h high, pixel (x, y) goes to (x, h-1-y),
    // and the turn brings it to (y, x).
    case 5:
        return image.mirrored(false, true).transformed(QTransform().rotate(90));
    case 6:
        return image.transformed(QTransform().rotate(90));
    case 7:
        return image.mirrored(true, false).transformed(QTransform().rotate(90));
    case 8:
        return image.transformed(QTransform().rotate(270));
    default:
        return image;
    }
}

std::optional<QImage> DecodeJpeg(const uchar* data, size_t size, int maxSide) {
    std::unique_ptr<void, TjDeleter> tj(tjInitDecompress());
    if (!tj)
        return QImage();
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    auto* src = const_cast<uchar*>(data);
    const unsigned long len = static_cast<unsigned long>(size);
    if (tjDecompressHeader3(tj.get(), src, len, &w, &h, &subsamp, &colorspace) != 0 || w <= 0 ||
        h <= 0)
        return QImage();
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK)
        return std::nullopt;

    // The largest scale the decoder offers that fits: a huge JPEG is never decoded in full.
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    tjscalingfactor best{1, 1};
    bool found = false;
    for (int i = 0; i < count; ++i) {
        const tjscalingfactor f = factors[i];
        // Factors that would enlarge the picture are passed over.
        if (f.num > f.denom)
            continue;
        if (TJSCALED(w, f) > maxSide || TJSCALED(h, f) > maxSide)
            continue;
        // Compares the fractions without dividing: 3/8 beats 1/4 because 3 * 4 is more than 1 * 8.
        if (!found || f.num * best.denom > best.num * f.denom) {
            best = f;
            found = true;
        }
    }
    // Where no scale fits maxSide, the smallest one offered is taken, and the byte budget below
    // still applies.
    if (!found) {
        best = {1, 8};
        for (int i = 0; i < count; ++i)
            if (factors[i].num * best.denom < best.num * factors[i].denom)
                best = factors[i];
    }
    const int sw = TJSCALED(w, best), sh = TJSCALED(h, best);
    // Widened to 64 bits before multiplying, as the byte count of a large picture can exceed an
    // int.
    if (int64_t{sw} * sh * 4 > DecodeBudgetBytes)
        return QImage();
    QImage image(sw, sh, QImage::Format_RGB32);
    if (image.isNull())
        return QImage();
    // Straight into the image's own rows: BGRX is RGB32 in memory on this byte order.
    const int flags = TJFLAG_LIMITSCANS;
    // Rows are written at the image's own stride. An error that is only a warning keeps the
    // picture, so a slightly damaged file still opens.
    if (tjDecompress2(tj.get(), src, len, image.bits(), sw, int(image.bytesPerLine()), sh,
                      TJPF_BGRX, flags) != 0 &&
        tjGetErrorCode(tj.get()) != TJERR_WARNING)
        return QImage();

    const JpegMeta meta = ReadMeta(data, size);
    if (!meta.icc.isEmpty()) {
        const QColorSpace cs = QColorSpace::fromIccProfile(meta.icc);
        // This only labels the image with its profile; the pixel values are not converted.
        if (cs.isValid())
            image.setColorSpace(cs);
    }
    if (meta.orientation != 1)
        image = ApplyOrientation(std::move(image), meta.orientation);
    return image;
}

} // namespace ui::codec
