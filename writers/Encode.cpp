/*
 * Writes an image to a device in the format `kind` names, by handing it to that format's writer,
 * or to Qt for icons and opaque BMPs. The writers return only a bool, so the text for `why` is
 * taken afterwards from the device's error. The HEIF and JPEG XL writers size their thread pools
 * by the count given here.
 */
#include "Writers.h"

#include "Encoders.h"

#include <QImageWriter>
#include <algorithm>
#include <thread>

namespace encoder {

using imageio::SavedKind;

int EncodeThreads() {
    // `hardware_concurrency` may return 0 when it cannot tell: the clamp makes that 1, and 64
    // cores become 16.
    static const int threads = std::clamp(int(std::thread::hardware_concurrency()), 1, 16);
    return threads;
}

bool Encode(const QImage& image, SavedKind kind, const SavedData& data, QIODevice& out,
            QString& why) {
    // An icon directory holds sides of 256 at most.
    if (kind == SavedKind::Ico && (image.width() > 256 || image.height() > 256)) {
        why = QStringLiteral("アイコンは一辺 256 ピクセルまでです");
        return false;
    }
    bool ok = false;
    switch (kind) {
    case SavedKind::Png:
        ok = WritePng(image, data, out);
        break;
    case SavedKind::Gif:
        ok = WriteGif(image, data, out);
        break;
    case SavedKind::Tiff:
        ok = WriteTiff(image, data, out);
        break;
    case SavedKind::Jpeg:
        ok = WriteJpeg(image, data, out, kJpegQuality);
        break;
    case SavedKind::Webp:
        ok = WriteWebp(image, data, out);
        break;
    case SavedKind::Avif:
        ok = WriteAvif(image, data, out);
        break;
    case SavedKind::Heif:
        ok = WriteHeif(image, data, out);
        break;
    case SavedKind::Jxl:
        ok = WriteJxl(image, data, out);
        break;
    case SavedKind::Bmp:
        if (image.hasAlphaChannel()) {
            ok = WriteBmpWithAlpha(image, out);
            break;
        }
        [[fallthrough]];
    case SavedKind::Ico: {
        QImage flat = image;
        // Deep images go down to 8 bits a channel; alpha matters only for icons here, as a BMP
        // with alpha has left above.
        if (image.depth() > 32)
            flat = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                 : QImage::Format_RGB32);
        ok = QImageWriter(&out, kind == SavedKind::Ico ? "ico" : "bmp").write(flat);
        break;
    }
    }
    // A reason already in `why` stands. "Unknown error" is QIODevice's text when none was set, so
    // the general message replaces it.
    if (!ok && why.isEmpty())
        why = out.errorString().isEmpty() || out.errorString() == QLatin1String("Unknown error")
                  ? QStringLiteral("エンコードに失敗しました")
                  : out.errorString();
    return ok;
}

} // namespace encoder
