/*
 * Picks an output format from a path's extension and writes an image there in that format. An
 * empty image, an unmatched extension or an oversized icon is refused before the file is opened;
 * after that one encoder fills the AtomicFile, which ends in Commit or Cancel. Failures found on
 * the way are thrown with the path and a reason.
 */
#include "Writers.h"

#include "AtomicFile.h"
#include "Encoders.h"

#include "base/Exception.h"
#include "base/SysUtils.h"

#include <QImageWriter>

namespace saving {

using base::Exception;

const Savable* SavableAs(const QString& path) {
    const QString ext = base::ExtractFileExt(path).mid(1).toLower();
    // By reference, so that the pointer returned is into kSavable and not to a loop copy.
    for (const Savable& s : kSavable)
        if (ext == QLatin1String(s.extension))
            return &s;
    return nullptr;
}

void SaveImageFile(const QImage& image, const QString& path) {
    const Savable* as = SavableAs(path);
    // Throws, so nothing after a failed check runs and `as` is not null past its own check.
    auto fail = [&](const QString& why) {
        throw Exception(QStringLiteral("%1: %2").arg(path, why));
    };
    if (image.isNull())
        fail(QStringLiteral("まだ何も切り抜かれていません"));

    if (!as)
        fail(QStringLiteral("拡張子「%1」で保存する形式がありません")
                 .arg(base::ExtractFileExt(path).mid(1).toLower()));
    // An icon directory holds sides of 256 at most.
    if (as->format == SavedAs::Ico && (image.width() > 256 || image.height() > 256))
        fail(QStringLiteral("アイコンは一辺 256 ピクセルまでです"));

    AtomicFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail(file.Failure());
    bool ok = false;
    switch (as->format) {
    case SavedAs::Png:
        ok = WritePng(image, file);
        break;
    case SavedAs::Gif:
        ok = WriteGif(image, file);
        break;
    case SavedAs::Tiff:
        ok = WriteTiff(image, file);
        break;
    case SavedAs::Jpeg:
        ok = WriteJpeg(image, file, JpegQuality);
        break;
    case SavedAs::Bmp:
        if (image.hasAlphaChannel()) {
            ok = WriteBmpWithAlpha(image, file);
            break;
        }
        // An opaque BMP shares Qt's writer with ICO.
        [[fallthrough]];
    case SavedAs::Ico: {
        QImage out = image;
        // RGBA64, at 64 bits a pixel, goes out as ARGB32.
        if (image.depth() > 32)
            out = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                : QImage::Format_RGB32);
        ok = QImageWriter(&file, as->format == SavedAs::Ico ? "ico" : "bmp").write(out);
        break;
    }
    }
    // A write the encoder did not notice still fails the commit: the device remembers it.
    if (!ok) {
        // Has to precede fail, which throws.
        file.Cancel();
        fail(file.Failure().isEmpty() ? QStringLiteral("エンコードに失敗しました")
                                      : file.Failure());
    }
    if (!file.Commit())
        fail(file.Failure());
}

} // namespace saving
