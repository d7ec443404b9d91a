#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <sys/types.h>

namespace saving {

// A new version of a file, written beside it and put in its place only once every byte is
// on disk: the file of that name is either left exactly as it was or replaced whole.
//
// A symbolic link is followed and its target replaced. An existing target that is not a
// regular file (a folder, FIFO, socket or device) is refused before anything is written.
// The new file keeps the old one's mode, and its owner and group where the process may set
// them. As with every replace-by-rename, a hard link to the old file keeps the old data.
//
// Writes are buffered here, not by QIODevice, so that every byte, the last buffer too, is
// checked: after the first failed write every later write and `Commit` fail.
class AtomicFile : public QIODevice {
public:
    explicit AtomicFile(QString path);
    ~AtomicFile() override; // an uncommitted temporary file is removed
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Checks the target and creates the temporary file; only WriteOnly is taken.
    bool open(OpenMode mode) override;
    // Flushes, syncs, renames over the target and syncs the folder. False on any failure
    // before the rename, with the temporary file gone and the target untouched.
    bool Commit();
    // Drops what was written; the target stays as it was.
    void Cancel();
    // What went wrong, for a person: "No space left on device", "not a regular file", ...
    QString Failure() const { return failure_; }

    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool seek(qint64 pos) override;
    void close() override { Cancel(); }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 len) override;

private:
    bool Fail(const QString& why);
    bool FailErrno(const char* what);
    bool Flush();
    bool KeepOwnerAndMode();
    void RemoveTemporary();

    QString path_;
    QByteArray dirName_, name_, tempName_;
    int dirFd_ = -1;
    int fd_ = -1;
    bool replacing_ = false; // the replaced file's owner and mode, when there is one
    uid_t oldUid_ = 0;
    gid_t oldGid_ = 0;
    mode_t oldMode_ = 0;
    QByteArray buffer_;
    qint64 bufferAt_ = 0; // file offset of buffer_'s first byte
    qint64 end_ = 0;      // largest offset written
    bool failed_ = false;
    QString failure_;
};

} // namespace saving
