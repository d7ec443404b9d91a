#pragma once

// What travels with a photo's pixels into every file saved from it that has a place for
// it: its colour profile, the camera's data (its EXIF block, a TIFF structure: date,
// camera, lens, exposure, GPS), rebuilt by the decoder program, and its XMP packet
// (ratings, keywords, captions, an editor's history), carried unread.

#include <QByteArray>
#include <QImage>
#include <cstdint>

namespace imageio {

// The largest colour profile a picture carries; real ones are a few KiB, a printer's with
// large tables about 1 MiB.
inline constexpr int64_t MaxIccBytes = int64_t{4} << 20;
// The picture's profile: its colour space's, or where Qt cannot describe the profile (one
// of tables rather than a matrix), the profile's bytes as the file held them.
QByteArray ProfileBytes(const QImage& picture);
// The profile set on `picture`: as its colour space where Qt describes it, else kept as bytes
// for the screen's conversion and the writers (nothing when empty or over the bound).
void SetProfileBytes(QImage& picture, const QByteArray& icc);
// The profile kept as the bytes it came in, unread: where it comes from outside this
// process, which only carries it into saved files.
void KeepProfileBytes(QImage& picture, const QByteArray& icc);
// The screen's conversion of the picture's values (ScreenConversion's bytes), carried by
// every copy; empty where none.
QByteArray ScreenConversionBytes(const QImage& picture);
void SetScreenConversionBytes(QImage& picture, const QByteArray& conversion);
// What travels with `from`'s pixels (colour space, profile, its screen conversion, camera data)
// given to `to`, a new image made of them.
void KeepPhotoData(const QImage& from, QImage& to);
// Whether `picture` carries a profile Qt cannot describe.
bool HasUndescribedProfile(const QImage& picture);

// As much as one JPEG APP1 segment holds beside its "Exif\0\0" mark: no saved kind can
// carry more in one piece.
inline constexpr int64_t kMostCameraDataBytes = 65533 - 6;

// The block the picture carries; empty where none.
QByteArray CameraData(const QImage& picture);
// Carried by `picture` and every copy of it (nothing when empty or over the bound).
void SetCameraData(QImage& picture, const QByteArray& block);

// The largest XMP packet carried: far beyond a photographer's keywords and history.
inline constexpr int64_t kMostXmpBytes = int64_t{1} << 20;
// The packet the picture carries, as its file held it; empty where none.
QByteArray Xmp(const QImage& picture);
void SetXmp(QImage& picture, const QByteArray& packet);

} // namespace imageio
