#include "HandedMemory.h"

#include "child/Child.h"
#include "pixels/PhotoData.h"
#include "pixels/ScreenConversion.h"

#include <QColorSpace>
#include <QThreadPool>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace opening {

// The hand-over's layouts, writers and readers, as both processes name them.
using namespace imageio;
using child::CloseFd;

// Closing the last descriptor of a memory file frees its pages: some 80 ms for a picture of
// 100 megapixels, done beside so that the window never waits for it.
void CloseBeside(int& fd) {
    if (fd >= 0)
        std::thread([fd] { ::close(fd); }).detach();
    fd = -1;
}

namespace {

struct Mapping {
    void* at;
    size_t size;
};

void Unmap(void* info) {
    const auto* m = static_cast<Mapping*>(info);
    ::munmap(m->at, m->size);
    delete m;
}

// The same on a thread of its own: an unmap waits for the whole of a large picture's pages
// to be mapped beside (MapHandedOver), which takes longer than a frame.
void UnmapBeside(void* info) {
    std::thread([info] { Unmap(info); }).detach();
}

// A memory file behind images handed over, open while any mapping of it lives. It goes with
// the last one: a file a child has held is never handed to another, which could read the
// picture before or write the next.
struct MemoryFile {
    int fd;
    size_t size;
    int64_t pixelsAt;
    ~MemoryFile() { CloseBeside(fd); }
};

std::mutex handedLock;

// A fresh memory file for the next picture, its pages allocated beside while the person
// chooses a file, as many as the last picture took: a child writing into pages that are
// there is as quick as into a kept file, and this one no child has held.
struct Ready {
    std::mutex lock;
    int fd = -1;
    bool making = false;
    size_t lastBytes = 0;
};

Ready& ReadyFile() {
    static Ready ready;
    return ready;
}

// The memory files of images handed over, by their first pixel.
std::unordered_map<const void*, std::weak_ptr<MemoryFile>>& HandedOver() {
    static std::unordered_map<const void*, std::weak_ptr<MemoryFile>> handed;
    return handed;
}

struct FileMapping {
    Mapping mapping;
    std::shared_ptr<MemoryFile> file;
    const void* pixels; // registered under this when not null
};

void UnmapFile(void* info) {
    auto* m = static_cast<FileMapping*>(info);
    if (m->pixels) {
        const std::lock_guard<std::mutex> hold(handedLock);
        HandedOver().erase(m->pixels);
    }
    ::munmap(m->mapping.at, m->mapping.size);
    delete m; // the last mapping closes the file
}

// From this size, a picture's pages are mapped on another thread.
constexpr size_t kPopulateBeside = size_t{16} << 20;

} // namespace

int NewMemoryFile(const char* name) {
    return ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

void MakeReadyFile() {
    Ready& r = ReadyFile();
    size_t bytes;
    {
        const std::lock_guard<std::mutex> hold(r.lock);
        if (r.fd >= 0 || r.making || r.lastBytes == 0)
            return;
        r.making = true;
        bytes = r.lastBytes;
    }
    std::thread([bytes] {
        int fd = NewMemoryFile("kadrel-decoded");
        // Pages allocated, not yet zeroed: the child's whole-page writes fill them as they
        // are. Without them (no memory to spare now) the file is still fresh and empty.
        if (fd >= 0 && ::fallocate(fd, 0, 0, off_t(bytes)) != 0 && ::ftruncate(fd, 0) != 0)
            CloseFd(fd);
        Ready& ready = ReadyFile();
        const std::lock_guard<std::mutex> hold(ready.lock);
        ready.making = false;
        std::swap(ready.fd, fd);
        CloseBeside(fd);
    }).detach();
}

// The file made ready, or a new empty one when none is ready yet.
int TakeMemoryFile() {
    Ready& r = ReadyFile();
    {
        const std::lock_guard<std::mutex> hold(r.lock);
        if (r.fd >= 0)
            return std::exchange(r.fd, -1);
    }
    return NewMemoryFile("kadrel-decoded");
}

void NoteMemoryFileBytes(size_t bytes) {
    Ready& r = ReadyFile();
    const std::lock_guard<std::mutex> hold(r.lock);
    r.lastBytes = bytes;
}

bool SealHandedOver(int fd) {
    // F_ADD_SEALS fails on a file sealed against further seals: refused, whatever it holds.
    constexpr int kWanted = F_SEAL_SHRINK | F_SEAL_GROW;
    if (::fcntl(fd, F_ADD_SEALS, kWanted) != 0)
        return false;
    const int seals = ::fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & kWanted) == kWanted;
}

QImage MapGrowing(int fd, const Progress& told, int maxSide) {
    if (told.kind != Progress::kRows ||
        !GeometryIsSane(told.width, told.height, told.format, told.bytesPerLine,
                        QSize(maxSide, maxSide)) ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0 || !(::fcntl(fd, F_GET_SEALS) & F_SEAL_SHRINK))
        return {};
    const int64_t end = kPixelsAt + told.bytesPerLine * told.height;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || int64_t(st.st_size) < end)
        return {};
    // Not populated: the pages are read as the rows come.
    void* map = ::mmap(nullptr, size_t(end), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return {};
    return QImage(static_cast<const uchar*>(map) + kPixelsAt, told.width, told.height,
                  qsizetype(told.bytesPerLine), QImage::Format(told.format), UnmapBeside,
                  new Mapping{map, size_t(end)});
}

