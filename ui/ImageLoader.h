#pragma once

#include "raster/Bitmap.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;
class QTimer;
namespace imageio {
class Decoding;
}

namespace ui {

class BusyCursor;

// Opens image files for the views without stopping the window: the decoder program decodes
// while the window goes on, a preview comes first where the kind has one, and the full
// picture follows. Nothing here waits for the child: its news, its end and its deadline all
// come through the event loop.
class ImageLoader : public QObject {
    Q_OBJECT
public:
    ImageLoader();
    ~ImageLoader() override;

    // Each called at most once a file, OnPreview before OnLoaded. OnFailed runs just before
    // the failure reaches the error report; OnEnded once the open has ended either way (not
    // when it is cancelled), after the error report.
    std::function<void(const Bitmap& preview)> OnPreview;
    // The picture as it comes, its first `rows` rows decoded (the rest not yet): a few times
    // a second while no preview is shown, the first rows at once.
    std::function<void(const Bitmap& coming, int rows)> OnRows;
    std::function<void(const Bitmap& image)> OnLoaded;
    std::function<void()> OnFailed;
    std::function<void()> OnEnded;
    // Once an open first shows something of its picture, before that OnPreview or OnRows.
    std::function<void()> OnShowing;

    // A file is about to come (a dialog asks for one, one is dragged over the window): the
    // decoder program is started now to wait for it, rather than once it is there.
    static void Expect();
    // Starts on a file, abandoning one still at work (no callback of it runs). A file that
    // cannot be opened, or a decoder program that cannot be started, throws here.
    void Start(const QString& path);
    // Where an open stands: nothing under way; decoding with nothing of it shown yet; its
    // rows shown as they come; its preview shown (its rows are then not). The views and the
    // handlers read what may be done from this alone.
    enum class Open { Idle, Decoding, ShowingRows, ShowingPreview };
    Open State() const { return state_; }
    bool Pending() const { return state_ != Open::Idle; }
    // Ends the decoding; no callback runs.
    void Cancel();

    // How long after rows are shown the next are, at the soonest.
    static constexpr int kRowsEveryMs = 150;

private:
    // What the child did, from the event loop; the end's callbacks run here.
    void Heard();
    void Take();
    void ShowRows();
    // Moves to `to`, telling OnShowing when the open first shows something.
    void Show(Open to);
    // Watches the descriptors the decoding has open, and wakes at its next check.
    void Watch();

    std::unique_ptr<imageio::Decoding> decoding_;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers_;
    std::unique_ptr<QTimer> check_;
    std::unique_ptr<BusyCursor> working_;
    // The rows told of and not shown yet, and when rows were last shown.
    QImage coming_;
    int rows_ = 0, rowsShown_ = 0;
    qint64 rowsShownAt_ = 0;
    Open state_ = Open::Idle;
    std::unique_ptr<QTimer> rowsLater_;
};

} // namespace ui
