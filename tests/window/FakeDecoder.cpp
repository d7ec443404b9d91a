// A decoder program that misbehaves on purpose, speaking the real one's protocol: how the
// window takes a child that crashes, fails after its preview, never ends, or tampers with
// the memory files it hands over or the rows it tells of. The window gives a child none of its
// environment, so what it does comes from the name it is started by (a link to it named after the
// mode, made by the test); it writes its process id to that name plus ".pid" once it has a file.
// "gone-while-waiting" ends as soon as it is started to wait, and hands a file it is started
// for to the real decoder. Some stop talking: "silent" never says anything, "stop-self"
// stops itself, "close-pipe-then-sleep" closes its pipe and lives on; "slow" hands over a
// picture after three seconds.
#include "Fixtures.h"
#include "handover/HandOver.h"

#include <QByteArray>
#include <QFile>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

QByteArray self;

void WriteNote(const char* suffix, const QByteArray& what) {
    QFile f(QString::fromLocal8Bit(self + suffix));
    if (f.open(QIODevice::WriteOnly))
        f.write(what);
}

// Waits until the window has sealed `fd`, that is, has mapped what it holds.
bool SealedByTheWindow(int fd) {
    for (int i = 0; i < 500; ++i) {
        if (::fcntl(fd, F_GET_SEALS) & F_SEAL_SHRINK)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

off_t SizeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : 0;
}

bool WritePicture() {
    return imageio::DecodedWriter(3).Write(PatternImage(64, 48));
}

void Tell(const imageio::Progress& p) {
    (void)!::write(imageio::kProgressFd, &p, sizeof p);
}

// The first half of a picture's rows, told as the real decoder tells them; with `lie`, a
// geometry that the file is too short for.
bool TellHalfTheRows(bool lie) {
    const QImage picture = PatternImage(64, 48);
    const qsizetype line = picture.bytesPerLine();
    if (::ftruncate(3, off_t(imageio::kPixelsAt + line * 48)) != 0 ||
        !imageio::DecodedWriter(3).WriteRows(picture.constBits(), line, 0, 24))
        return false;
    Tell({imageio::Progress::kRows, 64, lie ? 4800 : 48, int32_t(picture.format()), line, 24, 0});
    return true;
}

} // namespace

