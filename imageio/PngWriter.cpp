#include "Formats.h"

#include <QColorSpace>
#include <csetjmp>
#include <png.h>
#include <zlib.h>

namespace imageio {

namespace {

void Write(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<QIODevice*>(png_get_io_ptr(png));
    if (out->write(reinterpret_cast<const char*>(data), qint64(n)) != qint64(n))
        png_error(png, "write failed");
}

void Flush(png_structp) {}

void Warn(png_structp, png_const_charp) {}

} // namespace

// Lossless 8- or 16-bit RGB(A) straight from the image's rows. A fast zlib level with one
// cheap filter: Qt's defaults take seconds for a few megapixels for a few percent of size.
bool WritePng(const QImage& image, QIODevice& out) {
    const QImage::Format f = image.format();
    const bool deep = f == QImage::Format_RGBX64 || f == QImage::Format_RGBA64;
    const bool alpha = f == QImage::Format_ARGB32 || f == QImage::Format_RGBA64;
    if (!deep && f != QImage::Format_RGB32 && f != QImage::Format_ARGB32)
        return false;

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, Warn);
    if (!png)
        return false;
    // Made before setjmp: a jump back from libpng would skip its destructor.
    const QByteArray icc =
        image.colorSpace().isValid() ? image.colorSpace().iccProfile() : QByteArray();
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, Write, Flush);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(png, info, png_uint_32(image.width()), png_uint_32(image.height()), deep ? 16 : 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (!icc.isEmpty())
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE,
                     reinterpret_cast<png_const_bytep>(icc.constData()), png_uint_32(icc.size()));
    png_write_info(png, info);
    if (deep) {
        // RGBA64 rows are native 16-bit words; PNG wants them big-endian.
        if (Q_BYTE_ORDER == Q_LITTLE_ENDIAN)
            png_set_swap(png);
    } else {
        // RGB32 and ARGB32 rows are B, G, R, A/X bytes in memory.
        png_set_bgr(png);
    }
    if (!alpha)
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (int y = 0; y < image.height(); ++y)
        png_write_row(png, image.constScanLine(y));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace imageio
