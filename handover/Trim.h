#pragma once

// What the window hands the encoder program for one save, and how the program answers.
//
// The program's descriptors: the trim's header with its photo data (a sealed memory file),
// the memory holding its pixels (read-only), the new file to write (a temporary file beside
// the target, which the window syncs and renames), a pipe on which it tells how far it is,
// and a memory file for why it failed. A program started ahead of need gets them over a
// socket on 0. It ends by exiting 0 with every byte written, 1 with why in the failure file,
// or in any other way without a file the window keeps.

#include "Progress.h"

#include <QByteArray>
#include <QImage>
#include <cstdint>
#include <optional>

namespace imageio {

inline constexpr int kTrimFd = 0;         // the header; while waiting, the socket it comes on
inline constexpr int kTrimPixelsFd = 3;   // the pixels
inline constexpr int kSavedFd = 4;        // the file being written
inline constexpr int kSaveProgressFd = 5; // the pipe of Progress records
inline constexpr int kSaveFailureFd = 6;  // why it failed (FailureHeader and text)
inline constexpr int kEncoderFirstFreeFd = 7;

inline constexpr int kExitEncoded = 0;
inline constexpr int kExitNotEncoded = 1;
inline constexpr int kExitEncoderMisused = 2;

// The kinds of file a trim is saved as.
enum class SavedKind : int32_t { Png, Bmp, Tiff, Jpeg, Gif, Ico, Webp, Avif, Heif, Jxl };
inline constexpr int32_t kSavedKinds = 10;

// The encoder's records on its pipe: the rows encoded so far (`rows` of `height`); once it
// has written everything, kSaved with the file's length in `bytesPerLine`.
inline constexpr uint32_t kEncodedRows = 0x454E4352; // "ENCR"
inline constexpr uint32_t kSaved = 0x53415644;       // "SAVD"

// The header's memory file: this, then the profile, the camera data and the XMP packet.
struct TrimHeader {
    static constexpr uint32_t kMagic = 0x4B414454; // "KADT"
    uint32_t magic;
    int32_t kind; // a SavedKind
    int32_t width, height;
    int32_t format; // a QImage::Format, one of the four kept ones
    int32_t unused;
    int64_t bytesPerLine;
    int64_t pixelsAt; // the first pixel's offset in the pixels' descriptor
    int64_t iccAt, iccBytes;
    int64_t cameraAt, cameraBytes;
    int64_t xmpAt, xmpBytes;
};

// The largest trim: as the largest picture.
inline constexpr int kMostTrimSide = 65535;

// The trim as the encoder program takes it.
struct Trim {
    TrimHeader head{};
    QByteArray icc, camera, xmp;
};

// Writes the header and photo data of `trim` (pixels from `pixelsAt` of their memory file, a
// row every bytesPerLine)
// into the new memory file `fd`.
bool WriteTrimHeader(int fd, const QImage& trim, SavedKind kind, int64_t pixelsAt);
// In the encoder program: the header and data, where the file holds exactly what the header
// says, each part within its bound.
std::optional<Trim> ReadTrimHeader(int fd);

} // namespace imageio
