/*
 * Runs a save as a chain of steps around one child process. The constructor checks the request,
 * opens the temporary file and gets the pixels into a memory file; Launch then gives the
 * descriptors to a waiting or newly started encoder. From there Read does the work, called by
 * Heard on the event loop or by Wait without one: it drains the pipes, reaps the child and watches
 * the deadline. Ended checks the written file and commits it, and Finish reports the Outcome.
 * Finish may lead to this object's destruction, so its callers touch no member afterwards.
 */
#include "Saving.h"

#include "EncoderProgram.h"

#include "base/Exception.h"
#include "base/Sanitizers.h"
#include "base/SysUtils.h"
#include "base/Trace.h"
#include "child/Child.h"
#include "handover/HandOver.h"
#include "handover/Trim.h"
#include "pixels/KeptFormat.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace saving {

using base::Exception;
using child::CloseFd;
using namespace imageio;

namespace {

qint64 Now() {
    return QDateTime::currentMSecsSinceEpoch();
}

// AVIF and JPEG XL on the largest trim take minutes on two cores; a child that takes more
// has stopped working.
qint64 deadlineMs = qint64{15} * 60 * 1000;

constexpr unsigned kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
// From this size, a trim's copy is made on a thread of its own: 16 MiB take the window's
// thread a few milliseconds.
constexpr qsizetype kCopyBesideBytes = qsizetype{16} << 20;

// A memory file the child can read and never change.
int SealedCopy(const char* name, const uchar* bytes, size_t n) {
    // Without MFD_ALLOW_SEALING the file would start out sealed against new seals, and F_ADD_SEALS
    // would fail.
    int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    // The seals go on last, since F_SEAL_WRITE and F_SEAL_GROW would refuse the sizing and writing
    // before them. Callers take a negative result as failure, which relies on CloseFd resetting
    // fd.
    if (::ftruncate(fd, off_t(n)) != 0 || !WriteAllAt(fd, bytes, n, 0) ||
        ::fcntl(fd, F_ADD_SEALS, kSealed) != 0)
        CloseFd(fd);
    return fd;
}

} // namespace

qint64 Saving::Deadline() {
    return deadlineMs;
}

// One value for all saves. A save already launched keeps the deadline_ it worked out in Launch.
void Saving::SetDeadline(qint64 ms) {
    deadlineMs = ms;
}

Saving::Saving(const QImage& trim, const QString& path, TrimMemory memory,
               std::function<void(int, int)> progress, std::function<void(const Outcome&)> done)
    : path_(path), file_(path), progress_(std::move(progress)), done_(std::move(done)) {
    child::SweepGone();
    // Closes the caller's descriptor on every way out, throws included, unless the exchange below
    // has moved it into pixels_ and left -1 here.
    struct Taken {
        int& fd;
        ~Taken() { CloseFd(fd); }
    } takenMemory{memory.fd};
    auto fail = [&](const QString& why) {
        throw Exception(QStringLiteral("%1: %2").arg(path, why));
    };
    if (trim.isNull())
        fail(QStringLiteral("まだ何も切り抜かれていません"));
    const Savable* as = SavableAs(path);
    if (!as)
        fail(QStringLiteral("拡張子「%1」で保存する形式がありません")
                 .arg(base::ExtractFileExt(path).mid(1).toLower()));
    kind_ = as->kind;
    // An icon directory holds sides of 256 at most.
    if (kind_ == SavedKind::Ico && (trim.width() > 256 || trim.height() > 256))
        fail(QStringLiteral("アイコンは一辺 256 ピクセルまでです"));
    if (EncoderProgram().isEmpty())
        fail(QStringLiteral("エンコーダー プログラムが設定されていません。"));
    const QImage image = InKeptFormat(trim);
    // Opened after the checks above, so that a refused request creates no temporary file. If
    // something later throws, the destructor of file_ removes it.
    if (!file_.Open())
        fail(file_.Failure());
    height_ = image.height();

    // The pixels where they lie, or else a sealed copy of them: a large one made beside, so
    // that the window's thread never waits for it.
    image_ = image;
    // The memory file holds the trim as it was passed in. Equal addresses show that InKeptFormat
    // converted nothing; after a conversion the file would hold the wrong pixels, and a copy is
    // made instead.
    if (memory.fd >= 0 && image.constBits() == trim.constBits()) {
        pixels_ = std::exchange(memory.fd, -1);
        pixelsAt_ = memory.offset;
        base::Trace("window: trim handed over where it lies");
    } else if (image.sizeInBytes() < kCopyBesideBytes || !OnTheEventLoop()) {
        // At four bytes a pixel, 2000 x 2000 is 16,000,000 bytes and is copied here, while 2048 x
        // 2048 is exactly 16 MiB and goes to the thread.
        pixels_ = SealedCopy("kadrel-trim", image.constBits(), size_t(image.sizeInBytes()));
    } else {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            fail(QStringLiteral("メモリが足りません"));
        copied_ = ends[0];
        // The thread reads image_ and writes copy_, so neither may be touched elsewhere until it
        // is joined. The byte is written even when the copy failed: Copied must run either way,
        // and Launch then finds the negative descriptor.
        copier_ = std::thread([this, done = ends[1]] {
            copy_ = SealedCopy("kadrel-trim", image_.constBits(), size_t(image_.sizeInBytes()));
            (void)!::write(done, "c", 1);
            ::close(done);
        });
        auto n = std::make_unique<QSocketNotifier>(copied_, QSocketNotifier::Read);
        connect(n.get(), &QSocketNotifier::activated, this, [this] { Copied(); });
        copiedNotifier_ = std::move(n);
        // Launch has not run yet: from here its failures reach the caller through done_, not as an
        // exception.
        return;
    }
    Launch();
}

