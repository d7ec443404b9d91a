#pragma once

#include "pixels/PhotoData.h"

// What the window and the decoder program agree on. The program decodes one file under hard
// limits and hands the pixels back through memory files the window maps without a copy.
//
// The child's descriptors: the file, the memory file for the image, the one for the preview,
// and a pipe on which it tells (Progress) when the preview is there and how many of the
// picture's rows are; its standard error is a pipe the window reads. A child started ahead
// of need gets them with the file, over a socket on 0. It ends by exiting 0 with the image
// written, or in any other way without one.

#include <QImage>
#include <QString>
#include <cstddef>
#include <cstdint>

namespace imageio {

inline constexpr int kFileFd = 0;     // the file; while waiting, the socket it comes on
inline constexpr int kImageFd = 3;    // the image's memory file
inline constexpr int kPreviewFd = 4;  // the preview's
inline constexpr int kProgressFd = 5; // the pipe of Progress records
inline constexpr int kFirstFreeFd = 6;

// How a child ends: the picture written; the file refused, with why written in its place;
// started wrongly (its arguments, its descriptors); or unable to write what it had to hand
// over. Any other end is a crash.
inline constexpr int kExitDecoded = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitMisused = 2;
inline constexpr int kExitNotHandedOver = 3;

// What a memory file holds: this header, the pixels from `pixelsAt` (a page boundary, so a
// decoder can write them in place before the header is known), then the colour profile,
// then the camera data (CameraData), then the screen's conversion (ScreenConversion).
struct DecodedHeader {
    static constexpr uint32_t kMagic = 0x4B414452; // "KADR"
    uint32_t magic;
    int32_t width, height;
    int32_t format; // a QImage::Format
    int64_t bytesPerLine;
    int64_t pixelsAt;
    int64_t iccAt;
    int64_t iccBytes;
    int64_t cameraAt;
    int64_t cameraBytes;
    int64_t screenAt;
    int64_t screenBytes;
};

inline constexpr int64_t kPixelsAt = 4096;

// What a child tells on its pipe as it goes: records of this size, each written whole.
// A preview has at most an eighth of the picture's sides, rounded up (PreviewSide).
// Rows: the image's memory file is at least as long as the pixels of this geometry, laid out
// as the header will say, and its first `rows` rows hold pixels (or a likeness of them).
struct Progress {
    static constexpr uint32_t kPreview = 0x50524556; // "PREV": the preview's file is written
    static constexpr uint32_t kRows = 0x524F5753;    // "ROWS"
    uint32_t kind;
    int32_t width, height;
    int32_t format; // a QImage::Format
    int64_t bytesPerLine;
    int32_t rows;
    int32_t unused;
};
static_assert(sizeof(Progress) == 32);

// What a child that cannot decode its file leaves at the start of the image's memory file,
// then exits 1: this head, then why, in UTF-8, for the window to show under the decoding
// message. Read by the window as any other text from outside: bounded, and only as text.
struct FailureHeader {
    static constexpr uint32_t kMagic = 0x4B414457; // "KADW"
    uint32_t magic;
    uint32_t bytes;
};
inline constexpr size_t kMostReasonBytes = size_t(kPixelsAt) - sizeof(FailureHeader);

// The largest side a preview of a picture side `side` may have.
constexpr int PreviewSide(int side) {
    return side / 8 + (side % 8 != 0);
}

// Largest file a child is given: far beyond any image within the decode budget.
inline constexpr int64_t MaxFileBytes = int64_t{2} << 30;
// An open file that may be given to a child: a regular file of at most MaxFileBytes.
bool IsReadableImageFile(int fd);
// Opens a file for decoding without blocking (a FIFO has no writer); throws ui::EFileError
// when it cannot be opened and the decoding message when it is no regular file of at most
// MaxFileBytes.
int OpenImageFile(const QString& path);

// The threads a decoder's library may run beside the decode's own: the machine's cores, at
// most kMostDecodeThreads. Counted on the first call, which the decoder program makes before
// it is confined.
inline constexpr int kMostDecodeThreads = 8;
int DecodeThreads();

// The child's limits: address space, CPU seconds. Set by the child on itself before it
// touches the file. The CPU time is so many seconds for each thread it decodes on, so that
// a decode on all the cores may last as long as one on a single core.
inline constexpr int64_t ChildAddressSpace = int64_t{6} << 30;
inline constexpr int kChildCpuSecondsAThread = 30;
int ChildCpuSeconds();

// A file sent to a waiting child: this head, then the path's bytes, with the descriptors.
struct RequestHead {
    int32_t maxSide;
    int32_t preview;
};
// Room for a path in a request; a longer one is sent to a child started for it.
inline constexpr size_t kRequestPathBytes = 64 * 1024;

struct DecodeRequest {
    QString path;
    int maxSide = 0;
    bool preview = false;
};

// Bytes a pixel of the header's format takes, 0 for a format no child may hand over. Taken
// as the header's plain number: a value outside QImage::Format is no format at all, and must
// never be converted to the enumeration.
inline int PixelBytes(int32_t f) {
    if (f == QImage::Format_RGB32 || f == QImage::Format_ARGB32)
        return 4;
    if (f == QImage::Format_RGBX64 || f == QImage::Format_RGBA64)
        return 8;
    return 0;
}

} // namespace imageio
