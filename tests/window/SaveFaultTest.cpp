// Saves that fail for real: no mock anywhere. Each shows the program's message, leaves an
// existing file of that name byte-for-byte as it was, and leaves no stray file behind.
#include "Events.h"
#include "Support.h"

#include "save/EncoderProgram.h"
#include "save/Saving.h"
#include "selection/SelectionState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

const QString kCannotSave = QStringLiteral("扱える画像形式ではないようです　！");

// A small filesystem of our own, mounted over a fresh folder; root only.
class Mount {
public:
    Mount(const QString& dir, const char* options, unsigned long flags) : dir_(dir) {
        QDir().mkpath(dir);
        ok_ = ::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", flags, options) == 0;
    }
    ~Mount() {
        if (ok_)
            ::umount2(QFile::encodeName(dir_).constData(), MNT_DETACH);
    }
    bool ok() const { return ok_; }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

private:
    QString dir_;
    bool ok_ = false;
};

class SaveFaults : public testing::Test {
protected:
    void SetUp() override {
        // A noisy 600 x 600 trim: its PNG is far larger than the small filesystem below.
        fx.Open(PatternImage(720, 553), "src.png");
        fx.Drag(Qt::LeftButton, 0, 0, 600, 553);
        ASSERT_EQ(fx.form().Image3->GetBitmap().Width(), 600);
    }

    // A trim of w x h from the top left of the opened pattern.
    void Trim(int w, int h) {
        fx.Drag(Qt::LeftButton, 0, 0, w, h);
        ASSERT_EQ(fx.form().Image3->GetBitmap().Width(), w);
    }

    void Save(const QString& path) {
        fx.messages.clear();
        fx.details.clear();
        fx.dialogAnswers = QStringList{path};
        QTest::mouseClick(fx.form().Button3, Qt::LeftButton);
        WaitForSave(fx.form());
    }

    static void Write(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write(bytes);
    }

    static QByteArray Read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static QStringList Entries(const QString& dir) {
        return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                   QDir::NoDotAndDotDot);
    }

    FormFixture fx;
};

} // namespace

TEST_F(SaveFaults, FullDisk) {
    const QString dir = fx.TempPath("tiny");
    Mount tiny(dir, "size=64k", 0);
    if (!tiny.ok())
        GTEST_SKIP() << "cannot mount a small filesystem here (needs root)";
    Write(dir + "/keep.png", "the old picture");
    Save(dir + "/keep.png");
    EXPECT_EQ(fx.messages, QStringList{kCannotSave});
    EXPECT_EQ(Read(dir + "/keep.png"), QByteArray("the old picture"));
    EXPECT_EQ(Entries(dir), QStringList{"keep.png"});
    // The same trim fits once there is room: the failure was the disk, not the image.
    Save(fx.TempPath("roomy.png"));
    EXPECT_TRUE(fx.messages.isEmpty());
}

TEST_F(SaveFaults, FolderWithoutWritePermission) {
    const QString dir = fx.TempPath("locked");
    QDir().mkpath(dir);
    Write(dir + "/keep.jpg", "the old picture");
    // Root writes through permission bits, so it gets a read-only filesystem instead.
    if (geteuid() == 0) {
        Mount scratch(dir, "size=1m", 0);
        if (!scratch.ok())
            GTEST_SKIP() << "cannot mount a read-only filesystem here";
        Write(dir + "/keep.jpg", "the old picture");
        ASSERT_EQ(::mount(nullptr, QFile::encodeName(dir).constData(), nullptr,
                          MS_REMOUNT | MS_RDONLY, nullptr),
                  0);
        Save(dir + "/keep.jpg");
        EXPECT_EQ(fx.messages, QStringList{kCannotSave});
        EXPECT_EQ(Read(dir + "/keep.jpg"), QByteArray("the old picture"));
        EXPECT_EQ(Entries(dir), QStringList{"keep.jpg"});
        return;
    }
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner);
    Save(dir + "/keep.jpg");
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(fx.messages, QStringList{kCannotSave});
    EXPECT_EQ(Read(dir + "/keep.jpg"), QByteArray("the old picture"));
    EXPECT_EQ(Entries(dir), QStringList{"keep.jpg"});
}

