#pragma once

// Writing image files, in the window: the encoders and the file writer that never loses a
// file. The window links this and never a decoder.

#include <QImage>
#include <QString>
#include <QStringView>

namespace saving {

// Photo grade: no visible loss on a trim saved as JPEG.
inline constexpr int JpegQuality = 95;

// The formats a trim is saved in, by the name's extension (lower case, without its dot).
enum class SavedAs { Png, Bmp, Tiff, Jpeg, Gif, Ico };
struct Savable {
    const char* extension;
    SavedAs format;
};
inline constexpr Savable kSavable[] = {
    {"png", SavedAs::Png},   {"bmp", SavedAs::Bmp},  {"tif", SavedAs::Tiff},
    {"tiff", SavedAs::Tiff}, {"jpg", SavedAs::Jpeg}, {"jpeg", SavedAs::Jpeg},
    {"gif", SavedAs::Gif},   {"ico", SavedAs::Ico},
};
// The format a name saves as, without regard to case; nothing for an extension no writer has.
const Savable* SavableAs(const QString& path);

// Encodes by the extension; throws base::Exception with the reason on any failure, leaving an
// existing file of that name as it was.
void SaveImageFile(const QImage& image, const QString& path);

} // namespace saving
