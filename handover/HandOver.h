#pragma once

// What the window and the decoder program agree on. The program decodes one file under hard
// limits and hands the pixels back through memory files the window maps without a copy.
// Each message has its layout, its writer and its reader in a file of its own: the request
// (Request.h), the records on the pipe (Progress.h), the picture or the reason it failed
// (Picture.h); this file has the descriptors, the exit codes and the limits.
//
// The child's descriptors: the file, the memory file for the image, the one for the preview,
// and a pipe on which it tells (Progress) when the preview is there and how many of the
// picture's rows are; its standard error is a pipe the window reads. A child started ahead
// of need gets them with the file, over a socket on 0. It ends by exiting 0 with the image
// written, or in any other way without one.

#include "Picture.h"
#include "Progress.h"
#include "Request.h"

#include <QImage>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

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

// Largest file a child is given: far beyond any image within the decode budget.
inline constexpr int64_t MaxFileBytes = int64_t{2} << 30;
// An open file that may be given to a child: a regular file of at most MaxFileBytes.
bool IsReadableImageFile(int fd);
// Opens a file for decoding without blocking (a FIFO has no writer); throws base::EFileError
// when it cannot be opened and the decoding message when it is no regular file of at most
// MaxFileBytes.
int OpenImageFile(const QString& path);

// Writes all `n` bytes at offset `at` of `fd`, however the kernel cuts the write; false on
// any failure.
bool WriteAllAt(int fd, const void* data, size_t n, off_t at);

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

} // namespace imageio
