// A decoder child that stops talking, takes its time or misbehaves quietly: the window never
// waits on it. It goes on answering, Escape ends the open at once, and the deadline the
// window keeps ends it whatever the child does.
#include "OpeningSupport.h"

#include "base/Sanitizers.h"
#include "open/DecoderProgram.h"
#include "open/Decoding.h"
#include "selection/SelectionState.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using sel::SelectionState;
using sel::WorkBitmap;

namespace {

// The longest the event loop went without running a timer of 20 ms, while it ran.
class Heartbeat {
public:
    Heartbeat() {
        QObject::connect(&timer_, &QTimer::timeout,
                         [this] { longest_ = std::max(longest_, since_.restart()); });
        since_.start();
        timer_.start(20);
    }
    qint64 LongestGapMs() const { return std::max(longest_, since_.elapsed()); }

private:
    QTimer timer_;
    QElapsedTimer since_;
    qint64 longest_ = 0;
};

// A shorter deadline for the test, back to the program's afterwards.
auto ShortDeadline(qint64 ms) {
    const qint64 before = opening::Decoding::Deadline();
    opening::Decoding::SetDeadline(ms);
    return qScopeGuard([before] { opening::Decoding::SetDeadline(before); });
}

pid_t PidOf(const QString& program) {
    return pid_t(ReadBytes(program + ".pid").toInt());
}

bool Gone(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; // reaped, not a zombie
}

} // namespace

// For each way of falling silent: the window keeps answering; Escape ends the open at once;
// without it, the message comes by the deadline (plus a second), with the views as before.
TEST(SilentChild, TheWindowNeverWaitsAndTheDeadlineEndsIt) {
    FormFixture fx;
    TForm1& f = fx.form();
    OpenSomething(fx);
    const QString file = AnyPicture(fx);
    constexpr qint64 kDeadline = 2000;
    const auto deadline = ShortDeadline(kDeadline);
    for (const char* mode : {"silent", "stop-self", "close-pipe-then-sleep"}) {
        const QString program = FakeDecoder(fx, mode);
        const auto decoder = UseDecoder(program);
        for (const bool escape : {true, false}) {
            SCOPED_TRACE(testing::Message() << mode << (escape ? " escape" : " deadline"));
            QFile::remove(program + ".pid");
            fx.errors.clear();
            fx.errorDetails.clear();
            const Seen before(f);
            Heartbeat beat;
            QElapsedTimer took;
            took.start();
            OpenFromDialog(fx, file);
            ASSERT_TRUE(WaitUntil([&] { return PidOf(program) > 0; }, 5000));
            const pid_t child = PidOf(program);
            // A press meanwhile is held, not waited on.
            fx.Press(Qt::LeftButton, 30, 30);
            fx.Release(Qt::LeftButton, 30, 30);
            if (escape) {
                WaitUntil([] { return false; }, 300);
                QTest::keyClick(&f, Qt::Key_Escape);
                EXPECT_FALSE(f.OpenInProgress());
                EXPECT_TRUE(fx.errors.isEmpty());
            } else {
                ASSERT_TRUE(WaitUntil([&] { return !fx.errors.isEmpty(); }, kDeadline + 3000));
                EXPECT_LE(took.elapsed(), kDeadline + 1000);
                EXPECT_EQ(fx.errors, QStringList{kUndecodable.arg(file)});
            }
            EXPECT_LT(beat.LongestGapMs(), 500) << "the event loop stalled";
            EXPECT_TRUE(WaitUntil([&] { return Gone(child); }, 10000));
            // The open changed nothing; the held click then ran on the picture as it was.
            EXPECT_EQ(f.Label10->text(), before.name);
            EXPECT_EQ(f.Label11->text(), before.size);
            EXPECT_TRUE(WorkBitmap.Image() == before.workBitmap);
            EXPECT_EQ(SelectionState.ScaleX.Value(), before.scaleX);
            EXPECT_EQ(SelectionState.SelLeft.Value(), int(30 * double(float(300.0 / 720))));
            EXPECT_TRUE(ShowsLiteralRendering(f));
        }
    }
}

// What the message says under its details: that the child took too long, or that it closed
// its pipe without ending.
TEST(SilentChild, TheDetailsSayWhy) {
    FormFixture fx;
    const QString file = AnyPicture(fx);
    const auto deadline = ShortDeadline(1500);
    struct Case {
        const char* mode;
        const char* says;
    };
    for (const Case c : {Case{"silent", "1.5 秒以内に終わりませんでした"},
                         Case{"close-pipe-then-sleep", "知らせの経路を閉じたまま"}}) {
        SCOPED_TRACE(c.mode);
        const auto decoder = UseDecoder(FakeDecoder(fx, c.mode));
        fx.errorDetails.clear();
        OpenFromDialog(fx, file);
        ASSERT_TRUE(WaitUntil([&] { return !fx.errorDetails.isEmpty(); }, 30000));
        EXPECT_TRUE(fx.errorDetails[0].contains(QString::fromUtf8(c.says)))
            << fx.errorDetails[0].toStdString();
    }
}