// Tells whether this is the application's thread, not whether its loop is running. Wait therefore
// works without the notifiers and calls Copied itself.
bool Saving::OnTheEventLoop() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void Saving::Copied() {
    // The join comes before copy_ is read, as the byte in the pipe may arrive while the thread is
    // still finishing.
    if (copier_.joinable())
        copier_.join();
    if (copiedNotifier_)
        copiedNotifier_.release()->deleteLater(); // this may run from its own signal
    CloseFd(copied_);
    pixels_ = std::exchange(copy_, -1);
    // The constructor has long returned, so an exception would escape into the event loop; it
    // becomes a failed Outcome instead.
    try {
        Launch();
    } catch (const Exception& e) {
        file_.Cancel();
        Finish({false, false, e.Message()});
    }
}

void Saving::Launch() {
    auto fail = [&](const QString& why) {
        throw Exception(QStringLiteral("%1: %2").arg(path_, why));
    };
    const QString program = EncoderProgram();
    int head = ::memfd_create("kadrel-trim-head", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (head >= 0 && (!WriteTrimHeader(head, image_, kind_, pixelsAt_) ||
                      ::fcntl(head, F_ADD_SEALS, kSealed) != 0))
        CloseFd(head);
    // Left unsealed because the child writes its reason here; Why reads it once the child has
    // ended.
    failure_ = ::memfd_create("kadrel-save-failure", MFD_CLOEXEC);
    int news[2] = {-1, -1};
    // This side's copies of the pixels and the header are closed on every way out, whether the
    // child got them or not.
    struct Closer {
        int& a;
        int& b;
        ~Closer() {
            CloseFd(a);
            CloseFd(b);
        }
    } closeBoth{pixels_, head};
    // The pipe is made last, so when any of these fails there are no pipe ends to close. A copy
    // that failed earlier, here or on the thread, shows up as a negative pixels_.
    if (pixels_ < 0 || head < 0 || failure_ < 0 || ::pipe2(news, O_CLOEXEC) != 0)
        fail(QStringLiteral("メモリが足りません"));
    // The reading end must not block: Drain reads until nothing is left, and would otherwise hang
    // the window.
    pipe_ = news[0];
    ::fcntl(pipe_, F_SETFL, O_NONBLOCK);
    // The same order as the descriptor table given to Spawn below: header, pixels, saved file,
    // progress, failure.
    const int given[5] = {head, pixels_, file_.Descriptor(), news[1], failure_};
    child::Standby::Child w = WaitingEncoders().Take(program);
    if (w.pid > 0 && SendSave(w.socket, given)) {
        child_ = w.pid;
        errors_ = w.errors;
        CloseFd(w.socket);
    } else {
        // A waiting encoder that could not be given the job is ended, and a fresh one is started
        // in its place.
        if (w.pid > 0)
            child::EndChild(w.pid, -1);
        CloseFd(w.socket);
        CloseFd(w.errors);
        int error = 0;
        child_ = child::Spawn({QFile::encodeName(program)},
                              {{head, kTrimFd},
                               {pixels_, kTrimPixelsFd},
                               {file_.Descriptor(), kSavedFd},
                               {news[1], kSaveProgressFd},
                               {failure_, kSaveFailureFd}},
                              kEncoderFirstFreeFd, errors_, &error, EncoderEnvironment());
        if (child_ <= 0) {
            child_ = -1;
            ::close(news[1]);
            fail(QStringLiteral("エンコーダー プログラム %1 を起動できませんでした: %2")
                     .arg(program, QString::fromLocal8Bit(std::strerror(error))));
        }
    }
    ::close(news[1]); // from now on the pipe ends when the child does
    pidfd_ = child::PidFd(child_);
    // The time counts from the handing over; making the copy is not part of it.
    deadline_ = Now() + deadlineMs;
    base::Trace("window: trim handed to the encoder");
    if (OnTheEventLoop()) {
        check_ = std::make_unique<QTimer>();
        check_->setSingleShot(true);
        connect(check_.get(), &QTimer::timeout, this, [this] { Heard(); });
        for (const int fd : {pipe_, pidfd_, errors_}) {
            if (fd < 0)
                continue;
            auto n = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            connect(n.get(), &QSocketNotifier::activated, this, [this] { Heard(); });
            notifiers_.push_back(std::move(n));
        }
        Watch();
    }
}

// The thread is joined first, since it uses this object and destroying a joinable std::thread
// terminates the program. The child is ended in the body, before file_ is destroyed and removes
// the temporary file. done_ is not called.
Saving::~Saving() {
    if (copier_.joinable())
        copier_.join();
    CloseFd(copy_);
    CloseFd(copied_);
    CloseFd(pixels_);
    if (child_ > 0)
        child::EndChild(child_, pidfd_);
    else
        CloseFd(pidfd_);
    for (auto& n : notifiers_)
        n->setEnabled(false);
    CloseFd(pipe_);
    CloseFd(errors_);
    CloseFd(failure_);
}

void Saving::Watch() {
    if (!check_ || finished_)
        return;
    // Where the kernel gives no end descriptor, the end is looked for every 50 ms.
    const qint64 next = pidfd_ < 0 ? std::min(deadline_, Now() + 50) : deadline_;
    // A deadline already past gives 0, so the timer fires at once and Read ends the child.
    check_->start(int(std::clamp<qint64>(next - Now(), 0, std::numeric_limits<int>::max())));
}

void Saving::Heard() {
    if (finished_)
        return;
    // True means that Finish has run and done_ may have destroyed this object: return without
    // touching a member.
    if (Read())
        return;
    Watch();
}

void Saving::Drain(int& fd, const std::function<void(const unsigned char*, size_t)>& take) {
    while (fd >= 0) {
        unsigned char said[4096];
        const ssize_t n = ::read(fd, said, sizeof said);
        if (n > 0) {
            take(said, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) { // every copy of its writing end is closed: nothing more comes
            // A pipe at its end stays readable, so its notifier would fire without pause; it is
            // also turned off before the descriptor's number can be used again.
            for (auto& notifier : notifiers_)
                if (notifier->socket() == fd)
                    notifier->setEnabled(false);
            CloseFd(fd);
        }
        return;
    }
}

bool Saving::Read() {
    Drain(pipe_, [&](const unsigned char* said, size_t n) {
        told_.Take(said, n, [&](const Progress& p) {
            // Rows are held within the picture: 650 told for a height of 600 becomes 600. A kSaved
            // record carries the file's size in its bytesPerLine field, and Ended compares that
            // with the file.
            if (p.kind == kEncodedRows && progress_)
                progress_(std::clamp(p.rows, 0, height_), height_);
            else if (p.kind == kSaved)
                written_ = p.bytesPerLine;
        });
    });
    // Drained even when the text is dropped, so that a full pipe never stalls the child.
    Drain(errors_, [](const unsigned char* said, size_t n) {
        if (base::Tracing() || KADREL_UNDER_ASAN)
            (void)!::write(2, said, n);
    });
    int status = 0;
    if (child_ > 0 && child::TryReap(child_, status, &childPeakKb_)) {
        // Cleared before the inner Read, which then only drains: it can neither reap again nor
        // reach the deadline branch. Without that second pass, a kSaved record written between the
        // first drain and the exit would be lost and a good file refused.
        child_ = -1;
        Read(); // what it told just before it ended
        Outcome outcome = Ended(status);
        outcome.childPeakKb = childPeakKb_;
        Finish(std::move(outcome));
        return true;
    }
    // Looked at after the reaping, so a child that has already ended is judged by its result even
    // when the time is up.
    if (child_ > 0 && Now() >= deadline_) {
        child::EndChild(child_, pidfd_);
        child_ = -1;
        pidfd_ = -1;
        file_.Cancel();
        Finish({false, false,
                QStringLiteral("%1: エンコーダー プログラムが %2 秒以内に終わりませんでした。")
                    .arg(path_)
                    .arg(double(deadlineMs) / 1000)});
        return true;
    }
    return false;
}

Outcome Saving::Ended(int status) {
    auto failed = [&](const QString& why) {
        file_.Cancel();
        return Outcome{false, false, QStringLiteral("%1: %2").arg(path_, why)};
    };
    if (!WIFEXITED(status) || WEXITSTATUS(status) != kExitEncoded)
        return failed(Why(status));
    // What the child says it wrote must be what the file holds, and begin as its kind does.
    struct stat st {};
    QByteArray head(16, '\0');
    // pread leaves the file offset alone. A failed read gives an empty head, which matches no
    // kind.
    const ssize_t got = ::pread(file_.Descriptor(), head.data(), size_t(head.size()), 0);
    head.truncate(std::max<ssize_t>(got, 0));
    // written_ starts at -1, so a child that exits well without telling a size is refused too.
    if (written_ <= 0 || ::fstat(file_.Descriptor(), &st) != 0 || st.st_size != written_ ||
        !StartsAsKind(kind_, head))
        return failed(
            QStringLiteral("エンコーダー プログラムが書いたファイルが正しくありません。"));
    if (!file_.Commit())
        return failed(file_.Failure());
    base::Trace("window: saved");
    return Outcome{true, false, {}};
}

QString Saving::Why(int status) const {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        return QStringLiteral("時間の上限 (CPU 時間) を超えました。");
    if (WIFSIGNALED(status))
        return QStringLiteral("エンコーダー プログラムが異常終了しました (シグナル %1: %2)。")
            .arg(WTERMSIG(status))
            .arg(QString::fromLocal8Bit(::strsignal(WTERMSIG(status))));
    // The child's own words are in failure_, so this must run before Finish closes it.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExitNotEncoded) {
        const QString why = HandedFailure(failure_);
        return why.isEmpty() ? QStringLiteral("エンコードに失敗しました") : why;
    }
    return QStringLiteral("エンコーダー プログラムが異常終了しました (終了コード %1)。")
        .arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// done_ is moved into a local, so it is called once at most and the callable outlives this object
// if the call destroys it.
void Saving::Finish(Outcome outcome) {
    finished_ = true;
    outcome_ = std::move(outcome);
    for (auto& n : notifiers_)
        n->setEnabled(false);
    if (check_)
        check_->stop();
    CloseFd(pidfd_);
    CloseFd(failure_);
    // Last: the one told may let this go.
    if (auto done = std::move(done_))
        done(outcome_);
}

void Saving::Cancel() {
    if (finished_)
        return;
    if (copier_.joinable())
        copier_.join(); // the copy is not cut short: its memory file goes with it
    // The thread may already have written its byte; a live notifier would then run Copied and
    // launch an encoder for a cancelled save.
    if (copiedNotifier_)
        copiedNotifier_->setEnabled(false);
    // The child goes before the temporary file, so that nothing is still writing to it when it is
    // removed.
    if (child_ > 0)
        child::EndChild(child_, pidfd_);
    child_ = -1;
    pidfd_ = -1;
    file_.Cancel();
    Finish({false, true, {}});
}

// Returns outcome_ after done_ has run, so done_ must not destroy the object during this call.
Outcome Saving::Wait() {
    if (copier_.joinable())
        Copied();
    while (!finished_) {
        if (Read())
            break;
        // poll skips negative descriptors, so closed pipes do no harm. With 20 s left it sleeps at
        // most 1000 ms, or 50 ms without a pidfd, as then nothing signals the child's end.
        pollfd p[3] = {{pipe_, POLLIN, 0}, {pidfd_, POLLIN, 0}, {errors_, POLLIN, 0}};
        ::poll(p, 3, int(std::clamp<qint64>(deadline_ - Now(), 0, pidfd_ < 0 ? 50 : 1000)));
    }
    return outcome_;
}

void SaveImageFile(const QImage& image, const QString& path) {
    // The empty TrimMemory has no descriptor, so the pixels are copied. What fails at once throws
    // from this line, and later failures come back in the Outcome.
    Saving saving(image, path, {}, {}, {});
    const Outcome outcome = saving.Wait();
    if (!outcome.saved)
        throw Exception(outcome.failure);
}

} // namespace saving
