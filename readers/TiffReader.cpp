#include "Formats.h"
#include "Reader.h"
#include "RowShrinker.h"
#include "pixels/PhotoData.h"

#include <QColorSpace>
#include <QScopeGuard>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <tiffio.h>
#include <vector>

namespace imageio {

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

// Contiguous RGB or grey, each with or without unassociated alpha, 8 or 16 bits: read as
// stored. Qt's reader would premultiply the alpha, and takes neither 16-bit RGB nor 16-bit
// grey with alpha.
struct Direct {
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, samples = 0;
    bool grey = false, straightAlpha = false;
    tmsize_t rowBytes = 0;
    uint32_t rowsPerStrip = 0;
};

// The bytes of the largest strip, as the rows per strip say (at most the whole picture).
int64_t StripBytes(const Direct& d) {
    return int64_t(std::min(d.rowsPerStrip, d.h)) * d.rowBytes;
}

std::optional<Direct> DirectOf(TIFF* tif) {
    Direct d;
    uint16_t photometric = 0, planar = 0, extraCount = 0;
    uint16_t* extra = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &d.w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &d.h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &d.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &d.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    d.grey = photometric == PHOTOMETRIC_MINISBLACK;
    const uint16_t colours = d.grey ? 1 : 3;
    d.straightAlpha =
        d.samples == colours + 1 && extraCount == 1 && extra && extra[0] == EXTRASAMPLE_UNASSALPHA;
    if ((photometric != PHOTOMETRIC_RGB && !d.grey) || planar != PLANARCONFIG_CONTIG ||
        TIFFIsTiled(tif) || (d.bits != 8 && d.bits != 16) ||
        !(d.straightAlpha || (d.samples == colours && extraCount == 0)))
        return std::nullopt;
    d.rowBytes = tmsize_t(d.w) * d.samples * (d.bits / 8);
    if (!TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &d.rowsPerStrip) || d.rowsPerStrip == 0)
        d.rowsPerStrip = d.h;
    return d;
}

// What reading a direct layout holds at its peak.
int64_t DirectNeed(const Direct& d, const Header& h) {
    if (h.out != h.size) {
        // Too large: shrunk row by row, never held whole; a turned copy after.
        return PictureBytes(h.out, h.deep) * (h.orientation == 1 ? 1 : 2) + d.rowBytes +
               int64_t{d.w} * 8 + RowShrinker<uint8_t>::HeldBytes(h.out);
    }
    // The picture in its kept format, a strip as stored, and a turned copy.
    const int64_t strip = std::max<int64_t>(StripBytes(d), d.rowBytes);
    return PictureBytes(h.size, h.deep) * (h.orientation == 1 ? 1 : 2) + strip;
}

QImage ReadDirect(TIFF* tif, const Direct& d, const Header& header, const ImageAllocator& allocate,
                  const RowsDecoded& rowsDone) {
    const uint32_t w = d.w, h = d.h;
    const bool deep = header.deep, grey = d.grey;
    const uint16_t samples = d.samples;
    if (TIFFScanlineSize(tif) != d.rowBytes)
        return QImage();
    if (header.out != header.size) {
        QImage image(header.out,
                     deep ? (d.straightAlpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                          : (d.straightAlpha ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888));
        if (image.isNull())
            return QImage();
        std::vector<uchar> row(static_cast<size_t>(d.rowBytes)), wide(size_t{w} * (deep ? 8 : 4));
        std::optional<RowShrinker<uint8_t>> shrink8;
        std::optional<RowShrinker<uint16_t>> shrink16;
        if (deep)
            shrink16.emplace(header.size, header.out, d.straightAlpha, image);
        else
            shrink8.emplace(header.size, header.out, d.straightAlpha, image);
        for (uint32_t y = 0; y < h; ++y) {
            if (TIFFReadScanline(tif, row.data(), y, 0) != 1)
                return QImage();
            if (deep) {
                auto* line = reinterpret_cast<uint16_t*>(wide.data());
                Expand<uint16_t>(reinterpret_cast<const uint16_t*>(row.data()), line, w, samples,
                                 grey, 0xFFFF);
                shrink16->Take(line);
            } else {
                Expand<uint8_t>(row.data(), wide.data(), w, samples, grey, 0xFF);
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
    QImage image = allocate(int(w), int(h), format);
    if (image.isNull() || image.size() != header.size || image.format() != format)
        return QImage();
    uint32_t perStrip = 0;
    if (!TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &perStrip) || perStrip == 0)
        perStrip = h;
    perStrip = std::min(perStrip, h);
    const tmsize_t stripBytes = tmsize_t(perStrip) * d.rowBytes;
    std::vector<uchar> strip(static_cast<size_t>(stripBytes));
    for (uint32_t y = 0; y < h; y += perStrip) {
        const uint32_t rows = std::min(perStrip, h - y);
        const tmsize_t want = tmsize_t(rows) * d.rowBytes;
        if (TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, 0), strip.data(), want) != want)
            return QImage();
        for (uint32_t r = 0; r < rows; ++r) {
            const uchar* in = strip.data() + size_t(r) * size_t(d.rowBytes);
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

// libtiff's general reader, for what Qt cannot read (fax codings without line ends...):
// read whole, then in a kept format or, shrunk, a premultiplied copy and the result.
int64_t RgbaNeed(QSize whole, QSize fit) {
    const int64_t picture = PictureBytes(whole, false);
    return picture + (fit == whole ? picture : 2 * PictureBytes(fit, false));
}

QImage ReadRgba(TIFF* tif, QSize whole) {
    const auto w = uint32_t(whole.width()), h = uint32_t(whole.height());
    QImage image(whole, QImage::Format_RGBA8888);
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
        Header header;
        header.size = QSize(int(w), int(h));
        header.out = FitSize(header.size, budget.MaxSide());
        direct_ = DirectOf(o.tif);
        if (direct_) {
            header.deep = direct_->bits == 16;
            header.alpha = direct_->straightAlpha;
            header.orientation = OrientationOf(o.tif);
            header.profile = TiffProfile(o.tif);
            header.need = DirectNeed(*direct_, header);
            return header;
        }
        // Qt's plugin, which takes the profile itself; or where it
        // cannot read the file, libtiff's general reader.
        opened_.reset();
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
            QImage image = ReadDirect(opened_->tif, *direct_, header, s_.allocate, s_.rowsDone);
            return opened_->heard.errors == 0 ? image : QImage();
        }
        QImage image = ByQt(budget, [&] { return qt_->Decode(header, budget); });
        if (!image.isNull() && byQt_->errors > 0)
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
    std::optional<Opened> opened_;
    std::optional<Direct> direct_;
    std::optional<QtReading> qt_;
    std::optional<Heard> byQt_;
    int qtOrientation_ = 1;
};

} // namespace

const Reader kTiffReader = {"TIFF",
                            [](const uchar* d, size_t n) {
                                return n >= 4 && (std::memcmp(d, "II*\0", 4) == 0 ||
                                                  std::memcmp(d, "MM\0*", 4) == 0);
                            },
                            &Open<TiffReading>};

} // namespace imageio
