#pragma once

// The kinds of file a trim is saved as, by the name's extension: the one table.

#include "handover/Trim.h"

#include <QByteArray>
#include <QString>

namespace saving {

using imageio::SavedKind;

struct Savable {
    const char* extension; // lower case, without its dot
    SavedKind kind;
};
inline constexpr Savable kSavable[] = {
    {"png", SavedKind::Png},   {"bmp", SavedKind::Bmp},   {"tif", SavedKind::Tiff},
    {"tiff", SavedKind::Tiff}, {"jpg", SavedKind::Jpeg},  {"jpeg", SavedKind::Jpeg},
    {"gif", SavedKind::Gif},   {"ico", SavedKind::Ico},   {"webp", SavedKind::Webp},
    {"avif", SavedKind::Avif}, {"heic", SavedKind::Heif}, {"heif", SavedKind::Heif},
    {"jxl", SavedKind::Jxl},
};
// The kind a name saves as, without regard to case; nothing for an extension no writer has.
const Savable* SavableAs(const QString& path);

// Whether a file's first bytes are those every file of `kind` starts with: a file the encoder
// program says it wrote and that does not is not put in place.
bool StartsAsKind(SavedKind kind, const QByteArray& head);

} // namespace saving
