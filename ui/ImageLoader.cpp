#include "ImageLoader.h"

#include "Application.h"
#include "BusyCursor.h"

#include "imageio/Decoding.h"
#include "imageio/Sandbox.h"

#include "base/Trace.h"

#include <QDateTime>
#include <QSocketNotifier>
#include <QTimer>

namespace ui {

ImageLoader::ImageLoader() = default;
ImageLoader::~ImageLoader() = default;

void ImageLoader::Expect() {
    imageio::PrepareDecoder();
}

void ImageLoader::Start(const QString& path) {
    Cancel();
    auto decoding = std::make_unique<imageio::Decoding>(path, MaxBitmapSide, true);
    decoding_ = std::move(decoding);
    notifier_ = std::make_unique<QSocketNotifier>(decoding_->NotifyFd(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this,
            [this] { Dispatch([this] { Take(false); }); });
    working_ = std::make_unique<BusyCursor>(BusyCursor::Working);
}

void ImageLoader::Wait() {
    if (!decoding_)
        return;
    BusyCursor busy;
    Take(true);
}

void ImageLoader::Cancel() {
    if (notifier_) {
        // This may run from the notifier's own signal.
        notifier_->setEnabled(false);
        notifier_.release()->deleteLater();
    }
    decoding_.reset(); // ends the child
    working_.reset();
    rowsLater_.reset();
    coming_ = QImage();
    rows_ = rowsShown_ = 0;
    rowsShownAt_ = 0;
    previewShown_ = false;
}

void ImageLoader::ShowRows() {
    if (!decoding_ || previewShown_ || coming_.isNull() || rows_ <= rowsShown_ || !OnRows)
        return;
    rowsShown_ = rows_;
    rowsShownAt_ = QDateTime::currentMSecsSinceEpoch();
    OnRows(Bitmap(coming_), rows_);
    base::TraceMade([this] {
        return QStringLiteral("window: rows shown %1/%2").arg(rows_).arg(coming_.height());
    });
}

void ImageLoader::Take(bool wait) {
    if (!decoding_)
        return;
    const imageio::Decoding::News news = decoding_->Read(wait);
    if (!news.preview.isNull() && OnPreview && !news.finished) {
        previewShown_ = true; // the whole picture, sooner than its rows
        OnPreview(Bitmap(news.preview));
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
    if (!news.finished)
        return;
    const std::unique_ptr<imageio::Decoding> done = std::move(decoding_);
    Cancel();
    QImage image;
    try {
        image = done->Result();
    } catch (...) {
        if (OnFailed)
            OnFailed();
        throw;
    }
    if (OnLoaded)
        OnLoaded(Bitmap(std::move(image)));
}

} // namespace ui
