#pragma once

// One open, from the file chosen to its picture in the views, as the window sees it: the
// decoding in the decoder program with its deadline and the descriptors it is watched on,
// the phase it is in, the views as they were before it showed anything, and the gestures
// made meanwhile. Nothing here waits for the child: its news, its end and its deadline all
// come through the event loop, and each reaches the window as one Update.

#include "raster/Bitmap.h"
#include "ui/ImageView.h"

#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

class QSocketNotifier;
class QTimer;
namespace ui {
class BusyCursor;
}

namespace opening {

class Decoding;

// A likeness of the whole picture, before its rows (a JPEG's at an eighth of its size).
struct Preview {
    ui::Bitmap picture;
};
// The picture as it comes, its first `rows` rows decoded: a few times a second while no
// preview is shown, the first rows at once.
struct Rows {
    ui::Bitmap coming;
    int rows = 0;
};
// The picture, whole.
struct Loaded {
    QString path;
    ui::Bitmap picture;
};
// The open failed: the views are as they were before it, and the error goes on to the
// error report once this is told.
struct Failed {};
using Update = std::variant<Preview, Rows, Loaded, Failed>;

// Where an open stands: nothing under way; decoding with nothing of it shown yet; its rows
// shown as they come; its preview shown (its rows are then not).
enum class Phase { Idle, Decoding, ShowingRows, ShowingPreview };

class Session : public QObject {
    Q_OBJECT
public:
    // The views an open shows its picture in (kept as they were from its first showing, put
    // back when it fails or is abandoned), and the one handler that hears every update.
    Session(ui::ImageView& original, ui::ImageView& work,
            std::function<void(const Update&)> update);
    ~Session() override;

    // A file is about to come (a dialog asks for one, one is dragged over the window): the
    // decoder program is started now to wait for it, rather than once it is there.
    static void Expect();
    // Starts on a file, abandoning an open under way first. A file that cannot be opened,
    // or a decoder program that cannot be started, throws here.
    void Start(const QString& path);
    // Ends an open under way: no update of it comes, the views are as before it, and the
    // gestures held for it run on the picture as it was.
    void Abandon();

    Phase State() const { return phase_; }
    // Whether no open is under way, no other child work holds the gestures, and no gesture
    // held for one waits to run.
    bool Settled() const {
        return phase_ == Phase::Idle && !otherWork_ && held_.empty() && !runningHeld_;
    }
    // Other child work (a save) under way: gestures are held while it runs, as during an
    // open, and run in order once it has ended.
    void HoldFor(bool otherWork);
    // Whether gestures are held, to run once the open has ended.
    bool Holding() const { return !held_.empty(); }
    // Runs `gesture` now where settled; else holds it, to run in order once the open has
    // ended (on the new picture, or on the one before when it failed or was abandoned), so
    // that the window never waits for a child.
    void WhenSettled(std::function<void()> gesture);

    // How long after rows are shown the next are, at the soonest.
    static constexpr int kRowsEveryMs = 150;

private:
    // What the child did, from the event loop; the end's updates run here.
    void Heard();
    void Take();
    void ShowRows();
    // Moves to `to`; the views are kept as they are when the open first shows something.
    void Show(Phase to);
    // Watches the descriptors the decoding has open, and wakes at its next check.
    void Watch();
    // Ends the decoding, its watchers and its cursor; no update runs.
    void Stop();
    void RestoreViews();
    void RunHeld();

    ui::ImageView& original_;
    ui::ImageView& work_;
    std::function<void(const Update&)> update_;
    QString path_;
    Phase phase_ = Phase::Idle;
    std::unique_ptr<opening::Decoding> decoding_;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers_;
    std::unique_ptr<QTimer> check_;
    std::unique_ptr<ui::BusyCursor> working_;
    // The rows told of and not shown yet, and when rows were last shown.
    QImage coming_;
    int rows_ = 0, rowsShown_ = 0;
    qint64 rowsShownAt_ = 0;
    std::unique_ptr<QTimer> rowsLater_;
    // What the views showed before a preview or the first rows replaced it.
    std::optional<std::pair<ui::ImageView::Shown, ui::ImageView::Shown>> shownBefore_;
    std::deque<std::function<void()>> held_;
    bool runningHeld_ = false;
    bool otherWork_ = false;
};

} // namespace opening
