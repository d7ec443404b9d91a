#pragma once

// One reader a kind of file: how it is recognised, its header read and its pixels decoded.
// The table of them is in Decode.cpp, walked in order; each row is defined beside its
// decoder. Adding a format is a file with its reading and row, a line in the table, and a
// line of CMake.

#include "Readers.h"

#include <QColorSpace>
#include <QIODevice>
#include <QImageReader>
#include <QString>
#include <cstddef>
#include <memory>
#include <optional>

namespace imageio {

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

} // namespace imageio
