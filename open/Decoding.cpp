#include "Decoding.h"

#include "Children.h"
#include "HandedMemory.h"

#include "base/Exception.h"
#include "base/Sanitizers.h"
#include "base/SysUtils.h"
#include "base/Trace.h"
#include "child/Child.h"
#include "handover/HandOver.h"

#include <QDateTime>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace opening {

// The hand-over's layouts, writers and readers, as both processes name them.
using namespace imageio;

using base::ThrowUndecodable;
using child::CloseFd;
using child::EndChild;
using child::PidFd;
using child::Spawn;
using child::SweepGone;

namespace {

qint64 Now() {
    return QDateTime::currentMSecsSinceEpoch();
}

// The CPU limit ends any decode that works, on one core as soon as on all of them; this
// catches one that does not run (stopped, sleeping, waiting on nothing) and leaves room for
// a machine busy with other work.
qint64 deadlineMs = qint64{kChildCpuSecondsAThread + 30} * 1000;

// How long a child that has closed its pipe may take to end: an ending child closes it a
// moment before it can be reaped.
constexpr qint64 kEndingMs = 500;
// Polling for an end where the kernel gives no descriptor for it.
constexpr qint64 kPollEndMs = 50;

// What the window keeps of a child's standard error: its confinement line and a sanitizer's
// report, not a flood.
#if KADREL_UNDER_ASAN
constexpr qsizetype kMostErrorBytes = 256 * 1024;
#else
constexpr qsizetype kMostErrorBytes = 4096;
#endif

} // namespace

qint64 Decoding::Deadline() {
    return deadlineMs;
}

void Decoding::SetDeadline(qint64 ms) {
    deadlineMs = ms;
}

Decoding::Decoding(const QString& path, int maxSide, bool preview)
    : path_(path), maxSide_(maxSide) {
    base::Trace("window: open");
    SweepGone();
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
    child_ = SendToWaiting(given, name, maxSide, preview, errors_);
    base::Trace("window: file sent");
    int error = 0;
    if (child_ <= 0)
        child_ = Spawn(
            {QFile::encodeName(Program()), name, QByteArray::number(maxSide),
             preview ? QByteArrayLiteral("preview") : QByteArrayLiteral("full")},
            {{fd, kFileFd}, {image_, kImageFd}, {preview_, kPreviewFd}, {news[1], kProgressFd}},
            kFirstFreeFd, errors_, &error);
    ::close(news[1]); // from now on the pipe ends when the child does
    if (child_ <= 0) {
        child_ = -1;
        CloseFd(pipe_);
        CloseFd(image_);
        CloseFd(preview_);
        ThrowUndecodable(path, QStringLiteral("デコーダー プログラム %1 を起動できませんでした: %2")
                                   .arg(Program(), QString::fromLocal8Bit(std::strerror(error))));
    }
    pidfd_ = PidFd(child_);
    deadline_ = Now() + deadlineMs;
}

Decoding::~Decoding() {
    if (child_ > 0) {
        EndChild(child_, pidfd_);
        pidfd_ = -1;
        child_ = -1;
    }
    ReadErrors();
    if (!said_.isEmpty() && (base::Tracing() || KADREL_UNDER_ASAN)) {
        // As text, whatever the child wrote: no control character reaches the terminal.
        for (char& c : said_)
            if ((uchar(c) < 0x20 && c != '\n' && c != '\t') || c == 0x7F)
                c = '?';
        if (!said_.endsWith('\n'))
            said_ += '\n';
        (void)!::write(2, said_.constData(), size_t(said_.size()));
    }
    CloseFd(pidfd_);
    CloseFd(pipe_);
    CloseFd(errors_);
    CloseBeside(image_);
    CloseFd(preview_);
}

qint64 Decoding::NextCheck() const {
    if (finished_)
        return 0;
    qint64 next = deadline_;
    if (pipeClosedAt_)
        next = std::min(next, pipeClosedAt_ + kEndingMs);
    if (pidfd_ < 0)
        next = std::min(next, Now() + kPollEndMs);
    return next;
}

void Decoding::Ended(int status) {
    child_ = -1;
    CloseFd(pidfd_);
    finished_ = true;
    status_ = status;
    // A crash, a limit reached, or a file that does not decode.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    failed_ = code != kExitDecoded;
    crashed_ = code != kExitDecoded && code != kExitRefused && code != kExitNotHandedOver;
    signalled_ = WIFSIGNALED(status);
}

void Decoding::End(const QString& why) {
    EndChild(child_, pidfd_);
    child_ = -1;
    pidfd_ = -1;
    finished_ = failed_ = true;
    endedBecause_ = why;
    CloseFd(pipe_);
}

bool Decoding::TryReap() {
    int status = 0;
    if (!child::TryReap(child_, status))
        return false;
    Ended(status);
    return true;
}

