#include "RowsAhead.h"

#include "base/Trace.h"

#include <QScopeGuard>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The memory file's pixels, mapped for writing; null where it cannot be.
std::shared_ptr<unsigned char[]> MappedPixels(qsizetype bytesPerLine, int h) {
    const auto bytes = size_t(imageio::kPixelsAt + int64_t{bytesPerLine} * h);
    if (::ftruncate(imageio::kImageFd, off_t(bytes)) != 0)
        return nullptr;
    void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, imageio::kImageFd, 0);
    if (map == MAP_FAILED)
        return nullptr;
    return std::shared_ptr<unsigned char[]>(static_cast<unsigned char*>(map) + imageio::kPixelsAt,
                                            [map, bytes](unsigned char*) { ::munmap(map, bytes); });
}

} // namespace

QImage RowsAhead::Allocate(int w, int h, QImage::Format f, decoder::Writers writers) {
    const int depth = QImage::toPixelFormat(f).bitsPerPixel();
    if (memory_ || w <= 0 || h <= 0 || (depth != 32 && depth != 64))
        return imageio::NewImage(QSize(w, h), f);
    const qsizetype bytesPerLine = qsizetype(w) * (depth / 8);
    // Told to the window only in a format it may be handed.
    tells_ = imageio::PixelBytes(int32_t(f)) > 0;
    inFile_ = tells_ && writers == decoder::Writers::Many;
    memory_ = inFile_ ? MappedPixels(bytesPerLine, h)
                      : imageio::NewBuffer(size_t(bytesPerLine) * size_t(h));
    if (!memory_)
        return {};
    bits_ = memory_.get();
    bytesPerLine_ = bytesPerLine;
    told_ = {imageio::Progress::kRows, w, h, int32_t(f), bytesPerLine, 0, 0};
    {
        const std::lock_guard<std::mutex> hold(lock_);
        writing_ = true;
    }
    writer_ = std::thread([this] { Run(); });
    return QImage(memory_.get(), w, h, bytesPerLine, f);
}

void RowsAhead::Decoded(int rows, decoder::RowsAre what) {
    std::unique_lock<std::mutex> hold(lock_);
    if (what == decoder::RowsAre::Likeness) {
        likeness_ = true; // the rows change again: all of them are written at the end
        written_ = 0;
    }
    released_ = what == decoder::RowsAre::Released;
    decoded_ = rows;
    if (decoded_ - written_ >= kRows || rows == told_.height)
        changed_.notify_one();
    // Rows to be let go of wait for the writer beside the rest of the decode: the decoder
    // waits while too many do, so the peak does not depend on how fast the memory file
    // takes them.
    if (released_ && !likeness_ && writing_)
        caughtUp_.wait(hold, [&] {
            return over_ || stopped_ ||
                   int64_t{decoded_ - written_} * bytesPerLine_ <= kMostWaitingBytes;
        });
}

int RowsAhead::Finish(const QImage& image) {
    Stop();
    const bool own = image.constBits() == bits_ && image.bytesPerLine() == bytesPerLine_;
    if (!own)
        return dropped_ ? -1 : 0;
    if (inFile_)
        return told_.height;
    return likeness_ ? 0 : written_;
}

void RowsAhead::Run() {
    const auto stopped = qScopeGuard([this] {
        const std::lock_guard<std::mutex> hold(lock_);
        stopped_ = true;
        caughtUp_.notify_all();
    });
    imageio::DecodedWriter out(imageio::kImageFd);
    std::unique_lock<std::mutex> held(lock_);
    bool first = true;
    for (;;) {
        changed_.wait(held, [&] {
            return over_ || decoded_ - written_ >= kRows ||
                   (decoded_ > written_ && decoded_ == told_.height);
        });
        if (over_)
            return;
        const int from = written_, to = decoded_;
        const bool release = released_ && !likeness_;
        held.unlock();
        // The file as long as the pixels before the window hears of any: it maps them.
        if (first && tells_ && !inFile_ &&
            ::ftruncate(imageio::kImageFd,
                        off_t(imageio::kPixelsAt + int64_t{bytesPerLine_} * told_.height)) != 0)
            tells_ = false;
        const bool wrote = inFile_ || out.WriteRows(bits_, bytesPerLine_, from, to);
        if (wrote && release)
            inFile_ ? Unmap(from, to) : Release(from, to);
        if (wrote && tells_) {
            if (first)
                base::Trace("child: first rows handed over");
            told_.rows = to;
            imageio::TellProgress(imageio::kProgressFd, told_);
        }
        first = false;
        held.lock();
        if (!wrote)
            return; // Write does them all
        written_ = to;
        caughtUp_.notify_all();
    }
}

// Rows the decoder will not read again, now in the memory file: their pages go, in
// whole huge pages (the buffer asks for them), since giving back part of one splits it,
// which costs more than the decode saves.
void RowsAhead::Release(int from, int to) {
    const auto page = uintptr_t(2) << 20;
    // Rows released just before these reach on to where that release stopped short.
    const auto begin = from == releasedRows_ && freedTo_ != 0
                           ? freedTo_
                           : reinterpret_cast<uintptr_t>(bits_ + bytesPerLine_ * from);
    const auto end = reinterpret_cast<uintptr_t>(bits_ + bytesPerLine_ * to);
    const uintptr_t first = (begin + page - 1) / page * page, last = end / page * page;
    releasedRows_ = to;
    freedTo_ = begin; // where the rows not yet given back start
    if (last > first &&
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0) {
        dropped_ = true;
        freedTo_ = last;
    }
}

// Rows in the memory file that the decoder will not write again: this side's page tables
// of them go now, beside the decode, rather than all at once as the program ends, which the
// window waits for. The pages stay the file's.
void RowsAhead::Unmap(int from, int to) {
    const auto page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(bits_ + bytesPerLine_ * from) + page - 1) /
                            page * page,
                    last = reinterpret_cast<uintptr_t>(bits_ + bytesPerLine_ * to) / page * page;
    if (last > first)
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void RowsAhead::Stop() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        over_ = true;
    }
    changed_.notify_one();
    if (writer_.joinable())
        writer_.join();
}
