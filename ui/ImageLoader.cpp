#include "ImageLoader.h"

#include "Application.h"
#include "BusyCursor.h"

#include "imageio/Decoding.h"
#include "imageio/Sandbox.h"

#include <QSocketNotifier>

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
}

void ImageLoader::Take(bool wait) {
    if (!decoding_)
        return;
    const imageio::Decoding::News news = decoding_->Read(wait);
    if (!news.preview.isNull() && OnPreview && !news.finished)
        OnPreview(Bitmap(news.preview));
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
