#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pixels/KeptFormat.h"

// Reading image files, in the decoder program (and the tests and tools): nothing here
// knows about windows or cursors, and the window never links it.
namespace decoder {

// Who fills the pixels of an image a decoder asks for: its own thread, row after row, or
// threads on every core at once, band by band.
enum class Writers { One, Many };
// Where a decoder puts the pixels of an image it is about to decode: an image of exactly
// that size and format, or a null one when there is no room.
using ImageAllocator =
    std::function<QImage(int width, int height, QImage::Format format, Writers writers)>;
// Told, as a decoder goes, that the first `rows` rows of the allocator's image hold pixels
// (where the kind decodes into it: JPEG, PNG), and what may become of them.
enum class RowsAre {
    Decoded,  // final, though the decoder may read them again
    Released, // final: the decoder neither changes nor reads them again, so their memory may go
    Likeness, // every row, each a likeness of what is to come there (an interlaced first pass)
};
using RowsDecoded = std::function<void(int rows, RowsAre what)>;

// What one decode may cost. The final picture has no side over `maxSide`, and so no more
// area and bytes than that allows. A decoder says from its header what it will hold at its
// peak on the way (its own working set: a progressive JPEG's coefficients, libjxl's planes,
// the coded planes of HEIF and AVIF), before it allocates for pixels; a claim past
// kMostBytes, the one cap over every decoder, is refused there. Whoever made the budget
// hears through `grant` how much more it may now hold (the claim and a quarter more for
// what a library does not count, or three final pictures and a fixed allowance, whichever
// is more): the decoder program lets its address space grow by that and no more. For one
// thread.
class Budget {
public:
    static constexpr int kTimesTheFinalPicture = 3;
    static constexpr int64_t kAllowance = int64_t{64} << 20;
    // No decode holds more than this, whatever its kind: the largest final picture at 16
    // bits is 2 GiB, and a decoder's planes beside it.
    static constexpr int64_t kMostBytes = int64_t{4} << 30;
    // The most pixels a header may claim for a decoder that computes every one, whatever the
    // picture is shrunk to: none gets through more within the time an open may take.
    static constexpr int64_t kMostPixels = int64_t{1} << 29;

    explicit Budget(int maxSide, std::function<void(int64_t more)> grant = {});
    int MaxSide() const { return maxSide_; }
    // The most a decode may hold for a final picture of `out`.
    static int64_t Cap(QSize out, bool deep);
    // Whether a decoder that reads a picture of `claimed`, hands over one of `out` (no
    // side over the largest) and holds `need` bytes at its peak on the way may go on. The
    // grant hears of the cap.
    bool Admit(QSize claimed, QSize out, bool deep, int64_t need);
    // The same for a decoder that hands over the claimed picture shrunk to fit.
    bool Admit(QSize claimed, bool deep, int64_t need);
    // The most that what was admitted may hold: the cap, or the need with its room.
    int64_t Granted() const { return granted_; }

    // Why this decode fails, for the person to read under "Show Details", in the window's
    // language: the first reason said wins (what fails after it follows from it).
    void Say(const QString& why) {
        if (why_.isEmpty())
            why_ = why;
    }
    QString TakeWhy() { return std::exchange(why_, QString()); }

private:
    int maxSide_;
    std::function<void(int64_t)> grant_;
    int64_t granted_ = 0;
    QString why_;
};

// Decodes a file in this process: for the library's tests and tools, never the window (which
// opens files through the decoder program, Decoding). The kind comes from its first bytes,
// else its extension. An image wider or taller than `maxSide` is shrunk to fit, aspect
// kept. Throws base::EFileError when the file cannot be opened and base::Exception when it does
// not decode.
QImage LoadImageFile(const QString& path, int maxSide);
// The same for bytes already in memory; `path` names them in messages and gives the
// extension to fall back on.
QImage DecodeImage(const uchar* data, size_t size, const QString& path, int maxSide,
                   const ImageAllocator& allocate = {}, const RowsDecoded& rowsDone = {});
QImage DecodeImage(const uchar* data, size_t size, const QString& path, Budget& budget,
                   const ImageAllocator& allocate = {}, const RowsDecoded& rowsDone = {});
// A picture at an eighth of the size a side, for the kinds that have one at a fraction of a
// full decode's cost (JPEG); nothing for the others or when it does not decode.
std::optional<QImage> DecodePreview(const uchar* data, size_t size, const QString& path);
std::optional<QImage> DecodePreview(const uchar* data, size_t size, const QString& path,
                                    Budget& budget);
// A file's bytes, held in memory that is cheap to fill (huge pages where there are any).
struct FileBytes {
    std::shared_ptr<unsigned char[]> memory;
    size_t size = 0;
    const uchar* data() const { return memory.get(); }
};
// The whole of such a file; nothing for any other, on a read error or without the memory.
std::optional<FileBytes> ReadWholeFile(int fd);
// The same, mapped: a page is read only when a decoder reads it, so a file padded or
// sparse past its picture costs only the picture. For the decoder program alone: a file
// that shrinks meanwhile ends it with SIGBUS, which the window takes as any failure.
std::optional<FileBytes> MapWholeFile(int fd);
// DecodeImage over a file's bytes (none too).
QImage DecodeBytes(const FileBytes& bytes, const QString& path, Budget& budget,
                   const ImageAllocator& allocate = {}, const RowsDecoded& rowsDone = {});
// How many bands a JPEG of these bytes is decoded in at full size, each on a core of its
// own between restart markers: 0 where it is decoded on one.
int JpegBands(const uchar* data, size_t size);
} // namespace decoder
