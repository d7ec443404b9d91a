#pragma once

// One save, from the name chosen to the file in place, as the window sees it: the trim
// handed to the encoder program, the file it writes beside the target, its progress, its
// deadline and its end. Nothing here waits for the child: its news and its end come through
// the event loop, and the end reaches the window as one Outcome.

#include "AtomicFile.h"
#include "Savable.h"

#include "handover/Progress.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <sys/types.h>
#include <thread>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace child {
class Standby;
}

namespace saving {

child::Standby& WaitingEncoders();
const std::vector<QByteArray>& EncoderEnvironment();

// Where a trim's pixels lie already in a memory file (rows of a picture handed over): a
// read-only descriptor, taken by the save, and the first pixel's offset. The child maps them
// there, and nothing is copied.
struct TrimMemory {
    int fd = -1;
    int64_t offset = 0;
};

struct Outcome {
    bool saved = false;
    bool cancelled = false; // by the person: no message
    QString failure;        // "path: why", for the message's detail
    long childPeakKb = 0;   // the encoder program's peak resident memory: for the benchmarks
};

class Saving : public QObject {
    Q_OBJECT
public:
    // Hands `trim` to the encoder program to be saved as `path` (its kind by the extension).
    // What fails at once (no trim, an extension no writer has, a folder that cannot be
    // written, no encoder program) throws base::Exception with "path: why", the file of
    // that name untouched. `progress` hears the rows encoded so far; `done` the end, once.
    Saving(const QImage& trim, const QString& path, TrimMemory memory,
           std::function<void(int, int)> progress, std::function<void(const Outcome&)> done);
    ~Saving() override; // a save under way is cancelled
    Saving(const Saving&) = delete;
    Saving& operator=(const Saving&) = delete;

    // Ends the save under way: the child ended, the temporary file gone, the old file as it
    // was; `done` hears it as cancelled.
    void Cancel();
    // Blocks until the save has ended (for programs without an event loop); the outcome.
    Outcome Wait();
    bool Finished() const { return finished_; }

    // How long a child may take before it is ended: the slowest kind on the largest trim.
    static qint64 Deadline();
    static void SetDeadline(qint64 ms);

private:
    // Hands the trim to the encoder program, once its pixels are in a memory file; throws as
    // the constructor does.
    void Launch();
    // The copy made beside is done.
    void Copied();
    static bool OnTheEventLoop();
    void Heard();
    // Reads what the child told; true once it has ended.
    bool Read();
    // Everything `fd` holds now, to `take`; closed once the child's end of it is.
    void Drain(int& fd, const std::function<void(const unsigned char*, size_t)>& take);
    void Watch();
    void Finish(Outcome outcome);
    Outcome Ended(int status);
    QString Why(int status) const;

    QString path_;
    SavedKind kind_;
    AtomicFile file_;
    QImage image_; // held until the child has its pixels
    int pixels_ = -1;
    int64_t pixelsAt_ = 0;
    std::thread copier_;
    int copy_ = -1, copied_ = -1;
    std::unique_ptr<QSocketNotifier> copiedNotifier_;
    std::function<void(int, int)> progress_;
    std::function<void(const Outcome&)> done_;
    pid_t child_ = -1;
    int pidfd_ = -1, pipe_ = -1, errors_ = -1, failure_ = -1;
    int height_ = 0;
    qint64 deadline_ = 0;
    qint64 written_ = -1; // as the child told it
    long childPeakKb_ = 0;
    imageio::ProgressRecords told_;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers_;
    std::unique_ptr<QTimer> check_;
    bool finished_ = false;
    Outcome outcome_;
};

// Saves `image` as `path` through the encoder program and waits for it: for programs
// without a window. Throws base::Exception with "path: why" on any failure.
void SaveImageFile(const QImage& image, const QString& path);

} // namespace saving
