#include "InOrder.h"
#include "Reader.h"
#include "RowShrinker.h"
#include "handover/HandOver.h"
#include "pixels/PhotoData.h"
#include "pixels/TiffBlock.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFloat16>
#include <QScopeGuard>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tiffio.h>
#include <vector>

namespace decoder {

using namespace imageio; // the kept formats, the hand-over

namespace {

// libtiff reads through these callbacks on the device; nothing is written.
tsize_t Read(thandle_t h, tdata_t data, tsize_t n) {
    return static_cast<QIODevice*>(h)->read(static_cast<char*>(data), n);
}
tsize_t Write(thandle_t, tdata_t, tsize_t) {
    return -1;
}
toff_t Seek(thandle_t h, toff_t off, int whence) {
    auto* d = static_cast<QIODevice*>(h);
    qint64 base = 0;
    if (whence == SEEK_CUR)
        base = d->pos();
    else if (whence == SEEK_END)
        base = d->size();
    const qint64 to = base + qint64(off);
    // Nothing lies past the end (a damaged directory may point anywhere).
    if (to > d->size())
        return toff_t(-1);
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

int OrientationOf(TIFF* tif) {
    uint16_t o = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &o);
    // TIFF counts from the same eight positions as EXIF.
    return o >= 1 && o <= 8 ? o : 1;
}

} // namespace

namespace {

// An Orientation outside 1 to 8 is an error to libtiff, which then leaves the tag at its
// default: the picture is read upright, as written, rather than refused.
// libtiff's message as it would print it, cut at 255 bytes; `args` stay usable.
std::string Formatted(const char* format, va_list args) {
    char text[256];
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    return text;
}

bool Harmless(const char* format, va_list args) {
    const std::string text = Formatted(format, args);
    // "<file>: Bad value 9 for "Orientation" tag"
    return text.find(": Bad value ") != std::string::npos &&
           text.find(" for \"Orientation\" tag") != std::string::npos;
}

// libjpeg inside a JPEG-compressed TIFF only warns when its data is damaged ("Premature end
// of JPEG file", "Corrupt JPEG data: premature end of data segment"), and the strip then
// shows grey or broken blocks: counted as errors. Stray bytes between markers leave the
// picture whole, as in a JPEG file of its own.
bool Damage(const char* module, const char* format, va_list args) {
    if (!module || std::strcmp(module, "JPEGLib") != 0)
        return false;
    return Formatted(format, args).find("extraneous bytes before marker") == std::string::npos;
}

// What libtiff said of one reading: how many errors, the first of them the reason, in
// libtiff's words, told to the decode's budget.
struct Heard {
    Budget& budget;
    int errors = 0;
    void Tell(const char* format, va_list args) {
        ++errors;
        budget.Say(
            DamagedWhy("TIFF", QStringLiteral("libtiff: %1")
                                   .arg(QString::fromLocal8Bit(Formatted(format, args).c_str()))));
    }
};

// Errors of our own handles are heard on the handle.
int CountOnHandle(TIFF*, void* heard, const char*, const char* format, va_list args) {
    if (!Harmless(format, args))
        static_cast<Heard*>(heard)->Tell(format, args);
    return 1;
}

int CountDamageOnHandle(TIFF*, void* heard, const char* module, const char* format, va_list args) {
    if (Damage(module, format, args))
        static_cast<Heard*>(heard)->Tell(format, args);
    return 1;
}

// Qt's reader opens handles of its own, whose errors reach libtiff's process-wide handlers
// (installed once): they are heard by the reading under way on this thread, while it reads.
thread_local Heard* qtReaderHeard = nullptr;

void CountQtReaderError(const char*, const char* format, va_list args) {
    if (qtReaderHeard && !Harmless(format, args))
        qtReaderHeard->Tell(format, args);
}

void CountQtReaderDamage(const char* module, const char* format, va_list args) {
    if (qtReaderHeard && Damage(module, format, args))
        qtReaderHeard->Tell(format, args);
}

struct Opened {
    TIFF* tif;
    Heard heard;
    Opened(QIODevice& in, Budget& budget) : heard{budget} {
        in.seek(0);
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        // No single allocation beyond the decode budget, whatever the header claims.
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(DecodeBudgetBytes));
        TIFFOpenOptionsSetErrorHandlerExtR(options, CountOnHandle, &heard);
        TIFFOpenOptionsSetWarningHandlerExtR(options, CountDamageOnHandle, &heard);
        tif = TIFFClientOpenExt("image", "rm", &in, Read, Write, Seek, Close, Size, Map, Unmap,
                                options);
        TIFFOpenOptionsFree(options);
    }
    ~Opened() {
        if (tif)
            TIFFClose(tif);
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
};

QByteArray TiffProfile(TIFF* tif) {
    uint32_t size = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &size, &icc))
        return size <= uint32_t(MaxIccBytes)
                   ? QByteArray(static_cast<const char*>(icc), qsizetype(size))
                   : QByteArray();
    return {};
}

