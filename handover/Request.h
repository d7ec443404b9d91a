#pragma once

// The requests that hand work to a child started ahead of need: written by the window,
// read by the child as it waits. A file to decode, or a trim to save.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace imageio {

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

// Sends the file's descriptors (the file, the image's and the preview's memory files, the
// progress pipe) and its path to the child waiting on `socket`; false where it did not go
// whole (the child died waiting).
bool SendRequest(int socket, const int (&fds)[4], const QByteArray& path, int maxSide,
                 bool preview);

// Waiting (the program started with the one argument "--wait", descriptor 0 a socket):
// blocks until a file is sent, then puts the descriptors that came with it at 0, 3, 4 and
// 5, as a child started for that file has them. Nothing when the window went away or sent
// something else.
std::optional<DecodeRequest> AwaitRequest();

// A save sent to a waiting encoder program: the trim's header, its pixels, the file to write,
// the progress pipe and the failure file (Trim.h). In the program: blocks until they come,
// then puts them in their places; false when the window went away or sent something else.
bool SendSave(int socket, const int (&fds)[5]);
bool AwaitSave();

} // namespace imageio