TEST_F(SaveFaults, TargetIsAFolderOrANameTooLong) {
    const QString dir = fx.TempPath("out");
    QDir().mkpath(dir + "/photo.png");
    Write(dir + "/photo.png/inside.txt", "kept");
    Save(dir + "/photo.png");
    EXPECT_EQ(fx.messages, QStringList{kCannotSave});
    EXPECT_EQ(Read(dir + "/photo.png/inside.txt"), QByteArray("kept"));

    Save(dir + "/" + QString(300, u'x') + ".png");
    EXPECT_EQ(fx.messages, QStringList{kCannotSave});
    EXPECT_EQ(Entries(dir), QStringList{"photo.png"});
}

namespace {

qint64 FreeBytes(const QString& dir) {
    struct statvfs v {};
    return ::statvfs(QFile::encodeName(dir).constData(), &v) == 0
               ? qint64(v.f_bavail) * qint64(v.f_frsize)
               : -1;
}

// Takes all but `keep` bytes of the free space of the filesystem that holds `dir`.
bool Fill(const QString& dir, qint64 keep) {
    QFile filler(dir + "/filler");
    if (!filler.open(QIODevice::WriteOnly))
        return false;
    qint64 left = FreeBytes(dir) - keep;
    const QByteArray block(64 * 1024, 'f');
    while (left > 0) {
        const qint64 n = std::min<qint64>(left, block.size());
        if (filler.write(block.constData(), n) != n)
            return false;
        left -= n;
    }
    return filler.flush();
}

} // namespace

// The disk runs full at the very end of the write (where a last buffer goes out unchecked
// when the flush is not looked at), a little before it, and at once. Whatever the format,
// the old file stays byte-for-byte and the reason reaches the message's detail.
TEST_F(SaveFaults, DiskFullAnywhereInTheWriteLosesNothing) {
    struct Shortfall {
        const char* where;
        qint64 missing; // bytes the disk lacks for the whole file; 0: no room at all
    };
    const Shortfall shortfalls[] = {{"within the last 16 KiB", 6 * 1024},
                                    {"within the last 24 KiB", 20 * 1024},
                                    {"at the start", 0}};
    for (const char* ext :
         {"png", "bmp", "tif", "jpg", "gif", "ico", "webp", "avif", "heic", "jxl"}) {
        // An icon is 256 a side at most.
        if (QByteArray(ext) == "ico")
            Trim(256, 256);
        else
            Trim(600, 553);
        const QString whole = fx.TempPath(QStringLiteral("whole.%1").arg(ext));
        Save(whole);
        ASSERT_TRUE(fx.messages.isEmpty()) << ext;
        const qint64 size = QFileInfo(whole).size();
        ASSERT_GT(size, 48 * 1024) << ext; // larger than any shortfall below

        for (const Shortfall& s : shortfalls) {
            SCOPED_TRACE(std::string(ext) + ", " + s.where);
            const QString dir = fx.TempPath(QStringLiteral("tiny-%1-%2").arg(ext).arg(s.missing));
            Mount tiny(dir,
                       QByteArray("size=" + QByteArray::number(size + (256 << 10))).constData(), 0);
            if (!tiny.ok())
                GTEST_SKIP() << "cannot mount a small filesystem here (needs root)";
            const QString keep = dir + "/keep." + ext;
            Write(keep, "the old picture");
            ASSERT_TRUE(Fill(dir, s.missing == 0 ? 0 : size - s.missing));
            Save(keep);
            EXPECT_EQ(fx.messages, QStringList{kCannotSave});
            ASSERT_EQ(fx.details.size(), 1);
            EXPECT_TRUE(fx.details[0].contains("No space left on device"))
                << fx.details[0].toStdString();
            EXPECT_EQ(Read(keep), QByteArray("the old picture"));
            EXPECT_EQ(Entries(dir), (QStringList{"filler", "keep." + QString(ext)}));
        }
    }
}

