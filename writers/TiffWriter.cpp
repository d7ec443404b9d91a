#include "Encoders.h"

#include "SavedData.h"
#include "pixels/PhotoData.h"
#include "pixels/TiffBlock.h"

#include <QColorSpace>
#include <QSysInfo>
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <tiffio.h>
#include <vector>

namespace encoder {

using namespace imageio; // what travels with a picture, the camera's block

namespace {

// libtiff writes through these callbacks on the device; it seeks back to patch offsets.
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
    const qint64 to = base + qint64(off);
    // Past the end: the gap filled, as a file would.
    if (to > d->size()) {
        const QByteArray gap(to - d->size(), '\0');
        if (!d->seek(d->size()) || d->write(gap) != gap.size())
            return toff_t(-1);
    }
    return d->seek(to) ? toff_t(to) : toff_t(-1);
}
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

// The camera's block in the file: IFD0's description of the shot as fields of the picture's
// own directory, its EXIF and GPS directories copied after the pixels, where the picture's
// directory points to them. The block is in this machine's byte order, as libtiff writes.
bool PutCameraData(TIFF* tif, QIODevice& out, const QByteArray& block) {
    const TiffSource source(reinterpret_cast<const uchar*>(block.constData()),
                            size_t(block.size()));
    if (!source.Valid() || source.Little() != (QSysInfo::ByteOrder == QSysInfo::LittleEndian))
        return true; // left out
    uint32_t exif = 0, gps = 0;
    for (const TiffEntry& e : source.Directory(source.FirstDirectory())) {
        if ((e.tag == 0x8769 || e.tag == 0x8825) && e.value.size() == 4) {
            uint32_t at = 0;
            std::memcpy(&at, e.value.constData(), 4);
            (e.tag == 0x8769 ? exif : gps) = at;
        } else if (e.type == 2 && !e.value.isEmpty() &&
                   (e.tag == TIFFTAG_IMAGEDESCRIPTION || e.tag == TIFFTAG_MAKE ||
                    e.tag == TIFFTAG_MODEL || e.tag == TIFFTAG_SOFTWARE ||
                    e.tag == TIFFTAG_DATETIME || e.tag == TIFFTAG_ARTIST ||
                    e.tag == TIFFTAG_COPYRIGHT)) {
            // The text of the shot: maker, model, date, artist, ...
            const QByteArray text = e.value.left(e.value.indexOf('\0'));
            TIFFSetField(tif, e.tag, text.constData());
        }
    }
    if (exif == 0 && gps == 0)
        return true;
    // After every strip: libtiff puts what comes next at the file's end.
    if (!TIFFFlushData(tif))
        return false;
    qint64 at = out.size();
    if (at % 2 != 0) {
        if (!out.seek(at) || out.write("\0", 1) != 1)
            return false;
        ++at;
    }
    QByteArray tail;
    const size_t most = size_t(imageio::kMostCameraDataBytes);
    const uint32_t exifAt =
        exif ? CopyDirectory(
                   source, exif, tail, uint32_t(at), [](uint16_t) { return true; }, most)
             : 0;
    const uint32_t gpsAt =
        gps ? CopyDirectory(
                  source, gps, tail, uint32_t(at), [](uint16_t) { return true; }, most)
            : 0;
    if (tail.isEmpty())
        return true;
    if (!out.seek(at) || out.write(tail) != tail.size())
        return false;
    return (exifAt == 0 || TIFFSetField(tif, TIFFTAG_EXIFIFD, uint64_t(exifAt))) &&
           (gpsAt == 0 || TIFFSetField(tif, TIFFTAG_GPSIFD, uint64_t(gpsAt)));
}

int Quiet(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

} // namespace

// 8- or 16-bit RGB(A) with unassociated alpha: Qt's own writer premultiplies, which loses
// the colour of faint pixels.
bool WriteTiff(const QImage& source, const SavedData& data, QIODevice& out) {
    const QImage::Format f = source.format();
    const bool deep = f == QImage::Format_RGBX64 || f == QImage::Format_RGBA64;
    const bool alpha = source.hasAlphaChannel();
    // Each row converted as it goes: no copy of the whole picture.
    const QImage::Format rowFormat =
        deep ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
             : (alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    const QImage& image = source;
    // Errors of this handle only, kept quiet: the caller reports the failure.
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, Quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, Quiet, nullptr);
    TIFF* tif =
        TIFFClientOpenExt("image", "w", &out, Read, Write, Seek, Close, Size, Map, Unmap, options);
    TIFFOpenOptionsFree(options);
    if (!tif)
        return false;
    const uint16_t samples = deep ? 4 : (alpha ? 4 : 3);
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(image.width())) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(image.height())) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(deep ? 16 : 8)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
              TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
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
    const QByteArray& icc = data.icc;
    if (ok && !icc.isEmpty())
        ok = TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.constData());
    if (ok && !data.xmp.isEmpty())
        ok = TIFFSetField(tif, TIFFTAG_XMLPACKET, uint32_t(data.xmp.size()), data.xmp.constData());
    for (int y = 0; ok && y < image.height(); ++y) {
        // A row of the picture as an image of its own, in the file's layout.
        QImage row =
            QImage(image.constScanLine(y), image.width(), 1, image.bytesPerLine(), image.format())
                .convertToFormat(rowFormat);
        ok = TIFFWriteScanline(tif, row.bits(), uint32_t(y), 0) == 1;
        if (y % 512 == 511)
            data.Rows(y + 1);
    }
    ok = ok && (data.camera.isEmpty() || PutCameraData(tif, out, data.camera));
    // A directory only after every strip arrived; TIFFClose writes none after a failure.
    ok = ok && TIFFWriteDirectory(tif);
    if (!ok)
        TIFFCleanup(tif);
    else
        TIFFClose(tif);
    return ok;
}

} // namespace encoder
