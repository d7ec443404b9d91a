#pragma once

// The camera's data of a photo (its EXIF block, a TIFF structure: date, camera, lens,
// exposure, GPS), rebuilt by the decoder program and carried with the picture into every
// file saved from it that has a place for it.

#include <QByteArray>
#include <QImage>
#include <cstdint>

namespace imageio {

// As much as one JPEG APP1 segment holds beside its "Exif\0\0" mark: no saved kind can
// carry more in one piece.
inline constexpr int64_t kMostCameraDataBytes = 65533 - 6;

// The block the picture carries; empty where none.
QByteArray CameraData(const QImage& picture);
// Carried by `picture` and every copy of it (nothing when empty or over the bound).
void SetCameraData(QImage& picture, const QByteArray& block);

} // namespace imageio