QByteArray TiffXmp(TIFF* tif) {
    uint32_t size = 0;
    void* xmp = nullptr;
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &size, &xmp) && xmp && size <= uint32_t(kMostXmpBytes))
        return QByteArray(static_cast<const char*>(xmp), qsizetype(size));
    return {};
}

// Copies one row of `samples` channels of T into `out` of 4 channels (or as many as `out`
// already has when no expansion is needed): grey to all three colours, no alpha to opaque.
template <class T>
void Expand(const T* in, T* out, uint32_t w, uint16_t samples, bool grey, T opaque) {
    for (uint32_t x = 0; x < w; ++x, in += samples, out += 4) {
        const T a = samples == 2 || samples == 4 ? in[samples - 1] : opaque;
        out[0] = in[0];
        out[1] = grey ? in[0] : in[1];
        out[2] = grey ? in[0] : in[2];
        out[3] = a;
    }
}

// One row of 8-bit `samples` as RGB32 or ARGB32 words: grey to all three colours, no alpha
// to opaque.
void ToWords(const uchar* in, QRgb* out, uint32_t w, uint16_t samples, bool grey) {
    for (uint32_t x = 0; x < w; ++x, in += samples) {
        const int a = samples == 2 || samples == 4 ? in[samples - 1] : 0xFF;
        out[x] = grey ? qRgba(in[0], in[0], in[0], a) : qRgba(in[0], in[1], in[2], a);
    }
}

// RGB or grey, each with or without unassociated alpha, of 8 or 16-bit integers or 16 or
// 32-bit floats, in strips, the samples of a pixel together or in planes of their own: read
// as stored. Qt's reader would premultiply the alpha, takes neither 16-bit RGB nor 16-bit
// grey with alpha, reads floats as integers and a 16-bit plane as whole pixels.
struct Direct {
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, samples = 0;
    bool grey = false, straightAlpha = false;
    bool floats = false;   // IEEE floating point, 0 to 1, kept at 16 bits
    bool planes = false;   // a plane for each sample
    tmsize_t rowBytes = 0; // a row's samples together, as stored
    uint32_t rowsPerStrip = 0;
    int Planes() const { return planes ? samples : 1; }
};

// The bytes of the largest strip of one plane, as the rows per strip say (at most the whole
// picture).
int64_t StripBytes(const Direct& d) {
    return int64_t(std::min(d.rowsPerStrip, d.h)) * d.rowBytes / d.Planes();
}

