/*
 * Reads and writes TIFF through libtiff with alpha kept apart from colour. The callbacks let
 * libtiff work on the caller's QIODevice, passed as its client handle, in both directions. The
 * reader takes a single pixel layout and has three outcomes: an empty optional for a file that
 * won't open or has another layout, a null image when the right layout is too large or fails to
 * decode, or the picture after ApplyOrientation. The writer converts to one of four pixel formats,
 * sets the tags, then sends the rows and last the directory.
 */
#include "CodecsInternal.h"

#include <QColorSpace>
#include <tiffio.h>
#include <vector>

namespace ui::codec {

namespace {

// libtiff works through these callbacks on the device; it seeks back to patch offsets.
tsize_t Read(thandle_t h, tdata_t data, tsize_t n) {
    return static_cast<QIODevice*>(h)->read(static_cast<char*>(data), n);
}
tsize_t Write(thandle_t h, tdata_t data, tsize_t n) {
    return static_cast<QIODevice*>(h)->write(static_cast<const char*>(data), n);
}
toff_t Seek(thandle_t h, toff_t off, int whence) {
    auto* d = static_cast<QIODevice*>(h);
    qint64 base = 0;
    if (whence == SEEK_CUR)
        base = d->pos();
    else if (whence == SEEK_END)
        base = d->size();
    // toff_t is unsigned, so the cast gives a backward offset its sign again. On a device of 100
    // bytes, a seek to 120 first appends 20 zero bytes.
    const qint64 to = base + qint64(off);
    if (to > d->size()) {
        // Past the end: fill the gap, as a file would.
        d->seek(d->size());
        d->write(QByteArray(to - d->size(), '\0'));
    }
    return d->seek(to) ? toff_t(to) : toff_t(-1);
}
// Leaves the device open, since it belongs to the caller and outlives the TIFF handle.
int Close(thandle_t) {
    return 0;
}
toff_t Size(thandle_t h) {
    return toff_t(static_cast<QIODevice*>(h)->size());
}
int Map(thandle_t, tdata_t*, toff_t*) {
    return 0;
}
void Unmap(thandle_t, tdata_t, toff_t) {}

int OrientationOf(TIFF* tif) {
    uint16_t o = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &o);
    // TIFF counts from the same eight positions as EXIF.
    return o >= 1 && o <= 8 ? o : 1;
}

} // namespace

std::optional<QImage> DecodeTiffStraightAlpha(QIODevice& in) {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    // The "m" turns memory mapping off, in keeping with Map, which offers none.
    TIFF* tif = TIFFClientOpen("image", "rm", &in, Read, Write, Seek, Close, Size, Map, Unmap);
    if (!tif)
        return std::nullopt;
    // Closes the handle on every return below. `extra` and `icc` point into memory the handle
    // owns, so they must not be used after it.
    struct Closer {
        TIFF* t;
        ~Closer() { TIFFClose(t); }
    } closer{tif};
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, samples = 0, photometric = 0, planar = 0, extraCount = 0;
    uint16_t* extra = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    // Only what Qt's reader would premultiply: RGB with one unassociated alpha sample.
    if (photometric != PHOTOMETRIC_RGB || planar != PLANARCONFIG_CONTIG || samples != 4 ||
        (bits != 8 && bits != 16) || extraCount != 1 || !extra ||
        extra[0] != EXTRASAMPLE_UNASSALPHA || TIFFIsTiled(tif))
        return std::nullopt;
    // Multiplied as double so that large sizes cannot wrap, and counted at 8 bytes a pixel even
    // for 8-bit samples.
    if (w == 0 || h == 0 || double(w) * h * 8 > double(DecodeBudgetBytes))
        return QImage();
    QImage image(int(w), int(h), bits == 8 ? QImage::Format_RGBA8888 : QImage::Format_RGBA64);
    // A pixel of four samples takes bits / 2 bytes: 4 for 8-bit, 8 for 16-bit. The sizes must
    // agree because libtiff decodes straight into the image's rows, and a longer scanline would
    // run past them.
    if (image.isNull() || TIFFScanlineSize(tif) != image.width() * (bits / 2))
        return QImage();
    for (uint32_t y = 0; y < h; ++y)
        if (TIFFReadScanline(tif, image.scanLine(int(y)), y, 0) != 1)
            return QImage();
    uint32_t iccSize = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0) {
        const QColorSpace cs = QColorSpace::fromIccProfile(
            QByteArray(static_cast<const char*>(icc), qsizetype(iccSize)));
        if (cs.isValid())
            image.setColorSpace(cs);
    }
    return ApplyOrientation(std::move(image), OrientationOf(tif));
}

// 8- or 16-bit RGB(A) with unassociated alpha: Qt's own writer premultiplies, which loses
// the colour of faint pixels.
bool WriteTiff(const QImage& source, QIODevice& out) {
    const QImage::Format f = source.format();
    // Just these two formats are written with 16 bits a sample; any other source goes out with 8.
    const bool deep = f == QImage::Format_RGBX64 || f == QImage::Format_RGBA64;
    const bool alpha = source.hasAlphaChannel();
    const QImage image =
        source.convertToFormat(deep ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                                    : (alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888));
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFClientOpen("image", "w", &out, Read, Write, Seek, Close, Size, Map, Unmap);
    if (!tif)
        return false;
    const uint16_t samples = deep ? 4 : (alpha ? 4 : 3);
    // The order matters: the predictor and ZIP quality tags exist only once the compression is
    // set, and the default strip size is worked out from the width, depth and sample count.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(image.width())) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(image.height())) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(deep ? 16 : 8)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
              TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
              TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 3) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    if (ok && samples == 4) {
        // RGBX64 has a padding word, stored as an extra sample of no meaning.
        const uint16_t kind = alpha ? EXTRASAMPLE_UNASSALPHA : EXTRASAMPLE_UNSPECIFIED;
        ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), &kind);
    }
    const QByteArray icc =
        image.colorSpace().isValid() ? image.colorSpace().iccProfile() : QByteArray();
    if (ok && !icc.isEmpty())
        ok = TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.constData());
    // libtiff may alter the buffer while applying the predictor, so each row is copied first. The
    // copy can be longer than the TIFF row: at width 5, RGB888 pads 15 bytes to 16, and libtiff
    // takes 15.
    std::vector<uchar> row(size_t(image.bytesPerLine()));
    for (int y = 0; ok && y < image.height(); ++y) {
        std::copy_n(image.constScanLine(y), row.size(), row.begin());
        ok = TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) == 1;
    }
    // Written explicitly because TIFFClose returns no result to check.
    ok = ok && TIFFWriteDirectory(tif);
    TIFFClose(tif);
    return ok;
}

} // namespace ui::codec
