/*
 * Gathers written bytes and puts them at explicit offsets with `pwrite`, so the descriptor's own
 * position plays no part. The buffer stands for one unbroken run starting at `bufferAt_`; it goes
 * out when it reaches 256 KiB, on a seek and in `Finish`, which therefore has to come last.
 */
#include "FileOut.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace encoder {

namespace {

// Large enough that a photo costs few system calls, small beside any image buffer.
constexpr qsizetype kBufferBytes = 256 * 1024;

} // namespace

FileOut::FileOut(int fd) : fd_(fd) {
    buffer_.reserve(kBufferBytes);
    QIODevice::open(WriteOnly | Unbuffered);
}

qint64 FileOut::writeData(const char* data, qint64 len) {
    if (failed_)
        return -1;
    buffer_.append(data, qsizetype(len));
    if (buffer_.size() >= kBufferBytes && !Flush())
        return -1;
    return len;
}

bool FileOut::Flush() {
    if (failed_)
        return false;
    const char* p = buffer_.constData();
    qsizetype left = buffer_.size();
    qint64 at = bufferAt_;
    while (left > 0) {
        const ssize_t n = ::pwrite(fd_, p, size_t(left), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so it is reported as a full disk.
            const int code = n == 0 ? ENOSPC : errno;
            failed_ = true;
            failure_ =
                QStringLiteral("書き込み: %1").arg(QString::fromLocal8Bit(std::strerror(code)));
            setErrorString(failure_);
            return false;
        }
        p += n;
        left -= n;
        at += n;
    }
    // After a seek back, `at` may lie before the end: 10 bytes rewritten at 0 of a 1000-byte file
    // leave 1000.
    end_ = std::max(end_, at);
    bufferAt_ = at;
    buffer_.clear();
    return true;
}

bool FileOut::Finish() {
    return Flush();
}

qint64 FileOut::size() const {
    return std::max(end_, bufferAt_ + buffer_.size());
}

bool FileOut::seek(qint64 pos) {
    // Flushed before `bufferAt_` moves, or the buffered bytes would land at the new offset.
    if (pos < 0 || !Flush())
        return false;
    bufferAt_ = pos;
    return QIODevice::seek(pos);
}

} // namespace encoder
