#pragma once

// The records a child writes on its pipe as it goes, and the window reads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace imageio {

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

// Tells the window on the pipe `fd`, without waiting: a record the window has no room for
// now would only tell it what a later one tells again.
void TellProgress(int fd, const Progress& p);

// Whole records out of what the pipe gave, however it was cut: a part waits for the rest.
class ProgressRecords {
public:
    template <class Each> void Take(const unsigned char* bytes, size_t n, const Each& each) {
        for (size_t at = 0; at < n;) {
            const size_t part = std::min(sizeof told_ - bytes_, n - at);
            std::memcpy(told_ + bytes_, bytes + at, part);
            bytes_ += part;
            at += part;
            if (bytes_ == sizeof told_) {
                Progress p{};
                std::memcpy(&p, told_, sizeof p);
                bytes_ = 0;
                each(p);
            }
        }
    }

private:
    unsigned char told_[sizeof(Progress)] = {};
    size_t bytes_ = 0;
};

} // namespace imageio
