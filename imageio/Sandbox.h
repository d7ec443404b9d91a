#pragma once

// Decoding in a child process: the decoders are C libraries fed by files from anywhere, and
// a crash, a runaway allocation or an endless loop in one of them must end the child, never
// the program. The child is the project's own decoder program; it decodes one file under
// hard limits and hands the pixels back through memory files, mapped here without a copy.
//
// The child's descriptors: 0 the file, 3 the memory file for the image, 4 the one for the
// preview, 5 a pipe on which it writes 'P' once the preview is there. A child started ahead
// of need gets them with the file, over a socket on 0 (PrepareDecoder, AwaitRequest). It
// ends by exiting 0 with the image written, or in any other way without one.

#include "ImageIO.h"

#include <QImage>
#include <QString>
#include <optional>
#include <sys/types.h>

namespace imageio {

// The decoder program to use. Without one nothing opens: the window never decodes a file
// itself.
void SetDecoderProgram(const QString& path);
QString DecoderProgram();

// Starts the decoder program ahead of need, to wait for a file: its start-up is then done
// before the person opens one. Nothing when one waits already or no program is set.
// Setting the program starts one.
void PrepareDecoder();
// The process id of the decoder program waiting for a file, -1 when none waits: for
// diagnostics and the tests of its confinement.
pid_t WaitingDecoder();

// The decoder program's side of waiting (started with the one argument "--wait", descriptor
// 0 a socket): blocks until a file is sent, then puts the descriptors that came with it at
// 0, 3, 4 and 5, as a child started for that file has them. Nothing when the program went
// away or sent something else.
struct DecodeRequest {
    QString path;
    int maxSide = 0;
    bool preview = false;
};
std::optional<DecodeRequest> AwaitRequest();

// What a memory file holds: this header, the pixels from `pixelsAt` (a page boundary, so a
// decoder can write them in place before the header is known), then the colour profile.
struct DecodedHeader {
    static constexpr uint32_t kMagic = 0x4B414452; // "KADR"
    uint32_t magic;
    int32_t width, height;
    int32_t format; // a QImage::Format
    int64_t bytesPerLine;
    int64_t pixelsAt;
    int64_t iccAt;
    int64_t iccBytes;
};

// The largest colour profile a child may hand over; real ones are a few KiB, a printer's
// with large tables about 1 MiB.
inline constexpr int64_t MaxIccBytes = int64_t{4} << 20;

// The window's side of a memory file a child has written: sealed against shrinking and
// growing (false when it cannot be, as when the child sealed it against further seals),
// then its header checked from a copy and the picture mapped. A null image for a file that
// cannot be sealed or does not hold exactly what its header says.
bool SealHandedOver(int fd);
QImage MapHandedOver(int fd, int maxSide);

// The child's limits: address space, CPU seconds. Set by the child on itself before it
// touches the file.
inline constexpr int64_t ChildAddressSpace = int64_t{6} << 30;
inline constexpr int ChildCpuSeconds = 30;

// The child's side of one memory file.
class DecodedWriter {
public:
    explicit DecodedWriter(int fd) : fd_(fd) {}
    // Rows [from, to) of an image still being decoded, ahead of Write.
    bool WriteRows(const uchar* bits, qsizetype bytesPerLine, int from, int to);
    // Writes `image` and its header, all but the first `rowsWritten` rows, which WriteRows
    // has written. `image` is one of RGB32, ARGB32, RGBX64, RGBA64.
    bool Write(const QImage& image, int rowsWritten = 0);

private:
    int fd_;
};

} // namespace imageio