// Why a file's samples are of no kind read here, or nothing.
QString UnreadSamples(TIFF* tif) {
    uint16_t format = SAMPLEFORMAT_UINT, bits = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    if (format == SAMPLEFORMAT_UINT ||
        (format == SAMPLEFORMAT_IEEEFP && (bits == 16 || bits == 32)))
        return {};
    const QString kind = format == SAMPLEFORMAT_INT      ? QStringLiteral("符号付き整数")
                         : format == SAMPLEFORMAT_IEEEFP ? QStringLiteral("浮動小数点数")
                                                         : QStringLiteral("形式 %1").arg(format);
    return QStringLiteral("TIFF の%1ビットの%2の標本には対応していません。").arg(bits).arg(kind);
}

std::optional<Direct> DirectOf(TIFF* tif) {
    Direct d;
    uint16_t photometric = 0, planar = 0, extraCount = 0, format = SAMPLEFORMAT_UINT;
    uint16_t* extra = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &d.w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &d.h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &d.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &d.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    d.grey = photometric == PHOTOMETRIC_MINISBLACK;
    d.floats = format == SAMPLEFORMAT_IEEEFP;
    d.planes = planar == PLANARCONFIG_SEPARATE;
    const uint16_t colours = d.grey ? 1 : 3;
    d.straightAlpha =
        d.samples == colours + 1 && extraCount == 1 && extra && extra[0] == EXTRASAMPLE_UNASSALPHA;
    const bool bitsRead = d.floats ? d.bits == 16 || d.bits == 32
                                   : format == SAMPLEFORMAT_UINT && (d.bits == 8 || d.bits == 16);
    if ((photometric != PHOTOMETRIC_RGB && !d.grey) ||
        (planar != PLANARCONFIG_CONTIG && !d.planes) || TIFFIsTiled(tif) || !bitsRead ||
        !(d.straightAlpha || (d.samples == colours && extraCount == 0)))
        return std::nullopt;
    d.rowBytes = tmsize_t(d.w) * d.samples * (d.bits / 8);
    if (!TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &d.rowsPerStrip) || d.rowsPerStrip == 0)
        d.rowsPerStrip = d.h;
    return d;
}

// What reading a direct layout holds at its peak: beside the picture (or its shrunk copy and
// the shrinker's rows), the strips as stored and a row or two on the way.
int64_t DirectNeed(const Direct& d, const Header& h) {
    const int64_t rows = d.rowBytes * 2 + int64_t{d.w} * 16;
    const int64_t strips = d.planes ? StripBytes(d) * d.Planes() : 0;
    if (h.out != h.size) {
        // Too large: shrunk row by row, never held whole; a turned copy after.
        return PictureBytes(h.out, h.deep) * (h.orientation == 1 ? 1 : 2) + strips + rows +
               RowShrinker<uint8_t>::HeldBytes(h.out);
    }
    // The picture in its kept format, a strip as stored, and a turned copy.
    const int64_t strip = std::max<int64_t>(StripBytes(d) * d.Planes(), d.rowBytes);
    return PictureBytes(h.size, h.deep) * (h.orientation == 1 ? 1 : 2) + strip + rows;
}

// A float sample as a 16-bit one: 0 to 1 spread over 0 to 65535, outside it clamped, NaN 0.
uint16_t FromFloat(float v) {
    return v > 0 ? uint16_t(std::min(v, 1.0f) * 65535.0f + 0.5f) : 0;
}

