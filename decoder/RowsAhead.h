#pragma once

// The decoder program's writer of rows ahead of the picture: it hands the rows over while the
// decoder is still at work on the rest, and lets go of those the decoder will not read again.

#include "handover/HandOver.h"
#include "pixels/ImageMemory.h"
#include "readers/Decode.h"

#include <QImage>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// Hands rows over while the decoder is still at work on the rest, on the other core: the
// copy into the memory file is then mostly done when the decoder is, and the window shows
// the rows as they come.
class RowsAhead {
public:
    ~RowsAhead() { Stop(); }

    // The decoder's buffer, owned here so that the writer never reads memory that a failed
    // or rescaled decode has let go of: it goes only after the writer has stopped. For
    // `Many` writers, the memory file's own pages instead: a copy by one thread would take
    // longer than their decode, and first touches spread over every core cost less.
    QImage Allocate(int w, int h, QImage::Format f, decoder::Writers writers);
    // The decoder has made `rows` rows, which are `what`.
    void Decoded(int rows, decoder::RowsAre what);
    // How many rows of `image` are in the memory file already: none unless it is the
    // decoder's own buffer, unturned; -1 when rows it let go of would have to be read again.
    int Finish(const QImage& image);

private:
    static constexpr int kRows = 64;
    // A few bands of a large photo: four times as many made no open sooner, and each byte of
    // them is in the peak.
    static constexpr int64_t kMostWaitingBytes = int64_t{8} << 20;

    void Run();
    void Release(int from, int to);
    void Unmap(int from, int to);
    void Stop();

    std::shared_ptr<unsigned char[]> memory_; // declared first: it goes last
    uchar* bits_ = nullptr;
    qsizetype bytesPerLine_ = 0;
    imageio::Progress told_{};
    bool tells_ = false;
    std::thread writer_;
    std::mutex lock_;
    std::condition_variable changed_, caughtUp_;
    int decoded_ = 0, written_ = 0;
    bool over_ = false, released_ = false, likeness_ = false;
    bool writing_ = false, stopped_ = false; // the writer started, and ended
    bool dropped_ = false;                   // read once the writer has stopped
    bool inFile_ = false;                    // the buffer is the memory file's pages
    int releasedRows_ = -1;                  // the end of the rows last released
    uintptr_t freedTo_ = 0;                  // where their memory is not yet given back
};
