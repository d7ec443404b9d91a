// The decoder program: decodes the file open on descriptor 0 into the memory file on
// descriptor 3, and a preview into the one on 4, for the program to map. Started with
// "--wait", it first waits for the program to send the file and those descriptors. It
// confines itself before it reads a byte of the file (or waits for one): a crash, a limit
// reached or code run by a crafted file reaches only this process, which can reach nothing.
// "--confinement" confines it the same way and says what took effect.
#include "RowsAhead.h"
#include "base/Exception.h"
#include "base/Sanitizers.h"
#include "base/Trace.h"
#include "confine/Confine.h"
#include "handover/HandOver.h"
#include "pixels/ImageMemory.h"
#include "readers/Decode.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QScopeGuard>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

// A heap for each decoding thread and one for the rest: libheif's and libde265's small
// allocations for each tile of a grid otherwise queue on one lock (a grid of 4,096 tiles
// decoded slower on eight cores than on one). Each further heap reserves 64 MiB of address
// space, which the room counts.
const int kArenas = 1 + imageio::DecodeThreads();
constexpr int64_t kArenaBytes = int64_t{64} << 20;

void Limit() {
#if !KADREL_UNDER_ASAN
    // AddressSanitizer reserves terabytes of address space for its shadow. The hard limit
    // is a ceiling for anything; the soft one follows the budget (Room).
    const rlimit space{rlim_t(imageio::ChildAddressSpace), rlim_t(imageio::ChildAddressSpace)};
    ::setrlimit(RLIMIT_AS, &space);
#endif
    const rlimit cpu{rlim_t(imageio::ChildCpuSeconds()), rlim_t(imageio::ChildCpuSeconds())};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const rlimit core{0, 0};
    ::setrlimit(RLIMIT_CORE, &core);
    ::mallopt(M_ARENA_MAX, kArenas);
}

// The address space the decode may use: what the program holds once loaded, the file's
// mapping, the threads' stacks and a little for headers, then what the budgets grant as
// each decoder reads its headers (the picture's and the preview's, one thread each).
class Room {
public:
    // Measured while /proc can still be read.
    void Measure() {
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            long long pages = 0;
            if (std::fscanf(f, "%lld", &pages) == 1)
                loaded_ = pages * ::sysconf(_SC_PAGESIZE);
            std::fclose(f);
        }
    }
    void Start(int64_t fileBytes) {
        const std::lock_guard<std::mutex> hold(lock_);
        base_ = loaded_ + fileBytes + ThreadsBytes() + (kArenas - 1) * kArenaBytes +
                decoder::Budget::kAllowance;
        Apply();
    }
    void Grant(int64_t more) {
        const std::lock_guard<std::mutex> hold(lock_);
        granted_ += more;
        Apply();
    }

private:
    // The stacks and guards of the decode's threads (the picture's, the preview's and the
    // watcher's), of Qt's pool and of the decoders' libraries, 16 MiB each to spare.
    static int64_t ThreadsBytes() {
        return int64_t{3 + 2 * imageio::DecodeThreads()} * (int64_t{16} << 20);
    }

    void Apply() {
#if !KADREL_UNDER_ASAN
        if (loaded_ == 0)
            return; // unmeasured: the ceiling alone
        const int64_t soft = std::min(base_ + granted_, imageio::ChildAddressSpace);
        const rlimit space{rlim_t(soft), rlim_t(imageio::ChildAddressSpace)};
        ::setrlimit(RLIMIT_AS, &space);
#endif
    }

    std::mutex lock_;
    int64_t loaded_ = 0, base_ = 0, granted_ = 0;
};

// Everything a decode loads lazily, loaded while files can still be opened: Qt's image
// plugins (asking for their formats creates each one, with the libraries it links).
void LoadEverything() {
    (void)QImageReader::supportedImageFormats();
    // Qt's threads for a large conversion or shrink, as many as the decoders' libraries get.
    QThreadPool::globalInstance()->setMaxThreadCount(imageio::DecodeThreads());
}

// While it waits, the descriptors the file will come to are held by /dev/null, whatever
// was left there: what the libraries open meanwhile (the event dispatcher's eventfd) lands
// above them and is not replaced when the file comes, and nothing inherited stays open.
void HoldHandOverPlaces() {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0)
        ::_exit(imageio::kExitMisused);
    for (const int fd : {imageio::kImageFd, imageio::kPreviewFd, imageio::kProgressFd})
        if (fd != null && ::dup3(null, fd, O_CLOEXEC) != fd)
            ::_exit(imageio::kExitMisused);
    if (null > imageio::kProgressFd)
        ::close(null);
}

