#pragma once

// Decoding in a child process: the decoders are C libraries fed by files from anywhere, and
// a crash, a runaway allocation or an endless loop in one of them must end the child, never
// the program. The child is the project's own decoder program; it decodes one file under
// hard limits and hands the pixels back through a memory file, mapped here without a copy.

#include <QImage>
#include <QString>

namespace imageio {

// The decoder program to use for LoadImageFile; empty (the default) decodes in-process.
void SetDecoderProgram(const QString& path);
QString DecoderProgram();

// What the child writes into the memory file: this header, the colour profile, then the
// pixels from a page boundary on.
struct DecodedHeader {
    static constexpr uint32_t kMagic = 0x4B414452; // "KADR"
    uint32_t magic;
    int32_t width, height;
    int32_t format; // a QImage::Format
    int64_t bytesPerLine;
    int64_t iccBytes;
    int64_t pixelsAt;
};

// The child's limits: address space, CPU seconds. Set by the child on itself before it
// touches the file.
inline constexpr int64_t ChildAddressSpace = int64_t{6} << 30;
inline constexpr int ChildCpuSeconds = 30;

// Runs the decoder program on an open regular file; throws ui::Exception with the decoding
// message for `path` when the child fails in any way.
QImage DecodeInChild(int fd, const QString& path, int maxSide);

} // namespace imageio
