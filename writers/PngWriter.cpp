#include "Encoders.h"

#include "SavedData.h"
#include "pixels/PhotoData.h"

#include <QColorSpace>
#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <isa-l/igzip_lib.h>
#include <mutex>
#include <png.h>
#include <thread>
#include <vector>
#include <zlib.h>

namespace encoder {

using namespace imageio; // what travels with a picture

namespace {

void Write(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<QIODevice*>(png_get_io_ptr(png));
    if (out->write(reinterpret_cast<const char*>(data), qint64(n)) != qint64(n))
        png_error(png, "write failed");
}

void Flush(png_structp) {}

void Warn(png_structp, png_const_charp) {}

// Raw deflate at ISA-L's fastest level, one whole piece at a time: several times zlib's
// speed at its fastest, for files a few percent smaller. Its level buffer, one a thread.
struct Deflater {
    isal_zstream stream{};
    std::vector<uint8_t> levelBuffer = std::vector<uint8_t>(ISAL_DEF_LVL1_DEFAULT);
};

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

    // Piece `k`, the last one ending the deflate stream. `deflater` is reused between calls.
    void Make(int k, Deflater& deflater, std::vector<unsigned char>& raw, Piece& out) const {
        const int y0 = k * rowsPerPiece_, y1 = std::min(image_.height(), y0 + rowsPerPiece_);
        raw.resize(rowBytes_ * size_t(y1 - y0));
        for (int y = y0; y < y1; ++y)
            PackRow(y, raw.data() + rowBytes_ * size_t(y - y0));
        out.rawBytes = raw.size();
        out.adler = adler32(1, raw.data(), uInt(raw.size()));
        // At most the input and a stored block's header per 64 KiB of it, and the final block.
        out.deflated.resize(raw.size() + 5 * (raw.size() / 65535 + 2) + 64);
        isal_zstream& stream = deflater.stream;
        isal_deflate_stateless_init(&stream);
        stream.level = 1;
        stream.level_buf = deflater.levelBuffer.data();
        stream.level_buf_size = uint32_t(deflater.levelBuffer.size());
        stream.gzip_flag = IGZIP_DEFLATE;
        stream.next_in = raw.data();
        stream.avail_in = uint32_t(raw.size());
        stream.next_out = out.deflated.data();
        stream.avail_out = uint32_t(out.deflated.size());
        const bool last = y1 == image_.height();
        stream.end_of_stream = last ? 1 : 0;
        stream.flush = last ? NO_FLUSH : FULL_FLUSH;
        out.ok = isal_deflate_stateless(&stream) == COMP_OK && stream.avail_in == 0;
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

// One chunk straight to the device: length, type, data, CRC of type and data.
bool WriteChunk(QIODevice& out, const char* type, const unsigned char* data, size_t n) {
    unsigned char head[8] = {static_cast<unsigned char>(n >> 24),
                             static_cast<unsigned char>(n >> 16),
                             static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (n > 0)
        crc = crc32(crc, data, uInt(n));
    const unsigned char tail[4] = {
        static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
        static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
    return out.write(reinterpret_cast<const char*>(head), 8) == 8 &&
           (n == 0 || out.write(reinterpret_cast<const char*>(data), qint64(n)) == qint64(n)) &&
           out.write(reinterpret_cast<const char*>(tail), 4) == 4;
}

// The image data and the end: the zlib header, the pieces in order, the combined checksum.
// Pieces are made by this thread and a helper, whichever is free, at most a few ahead of
// the one being written. Written by hand rather than through libpng, so that a write error
// is a return, never a jump past the helper. False when deflate or a write fails.
bool WriteData(QIODevice& out, const Pieces& pieces, Deflater& mine, Deflater& theirs) {
    static const unsigned char kHeader[2] = {0x78, 0x01}; // 32 KiB window, fastest level
    if (!WriteChunk(out, "IDAT", kHeader, 2))
        return false;
    constexpr int kAhead = 4;
    const int count = pieces.Count();
    Pieces::Piece ahead[kAhead];
    bool made[kAhead] = {};
    int claimed = 0, written = 0;
    bool failed = false;
    std::mutex lock;
    std::condition_variable changed;
    // The next piece to make, or -1 when there is none to make now (`wait`: none at all).
    auto claim = [&](std::unique_lock<std::mutex>& held, bool wait) {
        for (;;) {
            if (failed || claimed >= count)
                return -1;
            if (claimed < written + kAhead)
                return claimed++;
            if (!wait)
                return -1;
            changed.wait(held);
        }
    };
    auto make = [&](int k, Deflater& d, std::vector<unsigned char>& raw) {
        Pieces::Piece& slot = ahead[k % kAhead];
        try {
            pieces.Make(k, d, raw, slot);
        } catch (const std::bad_alloc&) {
            slot.ok = false;
        }
        const std::lock_guard<std::mutex> hold(lock);
        made[k % kAhead] = true;
        failed = failed || !slot.ok;
        changed.notify_all();
    };
    std::thread helper([&] {
        std::vector<unsigned char> raw;
        for (;;) {
            int k;
            {
                std::unique_lock<std::mutex> held(lock);
                k = claim(held, true);
            }
            if (k < 0)
                return;
            make(k, theirs, raw);
        }
    });
    std::vector<unsigned char> raw;
    uLong adler = 1;
    std::unique_lock<std::mutex> held(lock);
    while (written < count && !failed) {
        Pieces::Piece& next = ahead[written % kAhead];
        if (made[written % kAhead]) {
            made[written % kAhead] = false;
            held.unlock();
            const bool ok = WriteChunk(out, "IDAT", next.deflated.data(), next.deflated.size());
            adler = adler32_combine(adler, next.adler, z_off_t(next.rawBytes));
            held.lock();
            failed = failed || !ok;
            ++written;
            changed.notify_all();
        } else if (const int k = claim(held, false); k >= 0) {
            held.unlock();
            make(k, mine, raw);
            held.lock();
        } else {
            changed.wait(held);
        }
    }
    const bool ok = !failed;
    failed = true; // nothing more to make
    changed.notify_all();
    held.unlock();
    helper.join();
    const unsigned char check[4] = {
        static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
        static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
    return ok && WriteChunk(out, "IDAT", check, 4) && WriteChunk(out, "IEND", nullptr, 0);
}

} // namespace

// Lossless 8- or 16-bit RGB(A) from the image's rows, the fastest deflate with one cheap
// filter (Qt's defaults take seconds for a few megapixels for a few percent of size),
// compressed on two threads.
bool WritePng(const QImage& image, const SavedData& data, QIODevice& out) {
    const QImage::Format f = image.format();
    const bool deep = f == QImage::Format_RGBX64 || f == QImage::Format_RGBA64;
    const bool alpha = f == QImage::Format_ARGB32 || f == QImage::Format_RGBA64;
    if (!deep && f != QImage::Format_RGB32 && f != QImage::Format_ARGB32)
        return false;

    // Everything that can fail or allocate outside libpng is made before setjmp: a jump back
    // from libpng would skip destructors.
    const Pieces pieces(image, deep, alpha);
    Deflater mine, theirs;
    const QByteArray& icc = data.icc;
    QByteArray camera = data.camera;
    QByteArray xmpText = data.xmp;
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
    if (!icc.isEmpty()) {
        // A profile libpng still refuses (one of the known broken sRGB ones) is left out with
        // a warning rather than failing the save.
        png_set_benign_errors(png, 1);
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE,
                     reinterpret_cast<png_const_bytep>(icc.constData()), png_uint_32(icc.size()));
        png_set_benign_errors(png, 0);
    }
    if (!camera.isEmpty())
        png_set_eXIf_1(png, info, png_uint_32(camera.size()),
                       reinterpret_cast<png_bytep>(camera.data()));
    // XMP in its iTXt chunk, never compressed, as XMP says.
    png_text xmp{};
    if (!xmpText.isEmpty()) {
        xmp.compression = PNG_ITXT_COMPRESSION_NONE;
        xmp.key = const_cast<char*>("XML:com.adobe.xmp");
        xmp.text = xmpText.data();
        xmp.itxt_length = size_t(xmpText.size());
        xmp.lang = const_cast<char*>("");
        xmp.lang_key = const_cast<char*>("");
        png_set_text(png, info, &xmp, 1);
    }
    png_write_info(png, info);
    png_destroy_write_struct(&png, &info);
    return WriteData(out, pieces, mine, theirs);
}

} // namespace encoder