int main(int argc, char** argv) {
    self = argv[0];
    const QByteArray mode = self.mid(self.lastIndexOf('/') + 1);
    // Started ahead of need, it is the child for a file once one is sent.
    const bool waits = argc == 2 && QByteArray(argv[1]) == "--wait";
    if (waits && mode == "gone-while-waiting") {
        WriteNote(".pid", QByteArray::number(::getpid()));
        return 1;
    }
    if (mode == "gone-while-waiting") { // started for the file: the real decoder takes it
        argv[0] = const_cast<char*>(KADREL_DECODER);
        ::execv(KADREL_DECODER, argv);
        return 3;
    }
    if (waits && !imageio::AwaitRequest())
        return 1;
    WriteNote(".pid", QByteArray::number(::getpid()));
    if (mode == "crash")
        ::raise(SIGSEGV);
    if (mode == "stop-self")
        ::raise(SIGSTOP);
    if (mode == "close-pipe-then-sleep") {
        ::close(imageio::kProgressFd);
        for (;;)
            ::pause();
    }
    if (mode == "slow") {
        ::sleep(3);
        return imageio::DecodedWriter(imageio::kImageFd).Write(PatternImage(1440, 1106)) ? 0 : 3;
    }
    if (mode == "shouts") { // escape sequences on its standard error, then the picture
        const QByteArray noise = QByteArray("\x1b[2J\x1b]0;owned\x07").repeated(40000);
        ::fcntl(2, F_SETFL, O_NONBLOCK); // on the file description it shares, if it does
        (void)!::write(2, noise.constData(), size_t(noise.size()));
        return WritePicture() ? 0 : 3;
    }
    if (mode == "huge-preview") {
        // A preview whose header claims half a gigabyte (the file sparse): refused before
        // the window maps it.
        imageio::DecodedHeader h{imageio::DecodedHeader::kMagic,
                                 16384,
                                 8192,
                                 int32_t(QImage::Format_ARGB32),
                                 16384 * 4,
                                 imageio::kPixelsAt,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0};
        h.iccAt = h.cameraAt = h.screenAt = h.xmpAt = h.pixelsAt + h.bytesPerLine * h.height;
        if (::ftruncate(imageio::kPreviewFd, off_t(h.iccAt)) != 0 ||
            ::pwrite(imageio::kPreviewFd, &h, sizeof h, 0) != ssize_t(sizeof h))
            return 3;
        Tell({imageio::Progress::kPreview, 0, 0, 0, 0, 0, 0});
        ::usleep(300000);
        return WritePicture() ? 0 : 3;
    }
    if (mode == "rows-then-large-preview") { // the rows of 64 x 48, then a preview of 100 x 75
        if (!TellHalfTheRows(false) ||
            !imageio::DecodedWriter(imageio::kPreviewFd).Write(PatternImage(100, 75)))
            return 3;
        Tell({imageio::Progress::kPreview, 0, 0, 0, 0, 0, 0});
        ::usleep(300000);
        return WritePicture() ? 0 : 3;
    }
    if (mode.startsWith("preview-then-")) {
        imageio::DecodedWriter preview(4);
        if (!preview.Write(PatternImage(100, 75, QImage::Format_RGB32)))
            return 3;
        Tell({imageio::Progress::kPreview, 0, 0, 0, 0, 0, 0});
        if (mode == "preview-then-truncate" || mode == "preview-then-grow") {
            // Once the window shows it, the file is pulled from under it or made larger.
            if (!SealedByTheWindow(4))
                return 3;
            const off_t size = mode.endsWith("truncate") ? 0 : SizeOf(4) * 2;
            WriteNote(".changed", ::ftruncate(4, size) == 0 ? "yes" : "no");
            ::usleep(800000); // the window is resized and dragged on meanwhile
            return 1;
        }
        ::usleep(300000); // long enough for the window to show it
    }
    if (mode.startsWith("rows-then-") || mode == "rows-past-end") {
        if (!TellHalfTheRows(mode == "rows-past-end"))
            return 3;
        if (mode == "rows-then-truncate") {
            // Once the window shows them, the rows are pulled from under it.
            if (!SealedByTheWindow(3))
                return 3;
            WriteNote(".changed", ::ftruncate(3, 0) == 0 ? "yes" : "no");
            ::usleep(800000); // the window is resized meanwhile
            return 1;
        }
        ::usleep(mode.endsWith("hang") ? 0 : 300000); // long enough for the window to show them
    }
    if (mode == "seal-first") { // nothing more may be sealed: the window cannot seal it
        return WritePicture() && ::fcntl(3, F_ADD_SEALS, F_SEAL_SEAL) == 0 ? 0 : 3;
    }
    if (mode == "grow-image") { // a file larger than its header says
        return WritePicture() && ::ftruncate(3, SizeOf(3) + 8192) == 0 ? 0 : 3;
    }
    if (mode == "header-past-end") { // a header claiming more rows than the file holds
        imageio::DecodedHeader h{};
        if (!WritePicture() || ::pread(3, &h, sizeof h, 0) != ssize_t(sizeof h))
            return 3;
        h.height *= 4;
        h.iccAt = h.cameraAt = h.screenAt = h.xmpAt = h.pixelsAt + h.bytesPerLine * h.height;
        return ::pwrite(3, &h, sizeof h, 0) == ssize_t(sizeof h) ? 0 : 3;
    }
    if (mode == "grandchild-truncates") {
        // A valid picture, and a process left behind that truncates it once it is shown.
        if (!WritePicture())
            return 3;
        if (::fork() == 0) {
            ::close(4);
            ::close(5); // the window takes the child's end from this pipe's
            if (!SealedByTheWindow(3)) {
                WriteNote(".changed", "never shown");
                ::_exit(0);
            }
            ::usleep(200000);
            WriteNote(".changed", ::ftruncate(3, 0) == 0 ? "yes" : "no");
            ::_exit(0);
        }
        return 0;
    }
    if (mode == "rows-then-picture")
        return WritePicture() ? 0 : 3;
    if (mode == "preview-then-picture") // a picture the preview is an eighth of
        return imageio::DecodedWriter(3).Write(PatternImage(800, 600)) ? 0 : 3;
    if (mode.endsWith("hang") || mode == "silent")
        for (;;)
            ::pause();
    return 1;
}
