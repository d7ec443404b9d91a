#pragma once

// The interface a reader of one kind of file implements, and what the readers share: how a
// kind is recognised, its header read and its pixels decoded.
// The table of them is in Decode.cpp, walked in order; each row is defined beside its
// decoder. Adding a format is a file with its reading and row, a line in the table, and a
// line of CMake.

#include "Decode.h"
#include "base/Exception.h"

#include <QByteArray>
#include <QColorSpace>
#include <QIODevice>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace decoder {

// What a reader is handed: the file's bytes (also as a device, for decoders that read one),
// its name for messages, where the pixels go and who hears of rows as they come (for the
// readers that decode into the allocator's picture).
struct Source {
    const uchar* data;
    size_t size;
    QIODevice& device;
    const QString& path;
    const ImageAllocator& allocate;
    const RowsDecoded& rowsDone;
};

// What a reader learns from a file's header, before it allocates for pixels. The dispatch
// admits it by the budget, then has the same reading decode, then gives the picture the
// header's colours and orientation.
struct Header {
    QSize size;          // the pixels the decoder computes (a JPEG's at the scale it decodes at)
    QSize out;           // the final picture, before it is turned: no side over the largest
    bool deep = false;   // kept at 16 bits a channel
    bool alpha = false;  // has an alpha channel
    int orientation = 1; // EXIF's 1 to 8, left to turn; 1 where the decoder turns it itself
    QByteArray profile;  // the colour profile's bytes as the file holds them
    QColorSpace colours; // what the values mean where the file names it without a profile
    int64_t need = 0;    // the most the decode holds at its peak, the picture and its turn included
    QByteArray camera;   // the EXIF block as the file stores it (a TIFF structure), untrusted
    QByteArray xmp;      // the XMP packet as the file stores it, untrusted: carried unread
};

// One decode of one file: its header first, then, once admitted, its pixels. A failure
// is a null result with why said to the budget (Budget::Say).
class Reading {
public:
    virtual ~Reading() = default;
    virtual std::optional<Header> ReadHeader(Budget& budget) = 0;
    // The picture in a kept format, at `header.out` or at `header.size` for the dispatch to
    // shrink; its colours and orientation are the dispatch's to apply.
    virtual QImage Decode(const Header& header, Budget& budget) = 0;
};

struct Reader {
    const char* name; // the kind, in reasons
    // Whether the first bytes are this kind's.
    bool (*recognises)(const uchar* data, size_t size);
    // A reading of the whole picture. The source outlives it.
    std::unique_ptr<Reading> (*open)(const Source& source);
    // A reading of a picture at an eighth a side, at a fraction of a full decode's cost;
    // null where the kind has none.
    std::unique_ptr<Reading> (*preview)(const Source& source) = nullptr;
    // Extensions (space-separated, lower case) that take a file whose first bytes say
    // nothing; null where the first bytes always tell.
    const char* byName = nullptr;
};

// A reading made from the source by R's constructor, for the table's rows.
template <class R> std::unique_ptr<Reading> Open(const Source& source) {
    return std::make_unique<R>(source);
}

extern const Reader kJpegReader, kPngReader, kGifReader, kBmpReader, kTiffReader, kJxrReader,
    kWebpReader, kHeifReader, kAvifReader, kJxlReader, kIcoReader, kTgaReader;

// Any kind through Qt's plugins, its header the size the plugin tells (or `told`, where the
// plugin would allocate to tell): `format` names the plugin, or null to let the content and
// then the extension decide (`unread` says what the file is where none takes it).
class QtReading : public Reading {
public:
    QtReading(QIODevice& device, const char* format, const QString& path,
              std::optional<QSize> told = std::nullopt, QString unread = {});
    std::optional<Header> ReadHeader(Budget& budget) override;
    QImage Decode(const Header& header, Budget& budget) override;

private:
    QImageReader reader_;
    bool guessed_;
    QString path_;
    std::optional<QSize> told_;
    QString unread_;
};

// What a file is, where its first bytes say so, for a kind nothing here reads.
QString UnreadKind(const uchar* data, size_t size);
// The extension of the name's last component, lower case, without its dot.
QString Extension(const QString& path);

// What the readers share.
using base::ThrowUndecodable;

