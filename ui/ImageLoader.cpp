/*
 * Runs one image decoding at a time from the event loop and hands its results to the callbacks.
 * Start creates the decoding, and Watch ties its descriptors and next check time to Heard, which
 * runs Take through Dispatch. Take reads the news, shows a preview or rows, and then either
 * watches again or ends the open. Both a new Start and the end of an open go through Cancel, which
 * puts all the shared state back to Idle.
 */
#include "ImageLoader.h"

#include "Application.h"
#include "BusyCursor.h"

#include "decoding/DecoderProgram.h"
#include "decoding/Decoding.h"
#include "decoding/HandedMemory.h"

#include "base/Trace.h"

#include <QDateTime>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <limits>
#include <malloc.h>

namespace ui {

ImageLoader::ImageLoader() {
    // Pictures come in memory files, which a bitmap copies a page at a time as it edits.
    Bitmap::SetCopyOnWrite(&imageio::CopyOnWrite);
}
ImageLoader::~ImageLoader() = default;

void ImageLoader::Expect() {
    imageio::PrepareDecoder();
}

void ImageLoader::Start(const QString& path) {
    // Comes first so that if creating the decoding throws, the loader is left Idle with nothing of
    // the former open.
    Cancel();
    decoding_ = std::make_unique<imageio::Decoding>(path, MaxBitmapSide, true);
    state_ = Open::Decoding;
    check_ = std::make_unique<QTimer>();
    check_->setSingleShot(true);
    check_->setTimerType(Qt::PreciseTimer);
    connect(check_.get(), &QTimer::timeout, this, [this] { Heard(); });
    Watch();
    working_ = std::make_unique<BusyCursor>(BusyCursor::Working);
}

void ImageLoader::Watch() {
    if (!decoding_)
        return;
    const int fds[] = {decoding_->NotifyFd(), decoding_->EndFd(), decoding_->ErrorFd()};
    // A descriptor the decoding has closed goes; this may run from a notifier's own signal.
    for (auto& n : notifiers_)
        if (n && std::find(std::begin(fds), std::end(fds), int(n->socket())) == std::end(fds)) {
            n->setEnabled(false);
            n.release()->deleteLater();
        }
    // The slots emptied by release() are removed only now, as erasing inside the loop would upset
    // its iteration.
    std::erase(notifiers_, nullptr);
    for (const int fd : fds) {
        if (fd < 0 || std::any_of(notifiers_.begin(), notifiers_.end(),
                                  [fd](const auto& n) { return n->socket() == fd; }))
            continue;
        auto n = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(n.get(), &QSocketNotifier::activated, this, [this] { Heard(); });
        notifiers_.push_back(std::move(n));
    }
    // A time already past gives a wait of 0, so Heard runs from the event loop at once; with no
    // positive time the timer is left as it is.
    const qint64 next = decoding_->NextCheck();
    if (next > 0)
        check_->start(int(std::clamp<qint64>(next - QDateTime::currentMSecsSinceEpoch(), 0,
                                             std::numeric_limits<int>::max())));
}

void ImageLoader::Cancel() {
    for (auto& n : notifiers_) {
        // This may run from a notifier's own signal.
        n->setEnabled(false);
        n.release()->deleteLater();
    }
    notifiers_.clear();
    if (check_)
        check_.release()->deleteLater();
    decoding_.reset(); // ends the child
    working_.reset();
    rowsLater_.reset();
    coming_ = QImage();
    rows_ = rowsShown_ = 0;
    rowsShownAt_ = 0;
    state_ = Open::Idle;
}

void ImageLoader::Show(Open to) {
    // Only the step out of Decoding counts, so going from rows to a preview does not call
    // OnShowing again.
    const bool first = state_ == Open::Decoding;
    state_ = to;
    if (first && OnShowing)
        OnShowing();
}

void ImageLoader::ShowRows() {
    if (state_ == Open::Idle || state_ == Open::ShowingPreview || coming_.isNull() ||
        rows_ <= rowsShown_ || !OnRows)
        return;
    Show(Open::ShowingRows);
    rowsShown_ = rows_;
    rowsShownAt_ = QDateTime::currentMSecsSinceEpoch();
    OnRows(Bitmap(coming_), rows_);
    base::TraceMade([this] {
        return QStringLiteral("window: rows shown %1/%2").arg(rows_).arg(coming_.height());
    });
}

void ImageLoader::Heard() {
    const bool wasPending = Pending();
    Dispatch([this] { Take(); });
    if (wasPending && !Pending()) { // it ended here, finished or failed
        // The pictures let go of leave freed heap that malloc would keep.
        QThreadPool::globalInstance()->start([] { ::malloc_trim(0); });
        if (OnEnded)
            OnEnded();
    }
}

void ImageLoader::Take() {
    if (!decoding_)
        return;
    const imageio::Decoding::News news = decoding_->Read(false);
    if (!news.preview.isNull() && OnPreview && !news.finished) {
        Show(Open::ShowingPreview); // the whole picture, sooner than its rows
        OnPreview(Bitmap(news.preview));
    }
    if (!news.coming.isNull() && !news.finished) {
        coming_ = news.coming;
        rows_ = news.rows;
        // With rows last shown at 1000 ms, news at 1040 leaves 110 ms to wait, while news at 1200
        // gives -50 and is shown at once. A timer already running is left alone, because ShowRows
        // takes the newest rows when it fires.
        const qint64 after = rowsShownAt_ + kRowsEveryMs - QDateTime::currentMSecsSinceEpoch();
        if (rowsShown_ == 0 || after <= 0) {
            ShowRows();
        } else if (!rowsLater_) {
            rowsLater_ = std::make_unique<QTimer>();
            rowsLater_->setSingleShot(true);
            rowsLater_->setTimerType(Qt::PreciseTimer);
            connect(rowsLater_.get(), &QTimer::timeout, this, [this] { ShowRows(); });
            rowsLater_->start(int(after));
        } else if (!rowsLater_->isActive()) {
            rowsLater_->start(int(after));
        }
    }
    // Watched anew after each read, since the descriptors and the next check time may have
    // changed.
    if (!news.finished) {
        Watch();
        return;
    }
    // Moved out before Cancel, which would otherwise destroy the decoding with its result unread.
    // The callbacks below then find the loader Idle and can start another file.
    const std::unique_ptr<imageio::Decoding> done = std::move(decoding_);
    Cancel();
    QImage image;
    try {
        image = done->Result();
    } catch (...) {
        if (OnFailed)
            OnFailed();
        // Passed on to the Dispatch call in Heard, after which OnEnded still runs.
        throw;
    }
    if (OnLoaded)
        OnLoaded(Bitmap(std::move(image)));
}

} // namespace ui
