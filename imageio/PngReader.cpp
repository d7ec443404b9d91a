#include "Formats.h"

#include <QColorSpace>
#include <algorithm>
#include <cmath>
#include <csetjmp>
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
};

void ReadBytes(png_structp png, png_bytep out, png_size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(png));
    if (s->size - s->pos < n)
        png_error(png, "cut short");
    std::memcpy(out, s->data + s->pos, n);
    s->pos += n;
}

void Quiet(png_structp, png_const_charp) {}

// A profile chunk is inflated whole: none may take more than this.
constexpr png_alloc_size_t kChunkBudget = 16 << 20;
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

// Shrinks a picture to `to` as its rows come, each output pixel the mean of the source area
// it covers (a source pixel on a border shared by its part on each side), with colours
// weighted by their alpha where there is one. Pixels are four channels of T, the alpha
// last; only one row of sums per output row under way is held.
template <class T> class RowShrinker {
public:
    RowShrinker(QSize from, QSize to, bool alpha, QImage& out)
        : from_(from), to_(to), alpha_(alpha), out_(out), sx_(double(from.width()) / to.width()),
          sy_(double(from.height()) / to.height()), across_(size_t(to.width()) * 4),
          sums_(2 * across_), row_(across_) {
        // Where each source column goes: the output column it starts in, and its share there
        // (the rest goes to the next).
        for (int x = 0; x < from.width(); ++x) {
            const int c = std::min(int(x / sx_), to.width() - 1);
            const double end = (c + 1) * sx_;
            column_.push_back(c);
            share_.push_back(float(std::min(1.0, end - x)));
        }
    }

    void Take(const T* in) {
        std::fill(row_.begin(), row_.end(), 0.0f);
        for (int x = 0; x < from_.width(); ++x, in += 4) {
            const float a = alpha_ ? float(in[3]) : 1.0f;
            const float v[4] = {in[0] * a, in[1] * a, in[2] * a, alpha_ ? a : 0.0f};
            const size_t c = size_t(column_[size_t(x)]) * 4;
            const float share = share_[size_t(x)];
            for (int k = 0; k < 4; ++k)
                row_[c + size_t(k)] += v[k] * share;
            if (share < 1.0f && c + 4 < across_)
                for (int k = 0; k < 4; ++k)
                    row_[c + 4 + size_t(k)] += v[k] * (1.0f - share);
        }
        const int r = std::min(int(y_ / sy_), to_.height() - 1);
        const double part = std::min(1.0, (r + 1) * sy_ - y_);
        Add(0, part);
        if (part < 1.0 && r + 1 < to_.height())
            Add(1, 1.0 - part);
        ++y_;
        // Every source row this output row covers has come; after the last, every row.
        if (y_ >= (r + 1) * sy_ - 1e-9)
            Emit(r);
        if (y_ == from_.height())
            for (int k = done_ + 1; k < to_.height(); ++k)
                Emit(k);
    }

private:
    void Add(int which, double part) {
        float* sums = sums_.data() + size_t(which) * across_;
        for (size_t i = 0; i < across_; ++i)
            sums[i] += float(row_[i] * part);
    }

    void Emit(int r) {
        if (r <= done_)
            return;
        done_ = r;
        constexpr float top = float(std::numeric_limits<T>::max());
        const float area = float(sx_ * sy_);
        T* out = reinterpret_cast<T*>(out_.scanLine(r));
        for (int x = 0; x < to_.width(); ++x) {
            const float* s = sums_.data() + size_t(x) * 4;
            // With alpha, the colours were summed weighted by it: divided by its own sum.
            const float weight = alpha_ ? s[3] : area;
            for (int k = 0; k < 3; ++k)
                out[x * 4 + k] =
                    weight > 0 ? T(std::clamp(std::lround(s[k] / weight), 0L, long(top))) : T(0);
            out[x * 4 + 3] =
                alpha_ ? T(std::clamp(std::lround(s[3] / area), 0L, long(top))) : T(top);
        }
        // The next row's sums move up; the one after starts empty.
        std::copy(sums_.begin() + long(across_), sums_.end(), sums_.begin());
        std::fill(sums_.begin() + long(across_), sums_.end(), 0.0f);
    }

    QSize from_, to_;
    bool alpha_;
    QImage& out_;
    double sx_, sy_;
    size_t across_;
    std::vector<float> sums_; // this output row's, then the next one's
    std::vector<float> row_;  // the source row shrunk across
    std::vector<int> column_;
    std::vector<float> share_;
    int y_ = 0, done_ = -1;
};

} // namespace

// Every layout PNG allows, through libpng: palette and low bit depths expanded, a tRNS
// colour turned into alpha, 16 bits kept as 16 bits (Qt 6.4's reader scrambles 16-bit RGB
// with a tRNS colour).
QImage DecodePng(const uchar* data, size_t size, int maxSide) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Quiet, Quiet);
    if (!png)
        return {};
    png_infop info = png_create_info_struct(png);
    Source source{data, size, 0};
    QImage image;
    std::vector<png_bytep> rows;
    std::vector<png_byte> line; // one row at a time, for a picture shrunk as it comes
    std::optional<RowShrinker<uint8_t>> shrink8;
    std::optional<RowShrinker<uint16_t>> shrink16;
    // Nothing below constructs or destroys a C++ object between here and a jump back; the
    // image and the row table live outside it.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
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
    if (w == 0 || h == 0 || double(w) * h * (deep ? 8 : 4) > double(DecodeBudgetBytes) ||
        w > 0x7FFFFFFF || h > 0x7FFFFFFF)
        png_error(png, "too large");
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
    const QSize whole{int(w), int(h)};
    const QSize fit = FitSize(whole, maxSide);
    if (fit != whole && png_get_interlace_type(png, info) == PNG_INTERLACE_NONE) {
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
