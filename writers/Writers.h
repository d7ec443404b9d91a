#pragma once

// Encoding a trim, in the encoder program: the one entry, by the kind of file asked for.

#include "SavedData.h"
#include "handover/Trim.h"

#include <QIODevice>
#include <QImage>

namespace encoder {

// Photo grade: no visible loss on a trim saved as JPEG (4:4:4).
inline constexpr int kJpegQuality = 95;
// Lossy WebP at a quality photos show no loss at; alpha kept exactly.
inline constexpr int kWebpQuality = 90;
// AVIF over libaom: its quantizers (0 lossless .. 63) and speed (0 slowest .. 10).
inline constexpr int kAvifMinQuantizer = 0, kAvifMaxQuantizer = 24, kAvifSpeed = 6;
// HEIC over x265, 4:4:4.
inline constexpr int kHeifQuality = 90;
// JPEG XL's distance for photos: 1 is visually lossless.
inline constexpr float kJxlDistance = 1.0f;

// Encodes `image` (one of the four kept formats) as `kind` onto `out`, with what of `data`
// the kind carries; false with the reason in `why` on any failure.
bool Encode(const QImage& image, imageio::SavedKind kind, const SavedData& data, QIODevice& out,
            QString& why);

// The threads an encoder's library may run: the machine's cores, counted before the
// program is confined.
int EncodeThreads();

} // namespace encoder
