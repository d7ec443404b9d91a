#include "AtomicFile.h"

#include "base/SysUtils.h"

#include <QFile>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace saving {

namespace {

// As the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

QString ErrnoText(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

int Retry(auto call) {
    int r;
    do
        r = call();
    while (r < 0 && errno == EINTR);
    return r;
}

} // namespace

AtomicFile::AtomicFile(QString path) : path_(std::move(path)) {}

AtomicFile::~AtomicFile() {
    RemoveTemporary();
    if (dirFd_ >= 0)
        ::close(dirFd_);
}

bool AtomicFile::Fail(const QString& why) {
    if (!failed_)
        failure_ = why;
    failed_ = true;
    return false;
}

bool AtomicFile::FailErrno(const char* what) {
    const int code = errno;
    return Fail(QStringLiteral("%1: %2").arg(QString::fromUtf8(what), ErrnoText(code)));
}

bool AtomicFile::Open() {
    if (fd_ >= 0)
        return Fail(QStringLiteral("すでに開かれています"));

    // Follow links to the file they name, as an editor saving through a link does.
    QByteArray target = base::FileSystemName(path_);
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(target.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        if (links == kMaxLinks) {
            errno = ELOOP;
            return FailErrno("リンクをたどれません");
        }
        QByteArray link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(target.constData(), link.data(), size_t(link.size()));
        if (n < 0 || n == link.size())
            return FailErrno("リンクをたどれません");
        link.truncate(n);
        if (link.startsWith('/'))
            target = link;
        else
            target = target.left(target.lastIndexOf('/') + 1) + link;
    }
    const qsizetype slash = target.lastIndexOf('/');
    dirName_ = slash < 0 ? QByteArray(".") : (slash == 0 ? QByteArray("/") : target.left(slash));
    name_ = target.mid(slash + 1);
    if (name_.isEmpty() || name_ == "." || name_ == "..")
        return Fail(QStringLiteral("フォルダーです"));

    dirFd_ =
        Retry([&] { return ::open(dirName_.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dirFd_ < 0)
        return FailErrno("フォルダー");

    struct stat st {};
    if (::fstatat(dirFd_, name_.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Writing "over" a FIFO or device would replace it with a plain file.
        if (S_ISDIR(st.st_mode))
            return Fail(QStringLiteral("フォルダーです"));
        if (!S_ISREG(st.st_mode))
            return Fail(QStringLiteral("通常のファイルではありません"));
        replacing_ = true;
        oldUid_ = st.st_uid;
        oldGid_ = st.st_gid;
        oldMode_ = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return FailErrno("ファイル"); // a name too long, a folder we may not enter, ...
    }

    // Mode 0666 for a new file, so the umask applies as for any file the user creates.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        tempName_ =
            ".kadrel-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36) + ".tmp";
        fd_ = Retry([&] {
            return ::openat(dirFd_, tempName_.constData(),
                            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        });
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    if (fd_ < 0) {
        tempName_.clear();
        return FailErrno("フォルダーにファイルを作れません");
    }
    return true;
}

bool AtomicFile::KeepOwnerAndMode() {
    if (!replacing_)
        return true;
    // Only root may give a file away; anyone may keep a group they belong to. Where neither
    // works the new file is the saver's own, as with any other program that saves by rename.
    if (::fchown(fd_, oldUid_, oldGid_) != 0) {
        const int groupKept = ::fchown(fd_, uid_t(-1), oldGid_);
        (void)groupKept; // where not, the file stays the saver's, as said
    }
    // After the owner: a change of owner clears the set-id bits.
    return ::fchmod(fd_, oldMode_) == 0 || FailErrno("ファイルの許可を元に戻せません");
}

bool AtomicFile::Commit() {
    if (fd_ < 0 || failed_)
        return Fail(QStringLiteral("開かれていません"));
    bool ok = KeepOwnerAndMode();
    // Some file systems cannot sync; a real I/O error here means the data may not be there.
    if (ok && ::fsync(fd_) != 0 && errno != EINVAL)
        ok = FailErrno("ディスクへの書き出し");
    if (ok) {
        const int fd = fd_;
        fd_ = -1;
        // Network file systems report write errors only when the file is closed.
        if (::close(fd) != 0 && errno != EINTR)
            ok = FailErrno("閉じる");
        else if (::renameat(dirFd_, tempName_.constData(), dirFd_, name_.constData()) != 0)
            ok = FailErrno("ファイルを置き換えられません");
        else
            tempName_.clear();
    }
    if (!ok) {
        RemoveTemporary();
        return false;
    }
    // The new name must survive a crash too.
    if (::fsync(dirFd_) != 0 && errno != EINVAL)
        return FailErrno("フォルダーのディスクへの書き出し");
    return true;
}

void AtomicFile::Cancel() {
    RemoveTemporary();
}

void AtomicFile::RemoveTemporary() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!tempName_.isEmpty() && dirFd_ >= 0)
        ::unlinkat(dirFd_, tempName_.constData(), 0);
    tempName_.clear();
}

} // namespace saving
