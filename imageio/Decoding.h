#pragma once

#include <QImage>
#include <QString>
#include <sys/types.h>

namespace imageio {

struct Progress;

// One file being decoded in the decoder program (SetDecoderProgram). A failure is the
// decoding message and nothing else.
class Decoding {
public:
    // Opens the file and starts. Throws ui::EFileError when it cannot be opened and the
    // decoding message when it is no regular file or the decoder program cannot be started
    // (the detail says which program and why).
    // With `preview`, the decoder program sends a reduced picture first where it has one.
    Decoding(const QString& path, int maxSide, bool preview);
    ~Decoding(); // a child still at work is ended
    Decoding(const Decoding&) = delete;
    Decoding& operator=(const Decoding&) = delete;

    // Readable whenever the child has news; -1 when there is no child.
    int NotifyFd() const { return pipe_; }

    struct News {
        QImage preview; // null when none came
        // The picture as it comes: its first `rows` rows hold pixels (null when none are
        // told of yet). Its pixels go on changing below those rows until the end.
        QImage coming;
        int rows = 0;
        bool finished = false;
    };
    // What the child has done since the last call, without blocking; with `wait`, blocks
    // until it has ended.
    News Read(bool wait);
    // Once finished: the image, or throws the decoding message.
    QImage Result();
    // Whether the child ended other than by decoding or refusing the file (a signal, a
    // sanitizer's report): for diagnostics and the fuzzer, the window treats both alike.
    bool ChildCrashed() const { return crashed_; }
    // Of those, whether a signal ended it (a fault in a library), not a sanitizer's report.
    bool ChildSignalled() const { return signalled_; }

private:
    void Reap(bool kill);
    // One record the child told, taken into `news`.
    void Take(const Progress& told, News& news);
    // Why it failed, for the person: the child's own reason, or how the child ended.
    QString Why() const;

    QString path_;
    int maxSide_;
    pid_t child_ = -1;
    int pipe_ = -1, image_ = -1, preview_ = -1;
    bool finished_ = false, failed_ = false, crashed_ = false, signalled_ = false;
    bool timedOut_ = false;
    int status_ = 0; // as waitpid gave it
    bool previewTaken_ = false;
    // A record still coming (a Progress), and the rows told of so far.
    unsigned char told_[32] = {};
    size_t toldBytes_ = 0;
    QImage coming_;
    int rows_ = 0;
    bool comingRefused_ = false;
    qint64 deadline_ = 0; // ms since the epoch, when a child still at work is ended
    QImage result_;
};

} // namespace imageio