// The strips of a band of rows as stored, each row given with its samples together.
class Bands {
public:
    Bands(TIFF* tif, const Direct& d) : tif_(tif), d_(d) {
        const auto perStrip = std::min(d.rowsPerStrip, d.h);
        rowsPerStrip_ = perStrip;
        stripBytes_ = tmsize_t(perStrip) * (d.rowBytes / d.Planes());
        strips_.resize(size_t(d.Planes()));
        for (auto& s : strips_)
            s.resize(size_t(stripBytes_));
        if (d.planes)
            row_.resize(size_t(d.rowBytes));
    }
    uint32_t RowsPerStrip() const { return rowsPerStrip_; }
    // The strip (of each plane) that holds rows from `y`, `rows` of them.
    bool Read(uint32_t y, uint32_t rows) {
        const tmsize_t want = tmsize_t(rows) * (d_.rowBytes / d_.Planes());
        for (int p = 0; p < d_.Planes(); ++p)
            if (TIFFReadEncodedStrip(tif_, TIFFComputeStrip(tif_, y, uint16_t(p)),
                                     strips_[size_t(p)].data(), want) != want)
                return false;
        return true;
    }
    // Row `r` of the band read last.
    const uchar* Row(uint32_t r) {
        const size_t planeRow = size_t(d_.rowBytes / d_.Planes());
        if (!d_.planes)
            return strips_[0].data() + planeRow * r;
        const size_t bytes = d_.bits / 8, step = bytes * d_.samples;
        for (int p = 0; p < d_.Planes(); ++p) {
            const uchar* in = strips_[size_t(p)].data() + planeRow * r;
            uchar* out = row_.data() + bytes * size_t(p);
            for (uint32_t x = 0; x < d_.w; ++x, in += bytes, out += step)
                std::memcpy(out, in, bytes);
        }
        return row_.data();
    }

private:
    TIFF* tif_;
    const Direct& d_;
    uint32_t rowsPerStrip_ = 0;
    tmsize_t stripBytes_ = 0;
    std::vector<std::vector<uchar>> strips_;
    std::vector<uchar> row_;
};

// One stored row of 16 or 32-bit floats as 16-bit integers.
void FloatsToWords(const uchar* in, uint16_t* out, const Direct& d) {
    const size_t n = size_t(d.w) * d.samples;
    if (d.bits == 16) {
        const auto* half = reinterpret_cast<const qfloat16*>(in);
        for (size_t i = 0; i < n; ++i)
            out[i] = FromFloat(float(half[i]));
    } else {
        const auto* full = reinterpret_cast<const float*>(in);
        for (size_t i = 0; i < n; ++i)
            out[i] = FromFloat(full[i]);
    }
}

using Handles = std::function<std::unique_ptr<Opened>(Budget& heard)>;

// How many threads the strips are read on: four strips at least each, and one where the
// picture is too small to gain from more.
int StripThreads(const Direct& d) {
    const uint32_t perStrip = std::max<uint32_t>(std::min(d.rowsPerStrip, d.h), 1);
    const uint32_t strips = (d.h + perStrip - 1) / perStrip;
    if (int64_t{d.w} * d.h < (int64_t{4} << 20))
        return 1;
    return std::max(1, std::min<int>(imageio::DecodeThreads(), int(strips / 4)));
}

