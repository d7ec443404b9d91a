#include "Sandbox.h"

#include "base/Exception.h"

#include <QColorSpace>
#include <QFile>
#include <QThread>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace imageio {

namespace {

QString& Program() {
    static QString program;
    return program;
}

[[noreturn]] void Refuse(const QString& path) {
    throw ui::Exception(QStringLiteral("ビットマップの読み込みに失敗しました (%1)。").arg(path));
}

// Owns a descriptor.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

void Unmap(void* info) {
    const auto* m = static_cast<std::pair<void*, size_t>*>(info);
    ::munmap(m->first, m->second);
    delete m;
}

// Waits for the child; past the limit (its own CPU limit is the first net) it is killed.
int Wait(pid_t child) {
    for (int waited = 0;; ++waited) {
        int status = 0;
        const pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r == child)
            return status;
        if (r < 0 && errno != EINTR)
            return -1;
        if (waited > (ChildCpuSeconds + 30) * 100) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        QThread::msleep(10);
    }
}

} // namespace

void SetDecoderProgram(const QString& path) {
    Program() = path;
}

QString DecoderProgram() {
    return Program();
}

QImage DecodeInChild(int fd, const QString& path, int maxSide) {
    Fd out{::memfd_create("kadrel-decoded", MFD_CLOEXEC)};
    if (out.fd < 0)
        Refuse(path);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd, 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const QByteArray program = QFile::encodeName(Program());
    const QByteArray name = path.toUtf8(), side = QByteArray::number(maxSide);
    char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(name.constData()),
                    const_cast<char*>(side.constData()), nullptr};
    pid_t child = -1;
    const int spawned =
        ::posix_spawn(&child, program.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        Refuse(path);
    const int status = Wait(child);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Refuse(path); // a crash, a limit reached, or a file that does not decode

    struct stat st {};
    if (::fstat(out.fd, &st) != 0 || size_t(st.st_size) < sizeof(DecodedHeader))
        Refuse(path);
    const auto size = size_t(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, out.fd, 0);
    if (map == MAP_FAILED)
        Refuse(path);
    auto* mapping = new std::pair<void*, size_t>(map, size);
    DecodedHeader h;
    std::memcpy(&h, map, sizeof h);
    // The child is trusted no more than the file: its header is checked against the mapping.
    const auto format = QImage::Format(h.format);
    const bool known = format == QImage::Format_RGB32 || format == QImage::Format_ARGB32 ||
                       format == QImage::Format_RGBX64 || format == QImage::Format_RGBA64;
    const int64_t pixelBytes =
        known ? (format == QImage::Format_RGB32 || format == QImage::Format_ARGB32 ? 4 : 8) : 0;
    const bool sane = h.magic == DecodedHeader::kMagic && known && h.width > 0 && h.height > 0 &&
                      h.width <= maxSide && h.height <= maxSide &&
                      h.bytesPerLine >= h.width * pixelBytes && h.bytesPerLine % 4 == 0 &&
                      h.iccBytes >= 0 && h.iccBytes < (int64_t{1} << 26) &&
                      h.pixelsAt >= int64_t(sizeof h) + h.iccBytes && h.pixelsAt % 4096 == 0 &&
                      uint64_t(h.pixelsAt) + uint64_t(h.bytesPerLine) * uint64_t(h.height) <= size;
    if (!sane) {
        Unmap(mapping);
        Refuse(path);
    }
    const QByteArray icc(static_cast<const char*>(map) + sizeof h, qsizetype(h.iccBytes));
    QImage image(static_cast<uchar*>(map) + h.pixelsAt, h.width, h.height,
                 qsizetype(h.bytesPerLine), format, Unmap, mapping);
    if (!icc.isEmpty())
        image.setColorSpace(QColorSpace::fromIccProfile(icc));
    return image;
}

} // namespace imageio
