#include "Sandbox.h"

#include "Decoding.h"
#include "Formats.h"

#include "base/Exception.h"
#include "base/Sanitizers.h"

#include <QColorSpace>
#include <QDateTime>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

extern char** environ;

namespace imageio {

namespace {

constexpr int64_t kPixelsAt = 4096;

QString& Program() {
    static QString program;
    return program;
}

void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

struct Mapping {
    void* at;
    size_t size;
};

void Unmap(void* info) {
    const auto* m = static_cast<Mapping*>(info);
    ::munmap(m->at, m->size);
    delete m;
}

// Closing the last descriptor of a memory file frees its pages: some 80 ms for a picture of
// 100 megapixels, done beside so that the window never waits for it.
void CloseBeside(int& fd) {
    if (fd >= 0)
        std::thread([fd] { ::close(fd); }).detach();
    fd = -1;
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

// Taken as the header's plain number: a value outside QImage::Format is no format at all,
// and must never be converted to the enumeration.
int PixelBytes(int32_t f) {
    if (f == QImage::Format_RGB32 || f == QImage::Format_ARGB32)
        return 4;
    if (f == QImage::Format_RGBX64 || f == QImage::Format_RGBA64)
        return 8;
    return 0;
}

bool WriteAll(int fd, const void* data, size_t n, off_t at) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, at);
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

} // namespace

bool SealHandedOver(int fd) {
    // F_ADD_SEALS fails on a file sealed against further seals: refused, whatever it holds.
    constexpr int kWanted = F_SEAL_SHRINK | F_SEAL_GROW;
    if (::fcntl(fd, F_ADD_SEALS, kWanted) != 0)
        return false;
    const int seals = ::fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & kWanted) == kWanted;
}

QImage MapHandedOver(int fd, int maxSide) {
    // Sealed first: from then on no one, the child or anything it left behind, can take the
    // pages from under the mapping (a read past a shrunk end is SIGBUS) or grow the file.
    if (!SealHandedOver(fd))
        return {};
    struct stat st {};
    DecodedHeader h{};
    if (::fstat(fd, &st) != 0 || st.st_size < off_t(sizeof h) ||
        ::pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h))
        return {};
    // The header, read once into this copy, must describe the file exactly: pixels, then
    // the profile, then the end. Each size is bounded before it is multiplied.
    const int64_t pixelBytes = PixelBytes(h.format);
    const bool sane = h.magic == DecodedHeader::kMagic && pixelBytes > 0 && h.width > 0 &&
                      h.height > 0 && h.width <= maxSide && h.height <= maxSide &&
                      h.bytesPerLine >= h.width * pixelBytes && h.bytesPerLine % 4 == 0 &&
                      h.bytesPerLine <= int64_t{maxSide} * 8 + 64 && h.pixelsAt == kPixelsAt &&
                      h.iccBytes >= 0 && h.iccBytes <= MaxIccBytes;
    if (!sane)
        return {};
    const auto format = QImage::Format(h.format);
    const int64_t pixelsEnd = h.pixelsAt + h.bytesPerLine * h.height;
    if (h.iccAt != pixelsEnd || int64_t(st.st_size) != pixelsEnd + h.iccBytes)
        return {};
    const auto size = size_t(st.st_size);
    // Mapped in one go, not page by page as the pixels are first read. Read-only: a write
    // makes Qt copy the image, so a copy made by CopyOnWrite never sees one.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED)
        return {};
    auto* mapping = new Mapping{map, size};
    const QByteArray icc(static_cast<const char*>(map) + h.iccAt, qsizetype(h.iccBytes));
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
    if (!icc.isEmpty())
        image.setColorSpace(QColorSpace::fromIccProfile(icc));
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
    copy.setColorSpace(image.colorSpace());
    return copy;
}

namespace {

// Room for a path in a request; a longer one is sent to a child started for it.
constexpr size_t kRequestPathBytes = 64 * 1024;

struct RequestHead {
    int32_t maxSide;
    int32_t preview;
};

// The child's environment: nothing of the window's. A sanitized build passes on the
// sanitizers' own options, which a test sets to tell their reports from a refusal.
std::vector<char*> ChildEnvironment() {
    std::vector<char*> env;
#if KADREL_UNDER_ASAN
    for (char** e = environ; *e; ++e)
        for (const char* name : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="})
            if (std::strncmp(*e, name, std::strlen(name)) == 0)
                env.push_back(*e);
#endif
    env.push_back(nullptr);
    return env;
}

// Starts the decoder program with `args`, descriptor `fds[i].first` as its `fds[i].second`,
// standard output on /dev/null and no other descriptor of the window's; -1 when it cannot
// be started, with the reason in `error`.
pid_t Spawn(const std::vector<QByteArray>& args, const std::vector<std::pair<int, int>>& fds,
            int* error = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const auto& [from, to] : fds)
        posix_spawn_file_actions_adddup2(&actions, from, to);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 6);
    std::vector<char*> argv;
    for (const QByteArray& a : args)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);
    std::vector<char*> env = ChildEnvironment();
    pid_t child = -1;
    const int spawned =
        ::posix_spawn(&child, args[0].constData(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error)
        *error = spawned;
    return spawned == 0 ? child : -1;
}

