#include "Sandbox.h"

#include "Decoding.h"
#include "Formats.h"
#include "HandOver.h"
#include "HandedMemory.h"

#include "base/Exception.h"
#include "base/Sanitizers.h"
#include "base/Trace.h"

#include <QDateTime>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace imageio {

namespace {

QString& Program() {
    static QString program;
    return program;
}

// The child's environment: nothing of the window's. A sanitized build passes on the
// sanitizers' own options, which a test sets to tell their reports from a refusal.
std::vector<char*> ChildEnvironment() {
    std::vector<char*> env;
    // The trace, when the window's is on, so that both tell where an open's time goes.
    static char trace[] = "KADREL_TRACE=1";
    if (base::Tracing())
        env.push_back(trace);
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

pid_t WaitingDecoder() {
    const std::lock_guard<std::mutex> hold(waitingLock);
    return waiting.pid > 0 ? waiting.pid : -1;
}

QString DecoderProgram() {
    return Program();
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
        ThrowUndecodable(path, QStringLiteral("デコーダー プログラムが設定されていません。"));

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
        ThrowUndecodable(path, QStringLiteral("デコーダー プログラム %1 を起動できませんでした: %2")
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
    status_ = status;
    // A crash, a limit reached, or a file that does not decode.
    failed_ = kill || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    crashed_ = !kill && !(WIFEXITED(status) && WEXITSTATUS(status) <= 1);
    signalled_ = !kill && WIFSIGNALED(status);
    CloseFd(pipe_);
}

void Decoding::Take(const Progress& told, News& news) {
    if (told.kind == Progress::kPreview) {
        // One preview a file: a child that says so again gets no second mapping.
        if (previewTaken_)
            return;
        previewTaken_ = true;
        if (QImage p = MapHandedOver(preview_, maxSide_); !p.isNull()) {
            news.preview = std::move(p);
            base::Trace("window: preview mapped");
        }
        return;
    }
    if (told.kind != Progress::kRows || comingRefused_)
        return;
    if (coming_.isNull()) {
        coming_ = MapGrowing(image_, told, maxSide_);
        // A child that tells a geometry the window cannot take has its rows shown never.
        comingRefused_ = coming_.isNull();
        if (comingRefused_)
            return;
        base::Trace("window: first rows mapped");
    } else if (told.width != coming_.width() || told.height != coming_.height() ||
               told.format != int32_t(coming_.format()) ||
               told.bytesPerLine != coming_.bytesPerLine()) {
        return; // the geometry stays as first told
    }
    rows_ = std::max(rows_, std::clamp(told.rows, 0, coming_.height()));
    news.coming = coming_;
    news.rows = rows_;
}

Decoding::News Decoding::Read(bool wait) {
    News news;
    news.finished = finished_;
    while (!finished_) {
        unsigned char said[4096];
        const ssize_t n = ::read(pipe_, said, sizeof said);
        if (n > 0) {
            // Whole records only; a part waits for the rest.
            for (ssize_t at = 0; at < n;) {
                const size_t part = std::min(sizeof told_ - toldBytes_, size_t(n - at));
                std::memcpy(told_ + toldBytes_, said + at, part);
                toldBytes_ += part;
                at += ssize_t(part);
                if (toldBytes_ == sizeof told_) {
                    Progress p{};
                    std::memcpy(&p, told_, sizeof p);
                    toldBytes_ = 0;
                    Take(p, news);
                }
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
            timedOut_ = left <= 0;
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
        base::Trace("window: picture mapped");
        if (!result_.isNull())
            NoteMemoryFileBytes(size_t(kPixelsAt + result_.sizeInBytes()));
    }
    if (result_.isNull())
        ThrowUndecodable(path_, Why());
    return result_;
}

QString Decoding::Why() const {
    if (timedOut_)
        return QStringLiteral("デコーダー プログラムが時間内に終わりませんでした。");
    if (WIFSIGNALED(status_) && WTERMSIG(status_) == SIGXCPU)
        return QStringLiteral("時間の上限 (CPU 時間 %1 秒) を超えました。").arg(ChildCpuSeconds);
    if (WIFSIGNALED(status_))
        return QStringLiteral("デコーダー プログラムが異常終了しました (シグナル %1: %2)。")
            .arg(WTERMSIG(status_))
            .arg(QString::fromLocal8Bit(::strsignal(WTERMSIG(status_))));
    if (WIFEXITED(status_) && WEXITSTATUS(status_) == 1) {
        const QString why = HandedFailure(image_);
        return why.isEmpty() ? QStringLiteral("データが壊れているか、読めない形式です。") : why;
    }
    if (WIFEXITED(status_) && WEXITSTATUS(status_) != 0)
        return QStringLiteral("デコーダー プログラムが異常終了しました (終了コード %1)。")
            .arg(WEXITSTATUS(status_));
    return QStringLiteral("デコーダー プログラムが渡した画像が正しくありません。");
}

} // namespace imageio
