#include "Formats.h"

#include <QColorSpace>
#include <algorithm>
#include <csetjmp>
#include <png.h>
#include <thread>
#include <vector>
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

// PNG rows of one image, packed and sub-filtered, compressed in pieces of their own: each
// piece is raw deflate from a fresh start, ended on a byte boundary (a full flush), so the
// pieces can be made on two threads and joined into one zlib stream, whose checksum is
// combined from theirs. A piece is a few hundred kilobytes of rows; the matches it loses
// at its start cost far less than a percent of the size.
class Pieces {
public:
    Pieces(const QImage& image, bool deep, bool alpha)
        : image_(image), deep_(deep), alpha_(alpha), pixelBytes_((deep ? 2 : 1) * (alpha ? 4 : 3)),
          rowBytes_(1 + size_t(image.width()) * size_t(pixelBytes_)),
          rowsPerPiece_(std::max<int>(1, int((size_t{256} << 10) / rowBytes_))) {}

    int Count() const { return (image_.height() + rowsPerPiece_ - 1) / rowsPerPiece_; }

    struct Piece {
        std::vector<unsigned char> deflated;
        uLong adler = 1;
        size_t rawBytes = 0;
        bool ok = false;
    };

    // Piece `k`, the last one ending the deflate stream. `stream` is reused between calls.
    void Make(int k, z_stream& stream, std::vector<unsigned char>& raw, Piece& out) const {
        const int y0 = k * rowsPerPiece_, y1 = std::min(image_.height(), y0 + rowsPerPiece_);
        raw.resize(rowBytes_ * size_t(y1 - y0));
        for (int y = y0; y < y1; ++y)
            PackRow(y, raw.data() + rowBytes_ * size_t(y - y0));
        out.rawBytes = raw.size();
        out.adler = adler32(1, raw.data(), uInt(raw.size()));
        out.deflated.resize(deflateBound(&stream, uLong(raw.size())) + 16);
        if (deflateReset(&stream) != Z_OK)
            return;
        stream.next_in = raw.data();
        stream.avail_in = uInt(raw.size());
        stream.next_out = out.deflated.data();
        stream.avail_out = uInt(out.deflated.size());
        const bool last = y1 == image_.height();
        const int rc = deflate(&stream, last ? Z_FINISH : Z_FULL_FLUSH);
        out.ok = last ? rc == Z_STREAM_END : rc == Z_OK && stream.avail_in == 0;
        out.deflated.resize(out.deflated.size() - stream.avail_out);
    }

private:
    // One row as PNG wants it: filter type 1, then each byte less the same byte of the
    // pixel before (sub), channels R, G, B (A), 16-bit ones big-endian.
    void PackRow(int y, unsigned char* out) const {
        out[0] = PNG_FILTER_VALUE_SUB;
        unsigned char* px = out + 1;
        const int w = image_.width();
        if (deep_) {
            const auto* line = reinterpret_cast<const quint16*>(image_.constScanLine(y));
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < (alpha_ ? 4 : 3); ++c) {
                    const quint16 v = line[4 * x + c];
                    *px++ = static_cast<unsigned char>(v >> 8);
                    *px++ = static_cast<unsigned char>(v & 0xFF);
                }
        } else {
            const auto* line = reinterpret_cast<const QRgb*>(image_.constScanLine(y));
            for (int x = 0; x < w; ++x) {
                const QRgb p = line[x];
                *px++ = static_cast<unsigned char>(qRed(p));
                *px++ = static_cast<unsigned char>(qGreen(p));
                *px++ = static_cast<unsigned char>(qBlue(p));
                if (alpha_)
                    *px++ = static_cast<unsigned char>(qAlpha(p));
            }
        }
        // Backwards, so each byte is taken from the one before it while that is unfiltered.
        for (size_t i = rowBytes_ - 1; i > size_t(pixelBytes_); --i)
            out[i] = static_cast<unsigned char>(out[i] - out[i - size_t(pixelBytes_)]);
    }

    const QImage& image_;
    const bool deep_, alpha_;
    const int pixelBytes_;
    const size_t rowBytes_;
    const int rowsPerPiece_;
};