// The reasons more than one decoder gives.
QString DamagedWhy(const char* kind, const QString& what = {});
QString CutShortWhy(const char* kind);

// The largest single allocation a decoder may ask for: the largest final picture, 16384
// pixels a side at 8 bytes a pixel. What one decode may hold in all is its Budget.
inline constexpr int64_t DecodeBudgetBytes = int64_t{2} << 30;
// Bytes of a picture of `size`, 4 or 8 a pixel. A claim beyond 2^50 pixels counts as that
// many, so that sums of such figures never overflow (every budget refuses them anyway).
inline int64_t PictureBytes(QSize size, bool deep) {
    const int64_t pixels =
        std::min(int64_t{std::max(size.width(), 0)} * std::max(size.height(), 0), int64_t{1} << 50);
    return pixels * (deep ? 8 : 4);
}

// The orientation tag of an EXIF block (a TIFF structure), 1 where it has none; every offset
// is checked against the block's length.
int ExifOrientation(const QByteArray& camera);
// EXIF orientation 1..8 as stored, applied to an image; its colour space kept.
QImage ApplyOrientation(QImage image, int orientation);
// The EXIF orientation of a transformation a Qt plugin tells.
int ExifOrientationOf(QImageIOHandler::Transformations transformation);

// An EXIF item's or box's TIFF structure: after the four bytes of its offset, where it has
// them, at that offset; empty where there is none.
QByteArray TiffAt(const uint8_t* data, size_t size);
// A chunk of a RIFF file (WebP's "EXIF", "XMP "), every length checked; empty where none.
QByteArray RiffChunk(const uchar* data, size_t size, const char* fourcc);

// A file's camera data (its EXIF block as a TIFF structure, as stored) read and written
// anew, with no thumbnail, orientation 1 and no pixel dimensions: empty where nothing of it
// can be read, or it is larger than any saved kind holds.
QByteArray RebuiltCameraData(const uchar* tiff, size_t size);

// The screen's conversion (ScreenConversion's bytes) of a picture whose colour profile is
// `icc`, worked out beside the decode: empty for no profile, one that is not RGB or not
// sound, one past the bounds on its tables and pipelines, or one whose conversion is not
// ready a second after the start. The picture is then shown as its values are.
class ScreenConversionAhead {
public:
    explicit ScreenConversionAhead(const QByteArray& icc);
    ~ScreenConversionAhead(); // waits as Take does, where it was not taken
    ScreenConversionAhead(const ScreenConversionAhead&) = delete;
    ScreenConversionAhead& operator=(const ScreenConversionAhead&) = delete;
    QByteArray Take();

private:
    // Whether the conversion is done, waiting for it at most until the bound.
    bool Settle();

    struct Slot;
    std::shared_ptr<Slot> slot_;
    std::thread thread_;
    std::chrono::steady_clock::time_point start_;
};

// The size a picture is shrunk to when a side is larger than `maxSide`: aspect kept, each
// side rounded, at least 1.
QSize FitSize(QSize size, int maxSide);
// TGA, which has no signature: recognised by a header whose every field is one TGA allows,
// and decoded here (Qt's reader takes only files with the version 2 footer). Uncompressed
// and run-length; true colour, grey and colour-mapped; shrunk as its rows come when larger
// than the largest side.
bool TgaLooksRight(const uchar* data, size_t size);
// An icon or cursor directory: a count, and a first entry whose image lies in the file.
bool IconDirectoryLooksRight(const uchar* data, size_t size);
// Every entry of an icon directory lies after the directory and inside the file: Qt's reader
// takes whichever entry it likes best, and reads one inside the directory as pixels.
bool IconEntriesLookRight(const uchar* data, size_t size);

// Structural checks that catch truncated files a decoder would show half grey.
bool BmpLooksWhole(const uchar* data, size_t size);
bool GifLooksWhole(const uchar* data, size_t size);
// A WebP's canvas from its first chunk, where libwebp reads it; nothing when that chunk is
// none of the three WebP has.
std::optional<QSize> WebpCanvas(const uchar* data, size_t size);
// A BMP with the 56-byte header Qt does not know, rewritten to the 40-byte one; empty if
// it has another.
QByteArray BmpWithPlainHeader(const uchar* data, size_t size);

} // namespace decoder