// A press, a drag, a release and a wheel turn while a child takes three seconds: the event
// loop goes on, and once the picture (1440 x 1106, so ScaleX and ScaleY are 2.0) is there
// the gestures end as the rules give on it. Press at (100.7, 50.2): left 2 * 100 = 200, top
// 2 * 50 = 100; move to (300.5, 250.25): right 601, bottom 500.5; release: a 401 x 400 trim
// at (200, 100); two notches with step 3 and the right edge ticked: right 607.
TEST(SilentChild, GesturesDuringASlowOpenEndAsOnTheFinalPicture) {
    FormFixture fx;
    TForm1& f = fx.form();
    OpenSomething(fx);
    const QString file = AnyPicture(fx);
    const auto decoder = UseDecoder(FakeDecoder(fx, "slow"));
    f.CheckBox1->SetChecked(true);
    f.CheckBox5->SetChecked(true);
    f.NumberBox1->SetText("3");
    Heartbeat beat;
    OpenFromDialog(fx, file);
    fx.Press(Qt::LeftButton, 100.7, 50.2);
    fx.Move(Qt::LeftButton, 300.5, 250.25);
    fx.Release(Qt::LeftButton, 300.5, 250.25);
    fx.Wheel(240);
    EXPECT_TRUE(f.OpenInProgress());
    WaitForOpen(f);
    EXPECT_LT(beat.LongestGapMs(), 500) << "the event loop stalled";
    EXPECT_TRUE(fx.errors.isEmpty()) << fx.errors.join('\n').toStdString();
    EXPECT_EQ(f.Label11->text(), "1440 x 1106");
    EXPECT_EQ(SelectionState.SelLeft.Value(), 200);
    EXPECT_EQ(SelectionState.SelTop.Value(), 100);
    EXPECT_EQ(SelectionState.SelRight.Value(), 607.0f);
    EXPECT_EQ(SelectionState.SelBottom.Value(), 500.5f);
    EXPECT_EQ(SelectionState.WheelStep.Value(), 6);
    EXPECT_EQ(f.Image3->GetBitmap().Width(), 407);
    EXPECT_EQ(f.Image3->GetBitmap().Height(), 400);
    EXPECT_TRUE(ShowsLiteralRendering(f));
}

// A save during a slow open is held too, and writes the trim of the final picture.
TEST(SilentChild, ASaveDuringAnOpenSavesTheFinalTrim) {
    FormFixture fx;
    TForm1& f = fx.form();
    OpenSomething(fx);
    const QString file = AnyPicture(fx);
    const auto decoder = UseDecoder(FakeDecoder(fx, "slow"));
    OpenFromDialog(fx, file);
    fx.Drag(Qt::LeftButton, 100.7, 50.2, 300.5, 250.25);
    const QString saved = fx.TempPath("trim.png");
    fx.dialogAnswers << saved;
    QTest::mouseClick(f.Button3, Qt::LeftButton);
    EXPECT_FALSE(QFile::exists(saved));
    WaitForOpen(f);
    EXPECT_TRUE(SamePixels(QImage(saved), PatternImage(1440, 1106).copy(200, 100, 401, 400)));
}

// A preview no larger than a preview: one told after the rows of a 64 x 48 picture and
// larger than its eighth (8 x 6), and one whose header claims half a gigabyte, are refused as
// hostile, before they are mapped; the window's memory does not grow by them.
TEST(SilentChild, APreviewLargerThanAnEighthIsRefused) {
    FormFixture fx;
    TForm1& f = fx.form();
    OpenSomething(fx);
    const QString file = AnyPicture(fx);
    for (const char* mode : {"rows-then-large-preview", "huge-preview"}) {
        SCOPED_TRACE(mode);
        const auto decoder = UseDecoder(FakeDecoder(fx, mode));
        fx.errors.clear();
        const auto rssKb = [] {
            for (const QByteArray& line : ReadBytes("/proc/self/status").split('\n'))
                if (line.startsWith("VmRSS:"))
                    return line.mid(6).trimmed().split(' ').front().toLong();
            return -1L;
        };
        const long before = rssKb();
        long most = before;
        const Seen seen(f);
        OpenFromDialog(fx, file);
        ASSERT_TRUE(WaitUntil([&] {
            most = std::max(most, rssKb());
            return !fx.errors.isEmpty();
        }));
        EXPECT_EQ(fx.errors, QStringList{kUndecodable.arg(file)});
        EXPECT_NE(f.Image1->GetBitmap().Width(), 100); // never shown
        EXPECT_LT(most - before, 64 * 1024) << "kB more resident during the open";
        ExpectSame(Seen(f), seen);
    }
}