// Strips decoded on every core: each thread a handle of its own on the same bytes, taking
// the next strip as it is free; the rows told in order as the strips before them are done.
// Strips are independent, so the pixels are the ones a single handle gives. Nothing when the
// file has too few strips to share or a handle cannot be had; false where a strip fails.
std::optional<bool> StripsOnEveryCore(const Direct& d, const Header& header, QImage& image,
                                      const Handles& open, const RowsDecoded& rowsDone,
                                      Budget& budget) {
    const uint32_t h = d.h;
    const uint32_t perStrip = std::min(d.rowsPerStrip, h);
    const uint32_t strips = (h + perStrip - 1) / perStrip;
    const int threads = StripThreads(d);
    if (!open || threads < 2)
        return std::nullopt;
    struct Worker {
        Budget heard{1};
        std::unique_ptr<Opened> opened;
        std::optional<Bands> bands;
        std::vector<uint16_t> words; // a row of floats as words
    };
    std::vector<Worker> workers(static_cast<size_t>(threads));
    for (Worker& w : workers) {
        w.opened = open(w.heard);
        if (!w.opened || !w.opened->tif ||
            TIFFScanlineSize(w.opened->tif) != d.rowBytes / d.Planes())
            return std::nullopt;
        w.bands.emplace(w.opened->tif, d);
        w.words.resize(d.floats ? size_t(d.w) * d.samples : 0);
    }
    const bool deep = header.deep;
    const bool whole = InOrderOnEveryCore(
        strips, threads,
        [&](size_t k, int thread) {
            Worker& w = workers[size_t(thread)];
            const uint32_t y = uint32_t(k) * perStrip, rows = std::min(perStrip, h - y);
            if (!w.bands->Read(y, rows) || w.opened->heard.errors > 0)
                return false;
            for (uint32_t r = 0; r < rows; ++r) {
                const uchar* in = w.bands->Row(r);
                if (d.floats) {
                    FloatsToWords(in, w.words.data(), d);
                    in = reinterpret_cast<const uchar*>(w.words.data());
                }
                uchar* line = image.scanLine(int(y + r));
                if (deep)
                    Expand<uint16_t>(reinterpret_cast<const uint16_t*>(in),
                                     reinterpret_cast<uint16_t*>(line), d.w, d.samples, d.grey,
                                     0xFFFF);
                else
                    ToWords(in, reinterpret_cast<QRgb*>(line), d.w, d.samples, d.grey);
            }
            return true;
        },
        [&](size_t done) {
            if (rowsDone && header.orientation == 1)
                rowsDone(int(std::min<uint64_t>(uint64_t{done} * perStrip, h)), RowsAre::Released);
        });
    for (Worker& w : workers)
        if (const QString why = w.heard.TakeWhy(); !why.isEmpty())
            budget.Say(why);
    return whole && std::all_of(workers.begin(), workers.end(),
                                [](const Worker& w) { return w.opened->heard.errors == 0; });
}

