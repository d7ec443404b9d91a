// Saves that fail for real: no mock anywhere. Each shows the program's message, leaves an
// existing file of that name byte-for-byte as it was, and leaves no stray file behind.
#include "Support.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/mount.h>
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

    void Save(const QString& path) {
        fx.messages.clear();
        fx.dialogAnswers = QStringList{path};
        QTest::mouseClick(fx.form().Button3, Qt::LeftButton);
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
        return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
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