// The child's standard error is not the window's: a child that writes escape sequences to
// it reaches no terminal, and changes nothing of the window's own standard error.
TEST(SilentChild, TheChildsStandardErrorIsNotTheWindows) {
    FormFixture fx;
    const QString file = AnyPicture(fx);
    const QString program = FakeDecoder(fx, "shouts");
    const auto decoder = UseDecoder(program);
    const QString caught = fx.TempPath("stderr.txt");
    const int saved = ::dup(2);
    const int into = ::open(QFile::encodeName(caught).constData(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(into, 0);
    ::dup2(into, 2);
    ::close(into);
    const int flags = ::fcntl(2, F_GETFL);
    ExpectOpens(fx, file, PatternImage(64, 48));
    const int flagsAfter = ::fcntl(2, F_GETFL);
    ::dup2(saved, 2);
    ::close(saved);
    EXPECT_EQ(flags, flagsAfter);
    const QByteArray said = ReadBytes(caught);
    EXPECT_FALSE(said.contains('\x1b')) << "an escape sequence reached the window's";
#if !KADREL_UNDER_ASAN
    // Passed on only with the trace on (and a sanitizer's reports in such a build).
    EXPECT_FALSE(said.contains("owned")) << said.left(200).toStdString();
#endif
}

namespace {

// What each descriptor of `pid` is, by number.
std::map<int, QString> DescriptorsOf(pid_t pid) {
    std::map<int, QString> fds;
    const QDir dir(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& n : dir.entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)) {
        char target[4096];
        const ssize_t len =
            ::readlink(QFile::encodeName(dir.filePath(n)).constData(), target, sizeof target);
        fds[n.toInt()] = len > 0 ? QString::fromLocal8Bit(target, len) : QString();
    }
    return fds;
}

} // namespace

// The descriptors of a child, by number: waiting, 0 the socket a file comes on, 1 /dev/null,
// 2 a pipe to the window, and 3 to 5 held by /dev/null for the hand-over (what the libraries
// open, the event dispatcher's eventfd, lands above); decoding, 0 the file, 3 and 4 the
// memory files of the picture and the preview, 5 the pipe of its news.
TEST(SilentChild, TheDescriptorsOfAWaitingAndADecodingChild) {
    FormFixture fx;
    opening::SetDecoderProgram(DecoderUnderTest());
    const pid_t waiting = opening::WaitingDecoder();
    ASSERT_GT(waiting, 0);
    const QString status = QStringLiteral("/proc/%1/status").arg(waiting);
    ASSERT_TRUE(WaitUntil([&] { return ReadBytes(status).contains("Seccomp:\t2"); }, 30000));
    std::map<int, QString> fds = DescriptorsOf(waiting);
    EXPECT_TRUE(fds[0].startsWith("socket:")) << fds[0].toStdString();
    EXPECT_EQ(fds[1], "/dev/null");
    EXPECT_TRUE(fds[2].startsWith("pipe:")) << fds[2].toStdString();
    for (int fd : {3, 4, 5})
        EXPECT_EQ(fds[fd], "/dev/null") << fd;
    bool eventfd = false;
    for (const auto& [fd, what] : fds)
        eventfd = eventfd || (fd > 5 && what.contains("eventfd"));
    EXPECT_TRUE(eventfd) << "the event dispatcher's eventfd above the hand-over's";

    const QString file = AnyPicture(fx);
    const QString program = FakeDecoder(fx, "silent");
    const auto decoder = UseDecoder(program);
    OpenFromDialog(fx, file);
    ASSERT_TRUE(WaitUntil([&] { return PidOf(program) > 0; }, 30000));
    fds = DescriptorsOf(PidOf(program));
    EXPECT_EQ(fds[0], file);
    EXPECT_EQ(fds[1], "/dev/null");
    EXPECT_TRUE(fds[2].startsWith("pipe:")) << fds[2].toStdString();
    EXPECT_TRUE(fds[3].startsWith("/memfd:kadrel-decoded")) << fds[3].toStdString();
    EXPECT_TRUE(fds[4].startsWith("/memfd:kadrel-preview")) << fds[4].toStdString();
    EXPECT_TRUE(fds[5].startsWith("pipe:")) << fds[5].toStdString();
    EXPECT_NE(fds[2], fds[5]);
    QTest::keyClick(&fx.form(), Qt::Key_Escape);
}