QImage ReadDirect(TIFF* tif, const Direct& d, const Header& header, const ImageAllocator& allocate,
                  const RowsDecoded& rowsDone, const Handles& open, Budget& budget) {
    const uint32_t w = d.w, h = d.h;
    const bool deep = header.deep, grey = d.grey;
    const uint16_t samples = d.samples;
    if (TIFFScanlineSize(tif) != d.rowBytes / d.Planes())
        return QImage();
    // A float row as words first.
    std::vector<uint16_t> words(d.floats ? size_t(w) * samples : 0);
    const auto stored = [&](const uchar* row) {
        if (!d.floats)
            return row;
        FloatsToWords(row, words.data(), d);
        return reinterpret_cast<const uchar*>(words.data());
    };
    Bands bands(tif, d);
    if (header.out != header.size) {
        QImage image(header.out,
                     deep ? (d.straightAlpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                          : (d.straightAlpha ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888));
        if (image.isNull())
            return QImage();
        std::vector<uchar> row(static_cast<size_t>(d.planes ? 0 : d.rowBytes)),
            wide(size_t{w} * (deep ? 8 : 4));
        std::optional<RowShrinker<uint8_t>> shrink8;
        std::optional<RowShrinker<uint16_t>> shrink16;
        if (deep)
            shrink16.emplace(header.size, header.out, d.straightAlpha, image);
        else
            shrink8.emplace(header.size, header.out, d.straightAlpha, image);
        for (uint32_t y = 0; y < h; ++y) {
            // Samples together, row by row; planes a strip of each at a time.
            const uint32_t inStrip = y % bands.RowsPerStrip();
            if (d.planes && inStrip == 0 && !bands.Read(y, std::min(bands.RowsPerStrip(), h - y)))
                return QImage();
            if (!d.planes && TIFFReadScanline(tif, row.data(), y, 0) != 1)
                return QImage();
            const uchar* in = stored(d.planes ? bands.Row(inStrip) : row.data());
            if (deep) {
                auto* line = reinterpret_cast<uint16_t*>(wide.data());
                Expand<uint16_t>(reinterpret_cast<const uint16_t*>(in), line, w, samples, grey,
                                 0xFFFF);
                shrink16->Take(line);
            } else {
                Expand<uint8_t>(in, wide.data(), w, samples, grey, 0xFF);
                shrink8->Take(wide.data());
            }
        }
        return image;
    }
    // Strip by strip, each row spread into the kept format where the allocator says, and
    // told as it is done: no copy of the picture as stored, and no conversion after.
    const QImage::Format format =
        deep ? (d.straightAlpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
             : (d.straightAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    QImage image = allocate(int(w), int(h), format,
                            open && StripThreads(d) > 1 ? Writers::Many : Writers::One);
    if (image.isNull() || image.size() != header.size || image.format() != format)
        return QImage();
    if (const std::optional<bool> shared =
            StripsOnEveryCore(d, header, image, open, rowsDone, budget))
        return *shared ? image : QImage();
    const uint32_t perStrip = bands.RowsPerStrip();
    for (uint32_t y = 0; y < h; y += perStrip) {
        const uint32_t rows = std::min(perStrip, h - y);
        if (!bands.Read(y, rows))
            return QImage();
        for (uint32_t r = 0; r < rows; ++r) {
            const uchar* in = stored(bands.Row(r));
            uchar* line = image.scanLine(int(y + r));
            if (deep)
                Expand<uint16_t>(reinterpret_cast<const uint16_t*>(in),
                                 reinterpret_cast<uint16_t*>(line), w, samples, grey, 0xFFFF);
            else
                ToWords(in, reinterpret_cast<QRgb*>(line), w, samples, grey);
        }
        // Never read again: their memory may go. A picture still to be turned tells none:
        // they would show unturned, and the turn reads them again.
        if (rowsDone && header.orientation == 1)
            rowsDone(int(y + rows), RowsAre::Released);
    }
    return image;
}

// Whether the directory's own table of strips (or tiles) has one entry for each strip the
// picture's size and rows per strip make. libtiff only warns where it has fewer, and reads
// the missing ones from the file's start; where the rows per strip disagree with the table,
// rows come from strips that hold others.
bool StripTableAgrees(TIFF* tif, const uchar* data, size_t size) {
    const bool big = TIFFIsBigTIFF(tif), swapped = TIFFIsByteSwapped(tif);
    const auto read = [&](uint64_t at, int bytes) -> std::optional<uint64_t> {
        if (at > size || uint64_t(bytes) > size - at)
            return std::nullopt;
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            // The file's order is the machine's (little-endian) unless libtiff swaps it.
            const int shift = swapped ? 8 * (bytes - 1 - i) : 8 * i;
            v |= uint64_t(data[at + uint64_t(i)]) << shift;
        }
        return v;
    };
    const uint64_t dir = TIFFCurrentDirOffset(tif);
    const std::optional<uint64_t> entries = read(dir, big ? 8 : 2);
    if (!entries)
        return false;
    const uint64_t entryBytes = big ? 20 : 12, first = dir + (big ? 8 : 2);
    // The directory's own counts and first values: libtiff cuts a large uncompressed strip
    // into strips of its own, and tells those.
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> raw; // tag: count, first value
    for (uint64_t i = 0; i < *entries; ++i) {
        const uint64_t at = first + i * entryBytes;
        const std::optional<uint64_t> tag = read(at, 2), type = read(at + 2, 2),
                                      count = read(at + 4, big ? 8 : 4);
        if (!tag || !type || !count)
            return false;
        const int bytes = *type == TIFF_SHORT   ? 2
                          : *type == TIFF_LONG  ? 4
                          : *type == TIFF_LONG8 ? 8
                                                : 0;
        const std::optional<uint64_t> value = bytes ? read(at + (big ? 12 : 8), bytes) : 0;
        raw.emplace(*tag, std::pair{*count, value.value_or(0)});
    }
    const auto valueOf = [&](uint16_t tag, uint64_t otherwise) {
        const auto it = raw.find(tag);
        return it == raw.end() ? otherwise : it->second.second;
    };
    uint64_t expected = 0;
    const bool tiled = TIFFIsTiled(tif);
    if (tiled) {
        expected = TIFFNumberOfTiles(tif);
    } else {
        // Only the rows per strip as the directory says them; the rest as libtiff read them.
        uint32_t h = 0;
        uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        const uint64_t rows = std::max<uint64_t>(h, 1);
        const uint64_t perStrip =
            std::clamp<uint64_t>(valueOf(TIFFTAG_ROWSPERSTRIP, rows), 1, rows);
        expected =
            (rows + perStrip - 1) / perStrip * (planar == PLANARCONFIG_SEPARATE ? samples : 1);
    }
    for (const uint64_t tag : {tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS,
                               tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS})
        if (const auto it = raw.find(tag); it != raw.end() && it->second.first != expected)
            return false;
    return true;
}

// libtiff's general reader, for what Qt cannot read (fax codings without line ends...):
// read whole, then in a kept format or, shrunk, a premultiplied copy and the result.
int64_t RgbaNeed(QSize whole, QSize fit) {
    const int64_t picture = PictureBytes(whole, false);
    return picture + (fit == whole ? picture : 2 * PictureBytes(fit, false));
}

QImage ReadRgba(TIFF* tif, QSize whole) {
    const auto w = uint32_t(whole.width()), h = uint32_t(whole.height());
    // Its alpha comes associated, an unassociated one multiplied in.
    QImage image(whole, QImage::Format_RGBA8888_Premultiplied);
    if (image.isNull() || image.bytesPerLine() != qsizetype(w) * 4)
        return {};
    if (!TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<uint32_t*>(image.bits()),
                                   ORIENTATION_TOPLEFT, 0))
        return {};
    SetProfileBytes(image, TiffProfile(tif));
    return image;
}

// RGB(A) of 8 or 16 bits read exactly, other layouts through Qt's reader, and those Qt
// cannot read through libtiff's general reader. Any libtiff error refuses the file.
class TiffReading : public Reading {
public:
    explicit TiffReading(const Source& s) : s_(s) {}

    // What `read` does, with what libtiff says of Qt's own handles heard here.
    template <class F> auto ByQt(Budget& budget, F read) {
        static const bool installed = [] {
            TIFFSetWarningHandler(CountQtReaderDamage);
            TIFFSetErrorHandler(CountQtReaderError);
            return true;
        }();
        (void)installed;
        if (!byQt_)
            byQt_.emplace(Heard{budget});
        qtReaderHeard = &*byQt_;
        const auto unheard = qScopeGuard([] { qtReaderHeard = nullptr; });
        return read();
    }

    std::optional<Header> ReadHeader(Budget& budget) override {
        Opened& o = opened_.emplace(s_.device, budget);
        if (!o.tif)
            return std::nullopt;
        uint32_t w = 0, h = 0;
        TIFFGetField(o.tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(o.tif, TIFFTAG_IMAGELENGTH, &h);
        if (o.heard.errors > 0 || w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF)
            return std::nullopt;
        if (const QString why = UnreadSamples(o.tif); !why.isEmpty()) {
            budget.Say(why);
            return std::nullopt;
        }
        if (!StripTableAgrees(o.tif, s_.data, s_.size)) {
            budget.Say(
                DamagedWhy("TIFF", QStringLiteral("ストリップの表が画像の大きさと合いません")));
            return std::nullopt;
        }
        Header header;
        header.size = QSize(int(w), int(h));
        header.out = FitSize(header.size, budget.MaxSide());
        // A strip (or tile) is read whole by every reader, Qt's and libtiff's own: one larger
        // than the whole decode may hold (184 samples a pixel in a single strip, say) is
        // refused before any reader allocates for it.
        const uint64_t chunk = TIFFIsTiled(o.tif) ? TIFFTileSize64(o.tif) : TIFFStripSize64(o.tif);
        if (chunk > uint64_t(Budget::Cap(header.out, true))) {
            budget.Say(DamagedWhy("TIFF", QStringLiteral("ストリップが画像に比べて大きすぎます")));
            return std::nullopt;
        }
        direct_ = DirectOf(o.tif);
        if (direct_) {
            header.deep = direct_->bits == 16 || direct_->floats;
            header.alpha = direct_->straightAlpha;
            header.orientation = OrientationOf(o.tif);
            header.profile = TiffProfile(o.tif);
            header.xmp = TiffXmp(o.tif);
            header.camera = CameraBlockOfTiff(s_.data, s_.size, size_t(kMostCameraDataBytes));
            header.need = DirectNeed(*direct_, header);
            return header;
        }
        // Deep samples in planes of their own, tiled: Qt's plugin would read the first plane
        // as whole pixels, so libtiff's general reader takes them, at 8 bits.
        uint16_t planar = PLANARCONFIG_CONTIG, bits = 8;
        TIFFGetFieldDefaulted(o.tif, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(o.tif, TIFFTAG_BITSPERSAMPLE, &bits);
        opened_.reset();
        if (planar == PLANARCONFIG_SEPARATE && bits > 8) {
            general_ = true;
            header.need = RgbaNeed(header.size, header.out);
            return header;
        }
        // Qt's plugin, which takes the profile itself; or where it
        // cannot read the file, libtiff's general reader.
        const std::optional<Header> qt = ByQt(
            budget, [&] { return qt_.emplace(s_.device, "tiff", s_.path).ReadHeader(budget); });
        if (!qt)
            return std::nullopt;
        header.deep = qt->deep;
        header.out = qt->out;
        // Turned here: libtiff's general reader, behind it, turns its own picture.
        qtOrientation_ = qt->orientation;
        header.need = std::max(qt->need, RgbaNeed(header.size, header.out));
        return header;
    }

    QImage Decode(const Header& header, Budget& budget) override {
        if (direct_) {
            // More handles on the same bytes, each over a device of its own.
            const Handles more = [this](Budget& heard) {
                auto device = std::make_shared<QBuffer>();
                device->setData(QByteArray::fromRawData(reinterpret_cast<const char*>(s_.data),
                                                        qsizetype(s_.size)));
                device->open(QIODevice::ReadOnly);
                devices_.push_back(device);
                return std::make_unique<Opened>(*device, heard);
            };
            QImage image =
                ReadDirect(opened_->tif, *direct_, header, s_.allocate, s_.rowsDone, more, budget);
            return opened_->heard.errors == 0 ? image : QImage();
        }
        QImage image =
            general_ ? QImage() : ByQt(budget, [&] { return qt_->Decode(header, budget); });
        if (!image.isNull() && byQt_ && byQt_->errors > 0)
            return {}; // Qt shows what it got past a damaged strip; a person should hear of it
        if (!image.isNull())
            return ApplyOrientation(std::move(image), qtOrientation_);
        // What Qt cannot read at all (JBIG: its scanline reads fail) goes to libtiff's
        // general reader, which refuses damage on its own count.
        if (image.isNull()) {
            Opened o(s_.device, budget);
            if (o.tif)
                image = ReadRgba(o.tif, header.size);
            if (o.heard.errors > 0)
                return {};
        }
        return image;
    }

private:
    const Source& s_;
    std::vector<std::shared_ptr<QBuffer>> devices_; // the extra handles' (outliving them)
    std::optional<Opened> opened_;
    std::optional<Direct> direct_;
    std::optional<QtReading> qt_;
    std::optional<Heard> byQt_;
    int qtOrientation_ = 1;
    bool general_ = false; // libtiff's general reader alone
};

} // namespace

const Reader kTiffReader = {"TIFF",
                            [](const uchar* d, size_t n) {
                                return n >= 4 && (std::memcmp(d, "II*\0", 4) == 0 ||
                                                  std::memcmp(d, "MM\0*", 4) == 0);
                            },
                            &Open<TiffReading>};

} // namespace decoder
