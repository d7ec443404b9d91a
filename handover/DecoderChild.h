#pragma once

// The decoder program's side of the hand-over.

#include "HandOver.h"

#include <QImage>
#include <optional>

namespace imageio {

// Waiting (the program started with the one argument "--wait", descriptor 0 a socket):
// blocks until a file is sent, then puts the descriptors that came with it at 0, 3, 4 and
// 5, as a child started for that file has them. Nothing when the window went away or sent
// something else.
std::optional<DecodeRequest> AwaitRequest();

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

} // namespace imageio