void Decoding::ReadErrors() {
    while (errors_ >= 0) {
        char said[4096];
        const ssize_t n = ::read(errors_, said, sizeof said);
        if (n > 0) {
            said_.append(said, std::min<qsizetype>(n, kMostErrorBytes - said_.size()));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            CloseFd(errors_); // every copy is closed: nothing more can come
        return;
    }
}

void Decoding::ReadPipe(News& news) {
    while (pipe_ >= 0) {
        unsigned char said[4096];
        const ssize_t n = ::read(pipe_, said, sizeof said);
        if (n > 0) {
            told_.Take(said, size_t(n), [&](const Progress& p) { Take(p, news); });
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) { // every copy of the pipe's end is closed: the child is ending
            CloseFd(pipe_);
            pipeClosedAt_ = Now();
        }
        return;
    }
}

namespace {

// Either way round: rows come as the file stores them, before a camera's quarter turn.
bool PreviewFits(QSize preview, int width, int height) {
    const QSize most(PreviewSide(width), PreviewSide(height));
    return preview.boundedTo(most) == preview || preview.boundedTo(most.transposed()) == preview;
}

const char* const kHostile = "デコーダー プログラムが渡した画像が正しくありません。";

} // namespace

void Decoding::Take(const Progress& told, News& news) {
    if (finished_)
        return;
    if (told.kind == Progress::kPreview) {
        // One preview a file: a child that says so again gets no second mapping.
        if (previewTaken_)
            return;
        previewTaken_ = true;
        // No larger than a preview of the picture, checked before it is mapped: of the
        // largest picture while the picture's size is not told yet.
        const QSize claimed = ClaimedSize(preview_);
        const bool fits = coming_.isNull()
                              ? PreviewFits(claimed, maxSide_, maxSide_)
                              : PreviewFits(claimed, coming_.width(), coming_.height());
        if (claimed.isValid() && !fits) {
            End(QString::fromUtf8(kHostile));
            return;
        }
        const int side = coming_.isNull() ? maxSide_ : std::max(coming_.width(), coming_.height());
        if (QImage p = MapHandedOver(preview_, QSize(PreviewSide(side), PreviewSide(side)));
            !p.isNull()) {
            previewSize_ = p.size();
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
        if (previewSize_.isValid() && !PreviewFits(previewSize_, told.width, told.height)) {
            news = News{};
            End(QString::fromUtf8(kHostile));
            return;
        }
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
    for (;;) {
        if (!finished_) {
            ReadErrors();
            ReadPipe(news);
            // Records the child wrote just before it ended are read once it has.
            if (!finished_ && TryReap())
                ReadPipe(news);
        }
        if (!finished_) {
            const qint64 now = Now();
            if (now >= deadline_)
                End(QStringLiteral("デコーダー プログラムが %1 秒以内に終わりませんでした。")
                        .arg(double(deadlineMs) / 1000));
            else if (pipeClosedAt_ && now >= pipeClosedAt_ + kEndingMs)
                End(QStringLiteral("デコーダー プログラムが知らせの経路を閉じたまま終わりませんでし"
                                   "た。"));
        }
        if (finished_ || !wait)
            break;
        pollfd p[3] = {{pipe_, POLLIN, 0}, {pidfd_, POLLIN, 0}, {errors_, POLLIN, 0}};
        ::poll(p, 3, int(std::clamp<qint64>(NextCheck() - Now(), 0, 1000)));
    }
    if (finished_) {
        ReadErrors();
        CloseFd(pipe_);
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
        if (!result_.isNull() && previewSize_.isValid() &&
            !PreviewFits(previewSize_, result_.width(), result_.height()))
            result_ = QImage(); // a preview larger than one of this picture: a hostile child
        if (!result_.isNull())
            NoteMemoryFileBytes(size_t(kPixelsAt + result_.sizeInBytes()));
    }
    if (result_.isNull())
        ThrowUndecodable(path_, Why());
    return result_;
}

QString Decoding::Why() const {
    if (!endedBecause_.isEmpty())
        return endedBecause_;
    if (WIFSIGNALED(status_) && WTERMSIG(status_) == SIGXCPU)
        return QStringLiteral("時間の上限 (CPU 時間 %1 秒) を超えました。").arg(ChildCpuSeconds());
    if (WIFSIGNALED(status_))
        return QStringLiteral("デコーダー プログラムが異常終了しました (シグナル %1: %2)。")
            .arg(WTERMSIG(status_))
            .arg(QString::fromLocal8Bit(::strsignal(WTERMSIG(status_))));
    if (WIFEXITED(status_) && WEXITSTATUS(status_) == kExitNotHandedOver)
        return QStringLiteral("デコーダー プログラムが読んだ画像を渡せませんでした。");
    if (WIFEXITED(status_) && WEXITSTATUS(status_) == kExitRefused) {
        const QString why = HandedFailure(image_);
        return why.isEmpty() ? QStringLiteral("データが壊れているか、読めない形式です。") : why;
    }
    if (WIFEXITED(status_) && WEXITSTATUS(status_) != 0)
        return QStringLiteral("デコーダー プログラムが異常終了しました (終了コード %1)。")
            .arg(WEXITSTATUS(status_));
    return QString::fromUtf8(kHostile);
}

} // namespace opening