// Saving "over" something that is not a plain file would replace a FIFO, a socket or a
// device with an image; none of them is touched.
TEST_F(SaveFaults, TargetsThatAreNotRegularFilesAreRefused) {
    const QString dir = fx.TempPath("special");
    QDir().mkpath(dir);
    const QByteArray fifo = QFile::encodeName(dir + "/pipe.png");
    ASSERT_EQ(::mkfifo(fifo.constData(), 0644), 0);

    const QByteArray socketPath = QFile::encodeName(dir + "/socket.png");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(size_t(socketPath.size()), sizeof addr.sun_path);
    std::copy_n(socketPath.constData(), socketPath.size(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const QByteArray device = QFile::encodeName(dir + "/null.png");
    const bool haveDevice = ::mknod(device.constData(), S_IFCHR | 0666, makedev(1, 3)) == 0;

    const auto isKind = [](const QByteArray& path, mode_t kind) {
        struct stat st {};
        return ::lstat(path.constData(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
    };
    QList<std::pair<QByteArray, mode_t>> targets{{fifo, S_IFIFO}, {socketPath, S_IFSOCK}};
    if (haveDevice)
        targets.append({device, S_IFCHR});
    for (const auto& [path, kind] : targets) {
        SCOPED_TRACE(path.toStdString());
        Save(QFile::decodeName(path));
        EXPECT_EQ(fx.messages, QStringList{kCannotSave});
        EXPECT_EQ(fx.details,
                  QStringList{QFile::decodeName(path) + ": 通常のファイルではありません"});
        EXPECT_TRUE(isKind(path, kind));
    }
    ::close(sock);
    EXPECT_EQ(Entries(dir).size(), targets.size()); // no temporary file left
    if (!haveDevice)
        std::puts("[ SKIPPED  ] device node: mknod needs root here");
}

// A link is followed: its target gets the new picture, the link stays a link. The replaced
// file keeps its mode, and, where the program may set them (root), its owner and group.
TEST_F(SaveFaults, ReplacingKeepsLinksModeAndOwner) {
    const QString dir = fx.TempPath("keep");
    QDir().mkpath(dir);
    const QString target = dir + "/photo.png", link = dir + "/link.png";
    Write(target, "the old picture");
    ASSERT_TRUE(QFile::link(target, link));
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);
    const bool root = geteuid() == 0;
    const uid_t other = 4242;
    if (root) {
        ASSERT_EQ(::chown(QFile::encodeName(target).constData(), other, other), 0);
    }

    Save(link);
    EXPECT_TRUE(fx.messages.isEmpty()) << fx.details.join(' ').toStdString();
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    QImageReader reader(target);
    EXPECT_EQ(reader.format(), "png");
    EXPECT_EQ(reader.read().size(), QSize(600, 553));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, other);
        EXPECT_EQ(st.st_gid, other);
    } else {
        std::puts("[ SKIPPED  ] owner kept: only root may give a file to another user");
    }
    EXPECT_EQ(Entries(dir), (QStringList{"link.png", "photo.png"}));

    // A new file is made as any other: 0666 less the umask.
    const mode_t old = ::umask(022);
    Save(dir + "/new.png");
    ::umask(old);
    ASSERT_EQ(::stat(QFile::encodeName(dir + "/new.png").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// An encoder program that crashes halfway, never ends, writes garbage and says it saved, says
// it wrote more than the file holds, or never says what it wrote: each ends in the message,
// the old file byte for byte as it was and no stray file left; the next save works.
TEST_F(SaveFaults, AnEncoderThatFailsInAnyWayLosesNothing) {
    const QString dir = fx.TempPath("faults");
    QDir().mkpath(dir);
    const QString keep = dir + "/keep.png";
    Write(keep, "the old picture");
    const qint64 deadline = saving::Saving::Deadline();
    saving::Saving::SetDeadline(1500);
    for (const char* mode : {"crash", "hang", "garbage", "short", "silent-success"}) {
        SCOPED_TRACE(mode);
        const QString link = fx.TempPath(QString::fromLatin1(mode));
        ASSERT_TRUE(QFile::link(QStringLiteral(KADREL_FAKE_ENCODER), link));
        saving::SetEncoderProgram(link);
        Save(keep);
        EXPECT_EQ(fx.messages, QStringList{kCannotSave});
        EXPECT_EQ(Read(keep), QByteArray("the old picture"));
        EXPECT_EQ(Entries(dir), QStringList{"keep.png"});
    }
    saving::Saving::SetDeadline(deadline);
    saving::SetEncoderProgram(EncoderUnderTest());
    Save(keep);
    EXPECT_TRUE(fx.messages.isEmpty()) << fx.details.join(' ').toStdString();
    EXPECT_EQ(QImageReader(keep).format(), "png");
}

// Escape while the encoder works: the save ends at once, no message, the old file as it was;
// a save that goes on past half a second shows its progress meanwhile.
TEST_F(SaveFaults, EscapeCancelsASaveAndKeepsTheOldFile) {
    const QString dir = fx.TempPath("cancel");
    QDir().mkpath(dir);
    const QString keep = dir + "/keep.png";
    Write(keep, "the old picture");
    const QString link = fx.TempPath("hang");
    ASSERT_TRUE(QFile::link(QStringLiteral(KADREL_FAKE_ENCODER), link));
    saving::SetEncoderProgram(link);
    fx.messages.clear();
    fx.dialogAnswers = QStringList{keep};
    QTest::mouseClick(fx.form().Button3, Qt::LeftButton);
    ASSERT_TRUE(fx.form().SaveInProgress());
    // A gesture meanwhile waits for the save, as during an open.
    fx.Drag(Qt::LeftButton, 0, 0, 100, 100);
    EXPECT_EQ(fx.form().Image3->GetBitmap().Width(), 600);
    // Past half a second the save shows how far it is.
    EXPECT_FALSE(fx.form().SaveProgressShown());
    EXPECT_TRUE(testsupport::RunEventsUntil([&] { return fx.form().SaveProgressShown(); }));
    QTest::keyClick(&fx.form(), Qt::Key_Escape);
    WaitForSave(fx.form());
    saving::SetEncoderProgram(EncoderUnderTest());
    EXPECT_FALSE(fx.form().SaveInProgress());
    EXPECT_TRUE(fx.messages.isEmpty());
    EXPECT_EQ(Read(keep), QByteArray("the old picture"));
    EXPECT_EQ(Entries(dir), QStringList{"keep.png"});
    EXPECT_EQ(fx.form().Image3->GetBitmap().Width(), 100); // the held drag ran after
}

// The waiting encoder program the window starts as the save dialog opens is confined before
// it waits, as the decoder program is: seccomp's filter, no new privileges, no capability,
// its CPU time bounded, nothing of the window's environment but OpenMP's passive wait. And
// it still saves.
TEST(Confinement, TheWaitingEncoderIsConfined) {
    FormFixture fx;
    fx.Open(PatternImage(720, 553), "src.png");
    fx.Drag(Qt::LeftButton, 0, 0, 40, 30);
    ASSERT_EQ(fx.form().Image3->GetBitmap().Width(), 40);
    qputenv("KADREL_WINDOW_SECRET", "must not reach the child");
    saving::SetEncoderProgram(EncoderUnderTest());
    saving::PrepareEncoder();
    qunsetenv("KADREL_WINDOW_SECRET");
    const pid_t pid = saving::WaitingEncoder();
    ASSERT_GT(pid, 0);
    const QString status = QStringLiteral("/proc/%1/status").arg(pid);
    ASSERT_TRUE(testsupport::RunEventsUntil([&] {
        return ReadBytes(status).contains("Seccomp:\t2");
    })) << ReadBytes(status).toStdString();
    ExpectWithoutPrivileges(pid);
    // Five minutes of CPU for each core it may encode on, up to sixteen.
    const int cores = std::clamp(int(std::thread::hardware_concurrency()), 1, 16);
    EXPECT_EQ(CpuTimeLimit(pid), QStringLiteral("Max cpu time %1 %1 seconds").arg(300 * cores));
    const QByteArray env = ReadBytes(QStringLiteral("/proc/%1/environ").arg(pid));
    EXPECT_FALSE(env.contains("KADREL_WINDOW_SECRET")) << env.toStdString();
    EXPECT_TRUE(env.contains("OMP_WAIT_POLICY=passive")) << env.toStdString();
    const QString saved = fx.TempPath("trim.webp");
    fx.dialogAnswers = QStringList{saved};
    QTest::mouseClick(fx.form().Button3, Qt::LeftButton);
    WaitForSave(fx.form());
    EXPECT_TRUE(fx.messages.isEmpty()) << fx.details.join(' ').toStdString();
    EXPECT_EQ(QImage(saved).size(), QSize(40, 30));
}

// A trim of pixels of the window's own (its picture since replaced by another open) is copied
// for the encoder program beside the window's thread, and saved whole.
TEST(Saving, ATrimOfTheWindowsOwnPixelsIsSavedWhole) {
    FormFixture fx;
    const QImage big = PatternImage(2100, 2100); // 17 MiB of pixels
    fx.Open(big, "big.png");
    auto& s = sel::SelectionState;
    s.SelLeft = 0;
    s.SelTop = 0;
    s.SelRight = 2100;
    s.SelBottom = 2100;
    fx.Release(Qt::LeftButton, 0, 0);
    fx.Open(PatternImage(64, 48), "small.png"); // the trim's rows are now its own
    const QString saved = fx.TempPath("trim.png");
    fx.dialogAnswers = QStringList{saved};
    QTest::mouseClick(fx.form().Button3, Qt::LeftButton);
    WaitForSave(fx.form());
    EXPECT_TRUE(fx.messages.isEmpty()) << fx.details.join(' ').toStdString();
    EXPECT_TRUE(SamePixels(QImage(saved), big));
}
