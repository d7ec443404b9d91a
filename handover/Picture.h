#pragma once

// What a memory file holds, written by the child and checked by the window before it maps
// a byte: the picture with its header, or why the file did not decode.

#include "pixels/PhotoData.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace imageio {

// What a memory file holds: this header, the pixels from `pixelsAt` (a page boundary, so a
// decoder can write them in place before the header is known), then the colour profile,
// then the camera data (CameraData), then the screen's conversion (ScreenConversion), then
// the XMP packet.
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
    int64_t xmpAt;
    int64_t xmpBytes;
};

inline constexpr int64_t kPixelsAt = 4096;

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

// One memory file, written.
class DecodedWriter {
public:
    explicit DecodedWriter(int fd) : fd_(fd) {}
    // Rows [from, to) of an image still being decoded, ahead of Write.
    bool WriteRows(const uchar* bits, qsizetype bytesPerLine, int from, int to);
    // Writes `image` and its header, all but the first `rowsWritten` rows, which WriteRows
    // has written. `image` is one of RGB32, ARGB32, RGBX64, RGBA64.
    bool Write(const QImage& image, int rowsWritten = 0);
    // Why the file did not decode, cut to what the window reads.
    bool WriteFailure(const QString& why);

private:
    int fd_;
};

// Whether a picture of this geometry may come from a child: each size bounded before it is
// multiplied.
bool GeometryIsSane(int32_t width, int32_t height, int32_t format, int64_t bytesPerLine,
                    QSize most);
// The header of the picture in `fd`, read once, where it describes the file exactly: the
// pixels of a sane geometry no larger than `most`, then the profile, the camera data and the
// screen's conversion, each within its bound, then the end.
std::optional<DecodedHeader> CheckedHeader(int fd, QSize most);
// The size the header of a memory file a child has written claims, as it stands now: a
// first look before sealing (the window checks again what it maps). Invalid when the file
// holds no header.
QSize ClaimedSize(int fd);
// Why a child that exited 1 could not decode, from its memory file: plain text of at most a
// few KiB, control characters but line ends taken out; empty when it left none.
QString HandedFailure(int fd);

} // namespace imageio
