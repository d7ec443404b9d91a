#include "Formats.h"
#include "HandOver.h"
#include "RowShrinker.h"

#include <QColorSpace>
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <png.h>
#include <vector>

namespace imageio {

namespace {

struct Source {
    const uchar* data;
    size_t size;
    size_t pos;
    char error[128] = {}; // libpng's last error, for the reason
};

void ReadBytes(png_structp png, png_bytep out, png_size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(png));
    if (s->size - s->pos < n)
        png_error(png, "cut short");
    std::memcpy(out, s->data + s->pos, n);
    s->pos += n;
}

void Quiet(png_structp, png_const_charp) {}

void Remember(png_structp png, png_const_charp message) {
    auto* s = static_cast<Source*>(png_get_error_ptr(png));
    std::snprintf(s->error, sizeof s->error, "%s", message);
    png_longjmp(png, 1);
}

// A profile chunk is inflated whole: none may take more than the largest profile handed
// over (a larger one is dropped, with libpng's warning, and the picture opens without it).
constexpr png_alloc_size_t kChunkBudget = png_alloc_size_t{MaxIccBytes};
// Ancillary chunks kept at most; real files have a handful.
constexpr png_uint_32 kChunksKept = 64;

QColorSpace ColourSpaceOf(png_structp png, png_infop info) {
    png_charp name = nullptr;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    int compression = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) && profile && length)
        return QColorSpace::fromIccProfile(
            QByteArray(reinterpret_cast<const char*>(profile), qsizetype(length)));
    int intent = 0;
    if (png_get_sRGB(png, info, &intent))
        return QColorSpace(QColorSpace::SRgb);
    double gamma = 0;
    if (png_get_gAMA(png, info, &gamma) && gamma > 0)
        return QColorSpace(QColorSpace::Primaries::SRgb, QColorSpace::TransferFunction::Gamma,
                           float(1.0 / gamma));
    return {};
}

} // namespace

// Every layout PNG allows, through libpng: palette and low bit depths expanded, a tRNS
// colour turned into alpha, 16 bits kept as 16 bits (Qt 6.4's reader scrambles 16-bit RGB
// with a tRNS colour).
QImage DecodePng(const uchar* data, size_t size, Budget& budget) {
    Source source{data, size, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, Remember, Quiet);
    if (!png)
        return {};
    png_infop info = png_create_info_struct(png);
    QImage image;
    std::vector<png_bytep> rows;
    std::vector<png_byte> line; // one row at a time, for a picture shrunk as it comes
    std::optional<RowShrinker<uint8_t>> shrink8;
    std::optional<RowShrinker<uint16_t>> shrink16;
    // Nothing below constructs or destroys a C++ object between here and a jump back; the
    // image and the row table live outside it.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        if (std::strcmp(source.error, "cut short") == 0)
            SayWhy(CutShortWhy("PNG"));
        else if (source.error[0])
            SayWhy(DamagedWhy("PNG", QStringLiteral("%1 バイト目付近、libpng: %2")
                                         .arg(source.pos)
                                         .arg(QString::fromLatin1(source.error))));
        return {};
    }
    png_set_read_fn(png, &source, ReadBytes);
    png_set_chunk_malloc_max(png, kChunkBudget);
    png_set_chunk_cache_max(png, kChunksKept);
    // Text is never shown, and libpng would inflate every compressed text chunk in full
    // (990 of 15 MiB each kept a decode busy for its whole CPU limit): skipped unread, their
    // checksums still checked.
    static const png_byte kText[] = {'t', 'E', 'X', 't', 0,   'z', 'T', 'X',
                                     't', 0,   'i', 'T', 'X', 't', 0};
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kText, 3);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    const int depth = png_get_bit_depth(png, info);
    const int type = png_get_color_type(png, info);
    const bool deep = depth == 16;
    if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF)
        png_error(png, "no picture");
    const QSize whole{int(w), int(h)};
    const QSize fit = FitSize(whole, budget.MaxSide());
    const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    // Shrunk as its rows come, only the small picture and a row; else held whole, and an
    // interlaced picture too large shrunk afterwards (a premultiplied copy, then the result).
    const int64_t row = int64_t{w} * (deep ? 8 : 4), out = PictureBytes(fit, deep);
    const int64_t need = fit == whole ? PictureBytes(whole, deep)
                         : interlaced ? PictureBytes(whole, deep) + 2 * out
                                      : out + row + RowShrinker<uint8_t>::HeldBytes(fit);
    if (!budget.Admit(whole, deep, need))
        png_error(png, "over the budget");
    const bool alpha = (type & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);

    png_set_expand(png); // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    if (!(type & PNG_COLOR_MASK_COLOR))
        png_set_gray_to_rgb(png);
    if (deep) {
        // RGBA64: four native 16-bit words, alpha last.
        if (Q_BYTE_ORDER == Q_LITTLE_ENDIAN)
            png_set_swap(png);
        if (!alpha)
            png_set_filler(png, 0xFFFF, PNG_FILLER_AFTER);
    } else {
        png_set_bgr(png); // ARGB32 rows are B, G, R, A bytes in memory
        if (!alpha)
            png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(w) * (deep ? 8 : 4))
        png_error(png, "unexpected layout");

    const QImage::Format format = deep ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                                       : (alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (fit != whole && !interlaced) {
        // Too large: shrunk row by row, never held whole.
        image = QImage(fit, format);
        if (image.isNull())
            png_error(png, "out of memory");
        line.resize(png_get_rowbytes(png, info));
        if (deep)
            shrink16.emplace(whole, fit, alpha, image);
        else
            shrink8.emplace(whole, fit, alpha, image);
        for (png_uint_32 y = 0; y < h; ++y) {
            png_read_row(png, line.data(), nullptr);
            if (deep)
                shrink16->Take(reinterpret_cast<const uint16_t*>(line.data()));
            else
                shrink8->Take(line.data());
        }
    } else {
        image = QImage(whole, format);
        if (image.isNull())
            png_error(png, "out of memory");
        rows.resize(h);
        for (png_uint_32 y = 0; y < h; ++y)
            rows[y] = image.scanLine(int(y));
        png_read_image(png, rows.data());
    }
    png_read_end(png, nullptr);
    const QColorSpace cs = ColourSpaceOf(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    if (cs.isValid())
        image.setColorSpace(cs);
    return image;
}

} // namespace imageio