QImage MapHandedOver(int fd, int maxSide) {
    return MapHandedOver(fd, QSize(maxSide, maxSide));
}

QImage MapHandedOver(int fd, QSize most) {
    // Sealed first: from then on no one, the child or anything it left behind, can take the
    // pages from under the mapping (a read past a shrunk end is SIGBUS) or grow the file.
    if (!SealHandedOver(fd))
        return {};
    // The header, read once into this copy, must describe the file exactly.
    const std::optional<DecodedHeader> checked = CheckedHeader(fd, most);
    if (!checked)
        return {};
    const DecodedHeader& h = *checked;
    const auto format = QImage::Format(h.format);
    const auto size = size_t(h.xmpAt + h.xmpBytes);
    // Mapped in one go, not page by page as the pixels are first read: a large picture's
    // pages beside, after this returns (filling the page tables of 100 MB takes over 10 ms,
    // while the views show what stood in for the picture). Read-only: a write makes Qt copy
    // the image, so a copy made by CopyOnWrite never sees one.
    const bool beside = size >= kPopulateBeside;
    void* map =
        ::mmap(nullptr, size, PROT_READ, beside ? MAP_SHARED : MAP_SHARED | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED)
        return {};
    auto* mapping = new Mapping{map, size};
    const QByteArray icc(static_cast<const char*>(map) + h.iccAt, qsizetype(h.iccBytes));
    const QByteArray camera(static_cast<const char*>(map) + h.cameraAt, qsizetype(h.cameraBytes));
    const QByteArray screen(static_cast<const char*>(map) + h.screenAt, qsizetype(h.screenBytes));
    const QByteArray xmp(static_cast<const char*>(map) + h.xmpAt, qsizetype(h.xmpBytes));
    const uchar* pixels = static_cast<const uchar*>(map) + h.pixelsAt;
    const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    QImage image;
    if (kept >= 0) {
        std::shared_ptr<MemoryFile> file(new MemoryFile{kept, size, h.pixelsAt});
        {
            const std::lock_guard<std::mutex> hold(handedLock);
            HandedOver()[pixels] = file;
        }
        image = QImage(pixels, h.width, h.height, qsizetype(h.bytesPerLine), format, UnmapFile,
                       new FileMapping{*mapping, std::move(file), pixels});
        delete mapping;
    } else {
        image =
            QImage(pixels, h.width, h.height, qsizetype(h.bytesPerLine), format, Unmap, mapping);
    }
    // Carried into saved files, never read here: the screen has its conversion.
    KeepProfileBytes(image, icc);
    SetScreenConversionBytes(image, screen);
    SetCameraData(image, camera);
    SetXmp(image, xmp);
    if (beside)
        // The image held, so the mapping stays until the pages are in.
        QThreadPool::globalInstance()->start([image, map, size] {
            (void)::madvise(map, size, MADV_POPULATE_READ); // else each page on first read
        });
    return image;
}

QImage CopyOnWrite(const QImage& image) {
    std::shared_ptr<MemoryFile> file;
    {
        const std::lock_guard<std::mutex> hold(handedLock);
        auto it = HandedOver().find(image.constBits());
        if (image.isNull() || it == HandedOver().end())
            return {};
        file = it->second.lock();
    }
    if (!file)
        return {};
    // Not populated: the view reads its copy only under the frame (the rest of its screen
    // copy comes from the clean picture), so only those pages are ever mapped.
    void* map = ::mmap(nullptr, file->size, PROT_READ | PROT_WRITE, MAP_PRIVATE, file->fd, 0);
    if (map == MAP_FAILED)
        return {};
    const size_t size = file->size;
    const int64_t at = file->pixelsAt;
    QImage copy(static_cast<uchar*>(map) + at, image.width(), image.height(), image.bytesPerLine(),
                image.format(), UnmapFile, new FileMapping{{map, size}, std::move(file), nullptr});
    KeepPhotoData(image, copy);
    return copy;
}

PixelsFile MemoryFileOf(const QImage& part) {
    if (part.isNull())
        return {};
    const auto* bits = part.constBits();
    const size_t extent = size_t(part.bytesPerLine()) * size_t(part.height() - 1) +
                          size_t(part.width()) * size_t(part.depth() / 8);
    const std::lock_guard<std::mutex> hold(handedLock);
    for (const auto& [first, weak] : HandedOver()) {
        const std::shared_ptr<MemoryFile> file = weak.lock();
        if (!file)
            continue;
        const auto* start = static_cast<const uchar*>(first);
        const size_t held = file->size - size_t(file->pixelsAt);
        if (bits < start || size_t(bits - start) > held || held - size_t(bits - start) < extent)
            continue;
        // A description of its own, read-only: the child can map the pixels and never
        // change them, nor the file's length.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(file->fd);
        const int fd = ::open(self.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return {};
        return {fd, file->pixelsAt + int64_t(bits - start)};
    }
    return {};
}

} // namespace opening