// A deflate stream set as libpng sets one for filtered rows at level 1, without the zlib
// wrapper (written once for all pieces).
struct Deflater {
    z_stream stream{};
    bool ok;
    Deflater() { ok = deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_FILTERED) == Z_OK; }
    ~Deflater() {
        if (ok)
            deflateEnd(&stream);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

// The image data: the zlib header, the pieces two at a time (the second made beside), the
// combined checksum. False when zlib fails; a write error jumps back through libpng.
bool WriteData(png_structp png, const Pieces& pieces, Deflater& mine, Deflater& theirs,
               Pieces::Piece& a, Pieces::Piece& b) {
    static const png_byte kIdat[5] = "IDAT", kIend[5] = "IEND";
    // The zlib header for a 32 KiB window at the fastest level.
    static const png_byte kHeader[2] = {0x78, 0x01};
    png_write_chunk(png, kIdat, kHeader, 2);
    std::vector<unsigned char> rawMine, rawTheirs;
    uLong adler = 1;
    const int count = pieces.Count();
    for (int k = 0; k < count; k += 2) {
        const bool two = k + 1 < count;
        {
            // Joined before anything below can jump past it.
            std::thread other;
            if (two)
                other = std::thread([&] { pieces.Make(k + 1, theirs.stream, rawTheirs, b); });
            pieces.Make(k, mine.stream, rawMine, a);
            if (other.joinable())
                other.join();
        }
        if (!a.ok || (two && !b.ok))
            return false;
        png_write_chunk(png, kIdat, a.deflated.data(), a.deflated.size());
        adler = adler32_combine(adler, a.adler, z_off_t(a.rawBytes));
        if (two) {
            png_write_chunk(png, kIdat, b.deflated.data(), b.deflated.size());
            adler = adler32_combine(adler, b.adler, z_off_t(b.rawBytes));
        }
    }
    const png_byte check[4] = {png_byte(adler >> 24), png_byte(adler >> 16), png_byte(adler >> 8),
                               png_byte(adler)};
    png_write_chunk(png, kIdat, check, 4);
    png_write_chunk(png, kIend, nullptr, 0);
    return true;
}

} // namespace

// Lossless 8- or 16-bit RGB(A) from the image's rows, a fast zlib level with one cheap filter
// (Qt's defaults take seconds for a few megapixels for a few percent of size), compressed
// on two threads.
bool WritePng(const QImage& image, QIODevice& out) {
    const QImage::Format f = image.format();
    const bool deep = f == QImage::Format_RGBX64 || f == QImage::Format_RGBA64;
    const bool alpha = f == QImage::Format_ARGB32 || f == QImage::Format_RGBA64;
    if (!deep && f != QImage::Format_RGB32 && f != QImage::Format_ARGB32)
        return false;

    // Everything that can fail or allocate outside libpng is made before setjmp: a jump back
    // from libpng would skip destructors.
    const Pieces pieces(image, deep, alpha);
    Deflater mine, theirs;
    if (!mine.ok || !theirs.ok)
        return false;
    Pieces::Piece a, b;
    const QByteArray icc =
        image.colorSpace().isValid() ? image.colorSpace().iccProfile() : QByteArray();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, Warn);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, Write, Flush);
    png_set_IHDR(png, info, png_uint_32(image.width()), png_uint_32(image.height()), deep ? 16 : 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (!icc.isEmpty())
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE,
                     reinterpret_cast<png_const_bytep>(icc.constData()), png_uint_32(icc.size()));
    png_write_info(png, info);

    const volatile bool ok = WriteData(png, pieces, mine, theirs, a, b);
    png_destroy_write_struct(&png, &info);
    return ok;
}

} // namespace imageio
