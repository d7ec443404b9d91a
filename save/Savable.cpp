/*
 * Looks a name's extension up in kSavable to choose the kind to save as, and checks the first
 * bytes of a written file against that kind's signatures.
 */
#include "Savable.h"

#include "base/SysUtils.h"

namespace saving {

const Savable* SavableAs(const QString& path) {
    const QString ext = base::ExtractFileExt(path).mid(1).toLower();
    for (const Savable& s : kSavable)
        if (ext == QLatin1String(s.extension))
            return &s;
    return nullptr;
}

bool StartsAsKind(SavedKind kind, const QByteArray& head) {
    // Lengths are passed because several signatures hold NUL bytes, which would end a plain C
    // string early. A head shorter than from + n is no match, and the longest tests (WebP, AVIF,
    // HEIF, boxed JPEG XL) need 12 bytes.
    auto at = [&](qsizetype from, const char* bytes, qsizetype n) {
        return head.size() >= from + n && head.mid(from, n) == QByteArray(bytes, n);
    };
    switch (kind) {
    case SavedKind::Png:
        return at(0, "\x89PNG\r\n\x1a\n", 8);
    case SavedKind::Bmp:
        return at(0, "BM", 2);
    case SavedKind::Tiff:
        return at(0, "II*\0", 4) || at(0, "MM\0*", 4);
    case SavedKind::Jpeg:
        return at(0, "\xff\xd8\xff", 3);
    case SavedKind::Gif:
        return at(0, "GIF87a", 6) || at(0, "GIF89a", 6);
    case SavedKind::Ico:
        return at(0, "\0\0\1\0", 4);
    case SavedKind::Webp:
        return at(0, "RIFF", 4) && at(8, "WEBP", 4);
    case SavedKind::Avif:
        return at(4, "ftypavif", 8);
    case SavedKind::Heif:
        return at(4, "ftypheic", 8) || at(4, "ftypheix", 8) || at(4, "ftypmif1", 8);
    case SavedKind::Jxl:
        return at(0, "\xff\x0a", 2) || at(0, "\0\0\0\x0cJXL \r\n\x87\n", 12);
    }
    return false;
}

} // namespace saving
