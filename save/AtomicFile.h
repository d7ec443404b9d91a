#pragma once

#include <QByteArray>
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
// The bytes are written by another process (the encoder program) on the temporary file's
// descriptor; this side creates it, and syncs and renames it once they are all there.
class AtomicFile {
public:
    explicit AtomicFile(QString path);
    ~AtomicFile(); // an uncommitted temporary file is removed
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Checks the target and creates the temporary file, open for reading and writing.
    bool Open();
    // The temporary file's descriptor, -1 when none is open.
    int Descriptor() const { return fd_; }
    // Syncs, renames over the target and syncs the folder. False on any failure before the
    // rename, with the temporary file gone and the target untouched.
    bool Commit();
    // Drops what was written; the target stays as it was.
    void Cancel();
    // What went wrong, for a person: "No space left on device", "not a regular file", ...
    QString Failure() const { return failure_; }

private:
    bool Fail(const QString& why);
    bool FailErrno(const char* what);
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
    bool failed_ = false;
    QString failure_;
};

} // namespace saving
