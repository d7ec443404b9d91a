#pragma once

// One reader a kind of file: how it is recognised and decoded. The table of them is in
// Decode.cpp, walked in order; each row is defined beside its decoder. Adding a format is
// a file with its decoder and row, a line in the table, and a line of CMake.

#include "Readers.h"

#include <QIODevice>
#include <QString>
#include <cstddef>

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

struct Reader {
    const char* name; // the kind, in reasons
    // Whether the first bytes are this kind's.
    bool (*recognises)(const uchar* data, size_t size);
    // The picture, or a null image with why said (SayWhy): damaged, cut short, over budget.
    QImage (*decode)(const Source& source, Budget& budget);
    // A picture at an eighth a side, at a fraction of a full decode's cost; null where the
    // kind has none.
    QImage (*preview)(const Source& source, Budget& budget) = nullptr;
    // Extensions (space-separated, lower case) that take a file whose first bytes say
    // nothing; null where the first bytes always tell.
    const char* byName = nullptr;
};

extern const Reader kJpegReader, kPngReader, kGifReader, kBmpReader, kTiffReader, kJxrReader,
    kWebpReader, kHeifReader, kAvifReader, kJxlReader, kIcoReader, kTgaReader;

// Any kind through Qt's plugins, admitted by the size their header gives (`told` where the
// plugin would allocate to tell): `format` names the plugin, or null to let the content and
// then the extension decide (`unread` says what the file is where none takes it).
QImage DecodeWithQt(QIODevice& device, const char* format, const QString& path, Budget& budget,
                    std::optional<QSize> told = std::nullopt, const QString& unread = {});
// What a file is, where its first bytes say so, for a kind nothing here reads.
QString UnreadKind(const uchar* data, size_t size);
// The extension of the name's last component, lower case, without its dot.
QString Extension(const QString& path);

} // namespace imageio
