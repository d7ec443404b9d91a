#include "HandOver.h"

#include "base/Exception.h"
#include "base/SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace imageio {

bool WriteAllAt(int fd, const void* data, size_t n, off_t at) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, std::min<size_t>(n, size_t{1} << 30), at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
        at += w;
    }
    return true;
}

int DecodeThreads() {
    static const int threads =
        std::clamp(int(std::thread::hardware_concurrency()), 1, kMostDecodeThreads);
    return threads;
}

int ChildCpuSeconds() {
    return kChildCpuSecondsAThread * DecodeThreads();
}

bool IsReadableImageFile(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MaxFileBytes;
}

int OpenImageFile(const QString& path) {
    // Non-blocking: opening a FIFO would otherwise wait for a writer forever. Then only a
    // regular file is read, and read rather than mapped: a mapped file that shrinks while
    // it is decoded ends the program with SIGBUS.
    const int fd =
        ::open(base::FileSystemName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        throw base::EFileError(QStringLiteral("Cannot open file \"%1\". %2")
                                   .arg(path, QString::fromLocal8Bit(std::strerror(code))));
    }
    if (!IsReadableImageFile(fd)) {
        struct stat st {};
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        ::close(fd);
        base::ThrowUndecodable(
            path,
            regular
                ? QStringLiteral("%1 MiB を超えるファイルは開きません。").arg(MaxFileBytes >> 20)
                : QStringLiteral("通常のファイルではありません (フォルダー、"
                                 "FIFO、デバイスなど)。"));
    }
    return fd;
}

} // namespace imageio
