#include "Session.h"

#include "DecoderProgram.h"
#include "Decoding.h"
#include "HandedMemory.h"

#include "base/Trace.h"
#include "ui/Application.h"
#include "ui/BusyCursor.h"

#include <QDateTime>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <limits>
#include <malloc.h>

namespace opening {

namespace {

// Pictures come in memory files, which a bitmap copies a page at a time as it edits.
ui::Bitmap Handed(QImage image) {
    return ui::Bitmap(std::move(image), &opening::CopyOnWrite);
}

} // namespace

Session::Session(ui::ImageView& original, ui::ImageView& work,
                 std::function<void(const Update&)> update)
    : original_(original), work_(work), update_(std::move(update)) {}

Session::~Session() = default;

void Session::Expect() {
    opening::PrepareDecoder();
}

void Session::Start(const QString& path) {
    Abandon();
    decoding_ = std::make_unique<opening::Decoding>(path, ui::MaxBitmapSide, true);
    // The next decoder program starts while this one decodes: an open that follows at once
    // finds it started and waiting.
    opening::PrepareDecoder();
    path_ = path;
    phase_ = Phase::Decoding;
    check_ = std::make_unique<QTimer>();
    check_->setSingleShot(true);
    check_->setTimerType(Qt::PreciseTimer);
    connect(check_.get(), &QTimer::timeout, this, [this] { Heard(); });
    Watch();
    working_ = std::make_unique<ui::BusyCursor>(ui::BusyCursor::Working);
}

void Session::Abandon() {
    if (phase_ == Phase::Idle)
        return;
    Stop();
    RestoreViews();
    RunHeld(); // on the picture as it was
}

void Session::WhenSettled(std::function<void()> gesture) {
    if (Settled())
        gesture();
    else
        held_.push_back(std::move(gesture));
}

void Session::HoldFor(bool otherWork) {
    otherWork_ = otherWork;
    if (!otherWork)
        RunHeld();
}

void Session::RunHeld() {
    if (runningHeld_)
        return; // a held save's message box runs the event loop: the loop below goes on
    runningHeld_ = true;
    while (!held_.empty() && phase_ == Phase::Idle && !otherWork_) {
        const std::function<void()> gesture = std::move(held_.front());
        held_.pop_front();
        ui::Dispatch(gesture); // its errors reported as the event loop reports a handler's
    }
    runningHeld_ = false;
}

void Session::Watch() {
    if (!decoding_)
        return;
    const int fds[] = {decoding_->NotifyFd(), decoding_->EndFd(), decoding_->ErrorFd()};
    // A descriptor the decoding has closed goes; this may run from a notifier's own signal.
    for (auto& n : notifiers_)
        if (n && std::find(std::begin(fds), std::end(fds), int(n->socket())) == std::end(fds)) {
            n->setEnabled(false);
            n.release()->deleteLater();
        }
    std::erase(notifiers_, nullptr);
    for (const int fd : fds) {
        if (fd < 0 || std::any_of(notifiers_.begin(), notifiers_.end(),
                                  [fd](const auto& n) { return n->socket() == fd; }))
            continue;
        auto n = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(n.get(), &QSocketNotifier::activated, this, [this] { Heard(); });
        notifiers_.push_back(std::move(n));
    }
    const qint64 next = decoding_->NextCheck();
    if (next > 0)
        check_->start(int(std::clamp<qint64>(next - QDateTime::currentMSecsSinceEpoch(), 0,
                                             std::numeric_limits<int>::max())));
}

void Session::Stop() {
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
    phase_ = Phase::Idle;
}

void Session::Show(Phase to) {
    if (phase_ == Phase::Decoding) {
        shownBefore_.emplace(original_.Save(), work_.Save());
        // The frame belongs to the picture it was drawn on, not to the one coming.
        work_.SetOutline({}, 0, 0, 0);
    }
    phase_ = to;
}

void Session::RestoreViews() {
    if (!shownBefore_)
        return;
    original_.Restore(std::move(shownBefore_->first));
    work_.Restore(std::move(shownBefore_->second));
    shownBefore_.reset();
}

void Session::ShowRows() {
    if (phase_ == Phase::Idle || phase_ == Phase::ShowingPreview || coming_.isNull() ||
        rows_ <= rowsShown_)
        return;
    Show(Phase::ShowingRows);
    rowsShown_ = rows_;
    rowsShownAt_ = QDateTime::currentMSecsSinceEpoch();
    update_(Rows{Handed(coming_), rows_});
    base::TraceMade([this] {
        return QStringLiteral("window: rows shown %1/%2").arg(rows_).arg(coming_.height());
    });
}

void Session::Heard() {
    const bool wasUnderWay = phase_ != Phase::Idle;
    ui::Dispatch([this] { Take(); });
    if (wasUnderWay && phase_ == Phase::Idle) { // it ended here, finished or failed
        // The pictures let go of leave freed heap that malloc would keep.
        QThreadPool::globalInstance()->start([] { ::malloc_trim(0); });

        RunHeld();
    }
}

void Session::Take() {
    if (!decoding_)
        return;
    const opening::Decoding::News news = decoding_->Read(false);
    if (!news.preview.isNull() && !news.finished) {
        Show(Phase::ShowingPreview); // the whole picture, sooner than its rows
        update_(Preview{Handed(news.preview)});
    }
    if (!news.coming.isNull() && !news.finished) {
        coming_ = news.coming;
        rows_ = news.rows;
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
    if (!news.finished) {
        Watch();
        return;
    }
    const std::unique_ptr<opening::Decoding> done = std::move(decoding_);
    Stop();
    QImage image;
    try {
        image = done->Result();
    } catch (...) {
        RestoreViews();
        update_(Failed{});
        throw;
    }
    shownBefore_.reset();
    update_(Loaded{path_, Handed(std::move(image))});
}

} // namespace opening
