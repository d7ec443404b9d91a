#pragma once

#include "handover/Progress.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <sys/types.h>

namespace opening {

// One file being decoded in the decoder program (SetDecoderProgram). A failure is the
// decoding message and nothing else. Nothing here waits for the child unless asked to: its
// news and its end are told by descriptors an event loop can watch, and a deadline kept
// here ends it whatever it does (silent, stopped, or gone quiet with its pipe closed).
class Decoding {
public:
    // Opens the file and starts. Throws base::EFileError when it cannot be opened and the
    // decoding message when it is no regular file or the decoder program cannot be started
    // (the detail says which program and why).
    // With `preview`, the decoder program sends a reduced picture first where it has one.
    Decoding(const QString& path, int maxSide, bool preview);
    ~Decoding(); // a child still at work is ended, and reaped once it has gone
    Decoding(const Decoding&) = delete;
    Decoding& operator=(const Decoding&) = delete;

    // Readable whenever the child has news or has closed its pipe; -1 once it has ended.
    int NotifyFd() const { return pipe_; }
    // Readable once the child has ended (-1 where the kernel gives no such descriptor).
    int EndFd() const { return pidfd_; }
    // Readable when the child writes to its standard error.
    int ErrorFd() const { return errors_; }
    // When Read must run again though no descriptor said anything (ms since the epoch): the
    // deadline, or sooner while a child that closed its pipe is given time to end.
    qint64 NextCheck() const;

    struct News {
        QImage preview; // null when none came
        // The picture as it comes: its first `rows` rows hold pixels (null when none are
        // told of yet). Its pixels go on changing below those rows until the end.
        QImage coming;
        int rows = 0;
        bool finished = false;
    };
    // What the child has done since the last call, without blocking; with `wait`, blocks
    // until it has ended, at the latest at the deadline.
    News Read(bool wait);
    // Once finished: the image, or throws the decoding message. Blocks until then when it
    // is not finished yet.
    QImage Result();
    // Whether the child ended other than by decoding or refusing the file (a signal, a
    // sanitizer's report): for diagnostics and the fuzzer, the window treats both alike.
    bool ChildCrashed() const { return crashed_; }
    // Of those, whether a signal ended it (a fault in a library), not a sanitizer's report.
    bool ChildSignalled() const { return signalled_; }

    // How long a child may take, from the start of its decode to its end; a child still at
    // work then is ended. Long enough for the largest picture the budget admits on two
    // cores: the CPU limit ends a decode before it.
    static qint64 Deadline();
    // For the tests of a child that never ends.
    static void SetDeadline(qint64 ms);

private:
    // Once the child has ended: how, and the pipe closed.
    void Ended(int status);
    // Ends a child still at work, for `why`; it is reaped once it has gone.
    void End(const QString& why);
    // Whether it has ended, without waiting.
    bool TryReap();
    void ReadPipe(News& news);
    void ReadErrors();
    // One record the child told, taken into `news`.
    void Take(const imageio::Progress& told, News& news);
    // Why it failed, for the person: the child's own reason, or how the child ended.
    QString Why() const;

    QString path_;
    int maxSide_;
    pid_t child_ = -1;
    int pidfd_ = -1, pipe_ = -1, errors_ = -1, image_ = -1, preview_ = -1;
    bool finished_ = false, failed_ = false, crashed_ = false, signalled_ = false;
    QString endedBecause_; // the window ended it, and why
    int status_ = 0;       // as waitpid gave it
    qint64 deadline_ = 0;  // ms since the epoch
    qint64 pipeClosedAt_ = 0;
    bool previewTaken_ = false;
    QSize previewSize_;
    // The records told, and the rows told of so far.
    imageio::ProgressRecords told_;
    QImage coming_;
    int rows_ = 0;
    bool comingRefused_ = false;
    QByteArray said_; // what the child wrote to its standard error, bounded
    QImage result_;
};

} // namespace opening
