// The encoder program: encodes the trim it is handed (Trim.h) into the file open on its
// descriptor 4, for the window to sync and put in place. Started with "--wait", it first
// waits for the window to send the trim. It confines itself before it reads a byte of what
// it is handed: the camera data and XMP came from a file, and an encoder's library is as
// exposed to a crafted picture's pixels as a decoder to a crafted file.
// "--confinement" confines it the same way and says what took effect.
#include "base/Sanitizers.h"
#include "base/Trace.h"
#include "confine/Confine.h"
#include "handover/HandOver.h"
#include "handover/Trim.h"
#include "writers/FileOut.h"
#include "writers/SavedData.h"
#include "writers/Writers.h"

#include <QCoreApplication>
#include <QImageWriter>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace imageio;

// The address space an encode may take: the largest trim's pixels mapped, and what the
// heaviest encoder (AVIF at 12 bits, 4:4:4) needs beside them.
constexpr int64_t kAddressSpace = int64_t{24} << 30;
// CPU seconds for each thread an encoder may run: the slowest kind on the largest trim.
constexpr int kCpuSecondsAThread = 300;

void Limit() {
#if !KADREL_UNDER_ASAN
    const rlimit space{rlim_t(kAddressSpace), rlim_t(kAddressSpace)};
    ::setrlimit(RLIMIT_AS, &space);
#endif
    const rlim_t cpu = rlim_t(kCpuSecondsAThread) * rlim_t(encoder::EncodeThreads());
    const rlimit cpuLimit{cpu, cpu};
    ::setrlimit(RLIMIT_CPU, &cpuLimit);
    const rlimit core{0, 0};
    ::setrlimit(RLIMIT_CORE, &core);
}

// While it waits, the descriptors the work will come to are held by /dev/null.
void HoldHandOverPlaces() {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0)
        ::_exit(kExitEncoderMisused);
    for (const int fd : {kTrimPixelsFd, kSavedFd, kSaveProgressFd, kSaveFailureFd})
        if (fd != null && ::dup3(null, fd, O_CLOEXEC) != fd)
            ::_exit(kExitEncoderMisused);
    if (null > kSaveFailureFd)
        ::close(null);
}

[[noreturn]] void Refuse(const QString& why) {
    std::fflush(nullptr);
    (void)DecodedWriter(kSaveFailureFd).WriteFailure(why);
    ::_exit(kExitNotEncoded);
}

// The trim's pixels, mapped read-only where the memory holds all of them. They may be rows
// of a larger picture: the first at any offset, each a row of that picture apart.
QImage MapPixels(const TrimHeader& h) {
    struct stat st {};
    const int64_t extent =
        h.bytesPerLine * (h.height - 1) + int64_t{h.width} * PixelBytes(h.format);
    if (::fstat(kTrimPixelsFd, &st) != 0 || h.pixelsAt > int64_t(st.st_size) ||
        int64_t(st.st_size) - h.pixelsAt < extent)
        return {};
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    const int64_t from = h.pixelsAt / page * page;
    const auto length = size_t(h.pixelsAt - from + extent);
    void* at = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, kTrimPixelsFd, off_t(from));
    if (at == MAP_FAILED)
        return {};
    return QImage(static_cast<const uchar*>(at) + (h.pixelsAt - from), h.width, h.height,
                  qsizetype(h.bytesPerLine), QImage::Format(h.format));
}

} // namespace

int main(int argc, char** argv) {
    confine::Report confinement;
    confine::Prepare(confinement, kSaveFailureFd);
    Limit();
    const bool waits = argc == 2 && std::strcmp(argv[1], "--wait") == 0;
    if (waits)
        HoldHandOverPlaces();
    const bool tells = argc == 2 && std::strcmp(argv[1], "--confinement") == 0;
    if (!waits && !tells && argc != 1)
        ::_exit(kExitEncoderMisused);
    QCoreApplication app(argc, argv); // for Qt's icon writer
    (void)QImageWriter::supportedImageFormats();
    (void)encoder::EncodeThreads();
    confine::Seal(confinement);
    if (tells) {
        std::fputs(confinement.Describe().c_str(), stdout);
        std::fflush(stdout);
        ::_exit(kExitEncoded);
    }
    if (const std::string missing = confinement.Missing(); !missing.empty())
        std::fprintf(stderr, "kadrel-encode: confinement incomplete: %s\n", missing.c_str());
    if (waits && !AwaitSave())
        ::_exit(kExitEncoderMisused);
    base::Trace("encoder: trim received");
    ::fcntl(kSaveProgressFd, F_SETFL, ::fcntl(kSaveProgressFd, F_GETFL) | O_NONBLOCK);
    const std::optional<Trim> trim = ReadTrimHeader(kTrimFd);
    if (!trim)
        ::_exit(kExitEncoderMisused);
    const TrimHeader& h = trim->head;
    const QImage image = MapPixels(h);
    if (image.isNull())
        ::_exit(kExitEncoderMisused);
    try {
        encoder::SavedData data = encoder::SavedDataFor(image, trim->icc, trim->camera, trim->xmp);
        data.rowsDone = [&](int rows) {
            TellProgress(kSaveProgressFd,
                         {kEncodedRows, h.width, h.height, h.format, h.bytesPerLine, rows, 0});
        };
        encoder::FileOut out(kSavedFd);
        QString why;
        const bool encoded = encoder::Encode(image, SavedKind(h.kind), data, out, why);
        if (!out.Finish() || !encoded)
            Refuse(out.Failure().isEmpty() ? why : out.Failure());
        base::Trace("encoder: written");
        // The last record waits for room: the window needs it.
        ::fcntl(kSaveProgressFd, F_SETFL, ::fcntl(kSaveProgressFd, F_GETFL) & ~O_NONBLOCK);
        TellProgress(kSaveProgressFd,
                     {kSaved, h.width, h.height, h.format, out.Written(), h.height, 0});
    } catch (const std::bad_alloc&) {
        Refuse(QStringLiteral("メモリの上限に達しました。"));
    }
    std::fflush(nullptr);
    ::_exit(kExitEncoded);
}
