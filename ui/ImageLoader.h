#pragma once

#include "raster/Bitmap.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QSocketNotifier;
namespace imageio {
class Decoding;
}

namespace ui {

class BusyCursor;

// Opens image files for the views without stopping the window: the decoder program decodes
// while the window goes on, a preview comes first where the kind has one, and the full
// picture follows.
class ImageLoader : public QObject {
    Q_OBJECT
public:
    ImageLoader();
    ~ImageLoader() override;

    // Each called at most once a file, OnPreview before OnLoaded. OnFailed runs just before
    // the failure reaches the error report.
    std::function<void(const Bitmap& preview)> OnPreview;
    std::function<void(const Bitmap& image)> OnLoaded;
    std::function<void()> OnFailed;

    // A file is about to come (a dialog asks for one, one is dragged over the window): the
    // decoder program is started now to wait for it, rather than once it is there.
    static void Expect();
    // Starts on a file, abandoning one still at work (no callback of it runs). A file that
    // cannot be opened, or a decoder program that cannot be started, throws here.
    void Start(const QString& path);
    bool Pending() const { return decoding_ != nullptr; }
    // Waits under the busy cursor until the file is done; its callbacks have run when it
    // returns, or it throws the failure.
    void Wait();
    // Ends the decoding; no callback runs.
    void Cancel();

private:
    void Take(bool wait);

    std::unique_ptr<imageio::Decoding> decoding_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<BusyCursor> working_;
};

} // namespace ui