// The decoder program started ahead of need, waiting on `socket` for a file.
struct Waiting {
    pid_t pid = -1;
    int socket = -1;
    QString program;
};

std::mutex waitingLock;
Waiting waiting;

void EndWaiting(Waiting& w) {
    if (w.pid > 0) {
        ::kill(w.pid, SIGKILL);
        while (::waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    CloseFd(w.socket);
    w = Waiting{};
}

// Hands the file to the waiting decoder program, which becomes the child decoding it: its
// process id, or -1 when none waits or it cannot take the file (then it is ended).
pid_t SendToWaiting(const int (&fds)[4], const QByteArray& path, int maxSide, bool preview) {
    Waiting w;
    {
        const std::lock_guard<std::mutex> hold(waitingLock);
        if (waiting.pid <= 0 || waiting.program != Program())
            return -1;
        w = std::exchange(waiting, Waiting{});
    }
    if (size_t(path.size()) > kRequestPathBytes) {
        EndWaiting(w);
        return -1;
    }
    RequestHead head{maxSide, preview ? 1 : 0};
    iovec parts[2] = {{&head, sizeof head},
                      {const_cast<char*>(path.constData()), size_t(path.size())}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    ssize_t sent;
    do
        sent = ::sendmsg(w.socket, &msg, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(sizeof head + size_t(path.size()))) {
        EndWaiting(w); // it died waiting
        return -1;
    }
    CloseFd(w.socket);
    return w.pid;
}

} // namespace

void SetDecoderProgram(const QString& path) {
    Waiting old;
    {
        const std::lock_guard<std::mutex> hold(waitingLock);
        Program() = path;
        old = std::exchange(waiting, Waiting{});
    }
    EndWaiting(old);
    PrepareDecoder();
}

void PrepareDecoder() {
    MakeReadyFile();
    const std::lock_guard<std::mutex> hold(waitingLock);
    if (Program().isEmpty() || waiting.pid > 0)
        return;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    const QByteArray program = QFile::encodeName(Program());
    const pid_t pid = Spawn({program, QByteArrayLiteral("--wait")}, {{ends[1], 0}});
    ::close(ends[1]);
    if (pid <= 0) {
        ::close(ends[0]);
        return;
    }
    waiting = Waiting{pid, ends[0], Program()};
}

std::optional<DecodeRequest> AwaitRequest() {
    RequestHead head{};
    std::vector<char> path(kRequestPathBytes);
    iovec parts[2] = {{&head, sizeof head}, {path.data(), path.size()}};
    int fds[4];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = ::recvmsg(0, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    const cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
    if (n < ssize_t(sizeof head) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || !c ||
        c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
        c->cmsg_len != CMSG_LEN(sizeof fds))
        return std::nullopt;
    std::memcpy(fds, CMSG_DATA(c), sizeof fds);
    // Moved clear of 0 to 5 first, so that putting one in place never closes another.
    const int places[4] = {0, 3, 4, 5};
    for (int& fd : fds) {
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
        ::close(fd);
        fd = high;
    }
    for (int i = 0; i < 4; ++i) {
        if (fds[i] < 0 || ::dup2(fds[i], places[i]) != places[i])
            return std::nullopt;
        ::close(fds[i]);
    }
    DecodeRequest request;
    request.path = QString::fromUtf8(path.data(), qsizetype(size_t(n) - sizeof head));
    request.maxSide = head.maxSide;
    request.preview = head.preview != 0;
    return request;
}

pid_t WaitingDecoder() {
    const std::lock_guard<std::mutex> hold(waitingLock);
    return waiting.pid > 0 ? waiting.pid : -1;
}

QString DecoderProgram() {
    return Program();
}

bool DecodedWriter::WriteRows(const uchar* bits, qsizetype bytesPerLine, int from, int to) {
    // Copied by the kernel rather than through a shared mapping: a memory file's pages
    // cannot be huge here, and each first touch of one from this side costs more than
    // the copy.
    return to <= from ||
           WriteAll(fd_, bits + bytesPerLine * from, size_t(bytesPerLine) * size_t(to - from),
                    off_t(kPixelsAt + int64_t{bytesPerLine} * from));
}

bool DecodedWriter::Write(const QImage& image, int rowsWritten) {
    DecodedHeader h{};
    h.magic = DecodedHeader::kMagic;
    h.width = image.width();
    h.height = image.height();
    h.format = int32_t(image.format());
    h.bytesPerLine = image.bytesPerLine();
    h.pixelsAt = kPixelsAt;
    h.iccAt = kPixelsAt + h.bytesPerLine * h.height;
    if (PixelBytes(int32_t(image.format())) == 0)
        return false;
    const QByteArray icc =
        image.colorSpace().isValid() ? image.colorSpace().iccProfile() : QByteArray();
    h.iccBytes = icc.size();
    const int done = std::clamp(rowsWritten, 0, image.height());
    return ::ftruncate(fd_, h.iccAt + h.iccBytes) == 0 &&
           WriteRows(image.constBits(), image.bytesPerLine(), done, image.height()) &&
           WriteAll(fd_, icc.constData(), size_t(icc.size()), off_t(h.iccAt)) &&
           WriteAll(fd_, &h, sizeof h, 0);
}

Decoding::Decoding(const QString& path, int maxSide, bool preview)
    : path_(path), maxSide_(maxSide) {
    int fd = OpenImageFile(path);
    struct Closer {
        int& fd;
        ~Closer() { CloseFd(fd); }
    } closeFile{fd};
    // Never decoded here: the decoding libraries meet files from anywhere only in the child.
    if (Program().isEmpty())
        ThrowUndecodable(path, QStringLiteral("no decoder program is set"));

    // Sealable, so that what the child hands over can be made to stay as it is.
    image_ = TakeMemoryFile();
    preview_ = NewMemoryFile("kadrel-preview");
    int news[2] = {-1, -1};
    if (image_ < 0 || preview_ < 0 || ::pipe2(news, O_CLOEXEC) != 0) {
        CloseFd(image_);
        CloseFd(preview_);
        ThrowUndecodable(path);
    }
    pipe_ = news[0];
    ::fcntl(pipe_, F_SETFL, O_NONBLOCK);
    const QByteArray name = path.toUtf8();
    const int given[4] = {fd, image_, preview_, news[1]};
    child_ = SendToWaiting(given, name, maxSide, preview);
    int error = 0;
    if (child_ <= 0)
        child_ = Spawn({QFile::encodeName(Program()), name, QByteArray::number(maxSide),
                        preview ? QByteArrayLiteral("preview") : QByteArrayLiteral("full")},
                       {{fd, 0}, {image_, 3}, {preview_, 4}, {news[1], 5}}, &error);
    ::close(news[1]); // from now on the pipe ends when the child does
    if (child_ <= 0) {
        child_ = -1;
        CloseFd(pipe_);
        CloseFd(image_);
        CloseFd(preview_);
        ThrowUndecodable(path, QStringLiteral("the decoder program %1 could not be started: %2")
                                   .arg(Program(), QString::fromLocal8Bit(std::strerror(error))));
    }
    // The child's CPU limit is the first net; this one catches a child that does not run.
    deadline_ = QDateTime::currentMSecsSinceEpoch() + (ChildCpuSeconds + 30) * 1000;
}

Decoding::~Decoding() {
    if (child_ > 0)
        Reap(true);
    CloseFd(pipe_);
    CloseBeside(image_);
    CloseFd(preview_);
}

void Decoding::Reap(bool kill) {
    if (kill)
        ::kill(child_, SIGKILL);
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(child_, &status, 0);
        if (r == child_ || errno != EINTR)
            break;
    }
    child_ = -1;
    finished_ = true;
    // A crash, a limit reached, or a file that does not decode.
    failed_ = kill || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    crashed_ = !kill && !(WIFEXITED(status) && WEXITSTATUS(status) <= 1);
    signalled_ = !kill && WIFSIGNALED(status);
    CloseFd(pipe_);
}

Decoding::News Decoding::Read(bool wait) {
    News news;
    news.finished = finished_;
    while (!finished_) {
        char said[64];
        const ssize_t n = ::read(pipe_, said, sizeof said);
        if (n > 0) {
            // One preview a file: a child that says so again gets no second mapping.
            if (!previewTaken_ && std::memchr(said, 'P', size_t(n))) {
                previewTaken_ = true;
                if (QImage p = MapHandedOver(preview_, maxSide_); !p.isNull())
                    news.preview = std::move(p);
            }
            continue;
        }
        if (n == 0) { // every copy of the pipe's end is closed: the child has ended
            Reap(false);
            break;
        }
        if (errno == EINTR)
            continue;
        const qint64 left = deadline_ - QDateTime::currentMSecsSinceEpoch();
        if (errno != EAGAIN || left <= 0) {
            Reap(true);
            break;
        }
        if (!wait)
            break;
        pollfd p{pipe_, POLLIN, 0};
        ::poll(&p, 1, int(std::min<qint64>(left, 1000)));
    }
    news.finished = finished_;
    return news;
}

QImage Decoding::Result() {
    if (!finished_)
        Read(true);
    if (result_.isNull() && !failed_ && image_ >= 0) {
        result_ = MapHandedOver(image_, maxSide_);
        if (!result_.isNull())
            NoteMemoryFileBytes(size_t(kPixelsAt + result_.sizeInBytes()));
    }
    if (result_.isNull())
        ThrowUndecodable(path_);
    return result_;
}

} // namespace imageio