// Ends the child for a file it does not decode, with why in place of the picture.
[[noreturn]] void Refuse(const QString& why) {
    std::fflush(nullptr);
    ::_exit(imageio::DecodedWriter(imageio::kImageFd).WriteFailure(why)
                ? imageio::kExitRefused
                : imageio::kExitNotHandedOver);
}

} // namespace

int main(int argc, char** argv) {
    base::Trace("child: started");
    confine::Report confinement;
    confine::Prepare(confinement, imageio::kProgressFd);
    Limit();
    const bool waits = argc == 2 && std::strcmp(argv[1], "--wait") == 0;
    if (waits)
        HoldHandOverPlaces();
    const bool tells = argc == 2 && std::strcmp(argv[1], "--confinement") == 0;
    if (!waits && !tells && argc != 4)
        ::_exit(imageio::kExitMisused);
    QCoreApplication app(argc, argv); // for the image plugins
    LoadEverything();
    Room room;
    room.Measure();
    confine::Seal(confinement);
    if (tells) {
        std::fputs(confinement.Describe().c_str(), stdout);
        std::fflush(stdout);
        ::_exit(imageio::kExitDecoded);
    }
    if (const std::string missing = confinement.Missing(); !missing.empty())
        std::fprintf(stderr, "kadrel-decode: confinement incomplete: %s\n", missing.c_str());
    imageio::DecodeRequest job;
    if (waits) {
        base::Trace("child: ready");
        std::optional<imageio::DecodeRequest> sent = imageio::AwaitRequest();
        if (!sent)
            ::_exit(imageio::kExitMisused);
        job = std::move(*sent);
    } else {
        job = {QString::fromUtf8(argv[1]), std::atoi(argv[2]),
               std::strcmp(argv[3], "preview") == 0};
    }
    base::Trace("child: file received");
    // A record the window has no room for is dropped rather than waited on.
    ::fcntl(imageio::kProgressFd, F_SETFL, ::fcntl(imageio::kProgressFd, F_GETFL) | O_NONBLOCK);
    const std::optional<decoder::FileBytes> bytes = decoder::MapWholeFile(imageio::kFileFd);
    if (!bytes)
        Refuse(QStringLiteral("読めません: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    base::Trace("child: file mapped");
    room.Start(int64_t(bytes->size));
    const QString& path = job.path;
    const auto grant = [&room](int64_t more) { room.Grant(more); };
    decoder::Budget budget(job.maxSide, grant);
    // The preview on the other core while this one decodes in full: it costs the full
    // picture nothing on a machine with two.
    std::atomic<bool> done{false};
    std::thread previewer;
    if (job.preview)
        previewer = std::thread([&] {
            // No larger than a preview of the largest picture: one that would be larger
            // belongs to a picture shrunk to fit, whose rows come instead.
            decoder::Budget small(imageio::PreviewSide(job.maxSide), grant);
            const std::optional<QImage> preview =
                decoder::DecodePreview(bytes->data(), bytes->size, path, small);
            if (preview)
                base::Trace("child: preview decoded");
            imageio::DecodedWriter out(imageio::kPreviewFd);
            if (preview && !done && out.Write(imageio::InKeptFormat(*preview)) && !done) {
                base::Trace("child: preview handed over");
                imageio::TellProgress(imageio::kProgressFd,
                                      {imageio::Progress::kPreview, 0, 0, 0, 0, 0, 0});
            }
        });
    try {
        RowsAhead ahead;
        const QImage image = imageio::InKeptFormat(decoder::DecodeBytes(
            *bytes, path, budget,
            [&](int w, int h, QImage::Format f, decoder::Writers writers) {
                return ahead.Allocate(w, h, f, writers);
            },
            [&](int rows, decoder::RowsAre what) { ahead.Decoded(rows, what); }));
        done = true;
        base::Trace("child: decoded");
        const int written = ahead.Finish(image);
        if (written < 0)
            Refuse(QStringLiteral("デコーダーが渡した行を読み直しました。"));
        if (!imageio::DecodedWriter(imageio::kImageFd).Write(image, written))
            ::_exit(imageio::kExitNotHandedOver);
        base::Trace("child: handed over");
    } catch (const base::Exception& e) {
        Refuse(e.Detail());
    } catch (const std::bad_alloc&) {
        Refuse(QStringLiteral("メモリの上限に達しました。"));
    }
    // Without waiting for the preview, which nobody needs any more.
    std::fflush(nullptr);
    ::_exit(imageio::kExitDecoded);
}
