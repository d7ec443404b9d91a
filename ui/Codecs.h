#pragma once

#include <QImage>
#include <QString>

namespace ui {

// Photo grade: no visible loss on a trim saved as JPEG.
inline constexpr int JpegQuality = 95;

// Decodes a file; the kind comes from its first bytes, else its extension. Throws
// EFileError when it cannot be opened and Exception when it does not decode.
QImage LoadImageFile(const QString& path);
// The same for bytes already in memory; `path` names them in messages and gives the
// extension to fall back on.
QImage DecodeImage(const uchar* data, size_t size, const QString& path);
// Encodes by the extension, without regard to case; throws on any failure, leaving an
// existing file of that name as it was.
void SaveImageFile(const QImage& image, const QString& path);

} // namespace ui
