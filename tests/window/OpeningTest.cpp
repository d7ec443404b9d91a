// Opening through the decoder program, as the program does: the picture first, the open
// itself once the full picture is there, and a child that fails, hangs or is abandoned
// changing nothing.
#include "HeifFiles.h"
#include "OpeningSupport.h"
#include "Support.h"

#include "base/Sanitizers.h"
#include "open/DecoderProgram.h"
#include "readers/Decode.h"
#include "save/Saving.h"
#include "selection/Overlay.h"
#include "selection/SelectionState.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

using sel::SelectionState;
using sel::WorkBitmap;

namespace {

// djpeg's decode, at full size or scaled, as RGB32.
QImage Djpeg(const QString& jpeg, const QStringList& scale = {}) {
    QProcess djpeg;
    djpeg.start(QStandardPaths::findExecutable("djpeg"), scale + QStringList{"-pnm", jpeg});
    djpeg.waitForFinished(60000);
    return QImage::fromData(djpeg.readAllStandardOutput(), "PPM")
        .convertToFormat(QImage::Format_RGB32);
}

// A noisy photo-like JPEG of w x h, by ImageMagick.
QString MakeJpeg(const QString& path, int w, int h) {
    QProcess im;
    im.start(
        QStandardPaths::findExecutable("convert"),
        {"-size", QStringLiteral("%1x%2").arg(w).arg(h), "plasma:fractal", "-quality", "90", path});
    im.waitForFinished(60000);
    return path;
}

bool HaveTools() {
    return !QStandardPaths::findExecutable("djpeg").isEmpty() &&
           !QStandardPaths::findExecutable("convert").isEmpty();
}

// A photo-like JPEG to open through the real decoder program, after a framed picture.
class PhotoOpening : public testing::Test {
protected:
    void SetUp() override {
        if (!HaveTools())
            KADREL_CANNOT_RUN("djpeg (libjpeg-turbo-progs) and ImageMagick are needed");
        OpenSomething(fx);
        jpeg = MakeJpeg(fx.TempPath("photo.jpg"), 3000, 2001);
        opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
    }
    void TearDown() override { opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER)); }

    FormFixture fx;
    TForm1& f = fx.form();
    QString jpeg;
};

} // namespace

// The preview (djpeg's eighth-scale decode; for a progressive file, of the scans before its
// second, which give each component its mean) is shown while nothing else of the open has
// happened; then the open ends exactly as it does in-process, at djpeg's full decode.
TEST_F(PhotoOpening, PreviewFirstThenTheFullPicture) {
    const QString progressive = fx.TempPath("progressive.jpg"), first = fx.TempPath("first.jpg");
    QProcess im;
    im.start(QStandardPaths::findExecutable("convert"), {jpeg, "-interlace", "JPEG", progressive});
    ASSERT_TRUE(im.waitForFinished(60000));
    ASSERT_EQ(im.exitCode(), 0);
    const QByteArray bytes = ReadBytes(progressive);
    const qsizetype sos = bytes.indexOf("\xFF\xDA"), next = bytes.indexOf("\xFF\xDA", sos + 2);
    ASSERT_GT(next, sos) << "a progressive file has more than one scan";
    WriteBytes(first, bytes.left(next) + "\xFF\xD9");
    struct Case {
        QString file, previewOf;
    };
    for (const Case& c : {Case{jpeg, jpeg}, Case{progressive, first}}) {
        SCOPED_TRACE(c.file.toStdString());
        OpenSomething(fx);
        const Seen before(f);

        OpenFromDialog(fx, c.file);
        const QImage preview = Djpeg(c.previewOf, {"-scale", "1/8"});
        ASSERT_EQ(preview.size(), QSize(375, 251)); // each side an eighth, rounded up
        ASSERT_TRUE(WaitUntil(
            [&] { return f.Image1->GetBitmap().Width() == 375 || f.Label10->text() == c.file; }));
        if (f.Label10->text() != c.file) { // the full picture may win on a fast machine
            EXPECT_TRUE(f.Image1->GetBitmap().Image() == preview);
            EXPECT_TRUE(f.Image2->GetBitmap().Image() == preview);
            Seen during(f);
            during.original = before.original;
            during.work = before.work;
            during.originalKey = before.originalKey;
            during.workKey = before.workKey;
            ExpectSame(during, before);
        }

        ASSERT_TRUE(WaitUntil([&] { return f.Label10->text() == c.file; }));
        EXPECT_TRUE(WorkBitmap.Image() == Djpeg(c.file));
        EXPECT_TRUE(f.Image1->GetBitmap().Image() == WorkBitmap.Image());
        EXPECT_EQ(f.Label11->text(), "3000 x 2001");
        // Stored in single precision.
        EXPECT_EQ(SelectionState.ScaleX.Value(), float(3000.0 / int(f.Image2->Width())));
        EXPECT_EQ(SelectionState.ScaleY.Value(), float(2001.0 / int(f.Image2->Height())));
        EXPECT_EQ(SelectionState.SelRight.Value(), 0);
        EXPECT_TRUE(ShowsLiteralRendering(f));
        EXPECT_TRUE(f.Image3->GetBitmap().Image() == before.result);
        EXPECT_TRUE(fx.errors.isEmpty());
    }
}

// A press, a drag and a release right after the open are held while it decodes (the window
// goes on), then run on the full picture: the end state is the rules' on it.
TEST_F(PhotoOpening, GesturesDuringAnOpenRunOnTheFullPicture) {
    OpenFromDialog(fx, jpeg);
    fx.Press(Qt::LeftButton, 100, 50);
    fx.Move(Qt::LeftButton, 500, 400);
    fx.Release(Qt::LeftButton, 500, 400);
    WaitForOpen(f);
    EXPECT_EQ(f.Label10->text(), jpeg);
    EXPECT_EQ(WorkBitmap.Width(), 3000);
    // Truncated to whole units, then scaled and truncated.
    const double scaleX = float(3000.0 / 720), scaleY = float(2001.0 / 553);
    EXPECT_EQ(SelectionState.SelLeft.Value(), int(100 * scaleX));
    EXPECT_EQ(SelectionState.SelTop.Value(), int(50 * scaleY));
    EXPECT_EQ(SelectionState.SelRight.Value(), float(500 * scaleX));
    EXPECT_EQ(SelectionState.DragMode.Value(), sel::ModeIdle);
    EXPECT_TRUE(ShowsLiteralRendering(f));
    EXPECT_EQ(f.Image3->GetBitmap().Width(), int(float(500 * scaleX)) - int(100 * scaleX));
    EXPECT_TRUE(fx.errors.isEmpty());
}

// Trims taken by the wheel hold the clean photo's pixels, never the frame's; each keeps
// the pixels it was cut with while the frame goes on moving, and the work view stays the
// literal rendering.
TEST_F(PhotoOpening, WheelTrimsKeepTheirPixelsAsTheFrameMoves) {
    OpenFromDialog(fx, jpeg);
    WaitForOpen(f);
    fx.Drag(Qt::LeftButton, 100, 80, 600, 450);
    f.CheckBox1->SetChecked(true);
    f.CheckBox5->SetChecked(true);
    f.NumberBox1->SetText(QStringLiteral("7"));
    auto trimOfFrame = [&] {
        const auto& s = SelectionState;
        return WorkBitmap.Image().copy(s.SelLeft.Value(), s.SelTop.Value(),
                                       int(s.SelRight.Value()) - s.SelLeft.Value(),
                                       int(s.SelBottom.Value()) - s.SelTop.Value());
    };
    std::vector<std::pair<ui::Bitmap, QImage>> held; // each trim, and its pixels when cut
    for (const int delta : {120, 120, -240, 120}) {
        fx.Wheel(delta);
        const QImage want = trimOfFrame();
        EXPECT_TRUE(f.Image3->GetBitmap().Image() == want) << delta;
        held.emplace_back(f.Image3->GetBitmap(), want);
        EXPECT_TRUE(ShowsLiteralRendering(f));
    }
    fx.Press(Qt::RightButton, 300, 300);
    fx.Move(Qt::RightButton, 340, 320);
    EXPECT_TRUE(ShowsLiteralRendering(f));
    for (const auto& [bitmap, pixels] : held)
        EXPECT_TRUE(bitmap.Image() == pixels);
    EXPECT_TRUE(fx.errors.isEmpty());
}

// Resident kilobytes of this process's mappings of decoded pictures.
long DecodedPicturesKb() {
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return -1;
    long kb = 0;
    bool picture = false;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        if (!line.isEmpty() && !line.startsWith("Rss:") && line.contains('-') &&
            line.indexOf(':') > line.indexOf(' '))
            picture = line.contains("kadrel-decoded");
        else if (picture && line.startsWith("Rss:"))
            kb += line.mid(4).trimmed().split(' ').front().toLong();
    }
    return kb;
}

// A photo stored on its side (EXIF orientation 6): the decoder hands rows over while it
// decodes, then turns the picture; what arrives is the turned one, djpeg's decode turned a
// quarter clockwise by ImageMagick.
TEST_F(PhotoOpening, ATurnedPhotoArrivesTurned) {
    const QString stored = MakeJpeg(fx.TempPath("stored.jpg"), 600, 400);
    // An Exif segment right after the start of image: a big-endian TIFF directory with the
    // one entry orientation (0x0112, a SHORT) = 6.
    const QByteArray exif = QByteArray::fromHex("ffe10022"
                                                "457869660000"
                                                "4d4d002a00000008"
                                                "0001"
                                                "011200030000000100060000"
                                                "00000000");
    QByteArray bytes = ReadBytes(stored);
    bytes.insert(2, exif);
    const QString turned = fx.TempPath("turned.jpg");
    WriteBytes(turned, bytes);
    const QString ppm = fx.TempPath("stored.ppm"), want = fx.TempPath("want.png");
    QProcess tool;
    tool.start(QStandardPaths::findExecutable("djpeg"), {"-pnm", "-outfile", ppm, turned});
    ASSERT_TRUE(tool.waitForFinished(60000));
    tool.start(QStandardPaths::findExecutable("convert"), {ppm, "-rotate", "90", want});
    ASSERT_TRUE(tool.waitForFinished(60000));

    OpenFromDialog(fx, turned);
    ASSERT_TRUE(WaitUntil([&] { return f.Label10->text() == turned; }));
    EXPECT_EQ(f.Label11->text(), "400 x 600");
    EXPECT_TRUE(SamePixels(WorkBitmap.Image(), QImage(want)));
    EXPECT_TRUE(fx.errors.isEmpty());
}

// Opening another picture lets go of the last one: after trims by release and wheel and the
// views' screen copies made beside, no mapping of the photo's pixels is left.
TEST_F(PhotoOpening, AnotherOpenLetsGoOfThePhoto) {
    OpenFromDialog(fx, jpeg);
    WaitForOpen(f);
    fx.Drag(Qt::LeftButton, 100, 80, 600, 450);
    f.CheckBox1->SetChecked(true);
    f.CheckBox4->SetChecked(true);
    fx.Wheel(120);
    fx.Wheel(120);
    f.Image3->repaint(); // its exact screen copy on the way
    const long photoKb = 3000L * 2001 * 4 / 1024;
    EXPECT_GE(DecodedPicturesKb(), photoKb);

    const QString small = fx.TempPath("small.jpg");
    ASSERT_TRUE(PatternImage(40, 30, QImage::Format_RGB32).save(small));
    OpenFromDialog(fx, small);
    ASSERT_TRUE(WaitUntil([&] { return f.Label10->text() == small; }));
    QCoreApplication::processEvents();
    EXPECT_LT(DecodedPicturesKb(), photoKb / 10);
}

// A child that crashes, fails after its preview or its first rows were shown, or tampers
// with the memory files it hands over (pulls or grows the preview the window shows, pulls
// the rows shown, tells of rows past the file's end, seals a file first so that the window
// cannot, hands over more or less than its header says): the decoding message, and
// nothing of the window changed, though it was repainted at other sizes meanwhile. The
// window goes on: dragging on it, and the next open, work.
TEST(Opening, AFailingOrHostileChildChangesNothing) {
    FormFixture fx;
    TForm1& f = fx.form();
    OpenSomething(fx);
    const QString file = AnyPicture(fx);
    struct Case {
        const char* mode;
        bool preview, rows;
    };
    const Case cases[] = {
        {"crash", false, false},
        {"preview-then-fail", true, false},
        {"preview-then-truncate", true, false},
        {"preview-then-grow", true, false},
        {"rows-then-fail", false, true},
        {"rows-then-truncate", false, true},
        {"rows-past-end", false, false},
        {"seal-first", false, false},
        {"grow-image", false, false},
        {"header-past-end", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const QString program = FakeDecoder(fx, c.mode);
        const auto decoder = UseDecoder(program); // one waits with the mode
        fx.errors.clear();
        f.resize(1024, 790);
        const Seen before(f);
        bool previewSeen = false, rowsSeen = false;
        OpenFromDialog(fx, file);
        ASSERT_TRUE(WaitUntil([&] {
            const bool rowsNow = f.Image1->GetBitmap().Height() == 48 &&
                                 f.Image1->ShownRows() == 24 && f.Image2->ShownRows() == 24;
            if ((!previewSeen && f.Image1->GetBitmap().Width() == 100) || (!rowsSeen && rowsNow)) {
                previewSeen = previewSeen || !rowsNow;
                rowsSeen = rowsSeen || rowsNow;
                // Repainted at other sizes while the child tampers (a gesture would be held
                // until the open ends).
                f.resize(900, 700);
                f.repaint();
                f.resize(1024, 790);
                f.repaint();
            }
            return !fx.errors.isEmpty();
        }));
        EXPECT_EQ(fx.errors, QStringList{kUndecodable.arg(file)});
        EXPECT_EQ(previewSeen, c.preview);
        EXPECT_EQ(rowsSeen, c.rows);
        if (QByteArray(c.mode).endsWith("-then-truncate") ||
            QByteArray(c.mode).startsWith("preview-then-g")) {
            EXPECT_EQ(ReadBytes(program + ".changed"), "no"); // the seals held
        }
        ExpectSame(Seen(f), before);
        EXPECT_TRUE(ShowsLiteralRendering(f));
        fx.Drag(Qt::LeftButton, 20, 20, 120, 90);
        EXPECT_TRUE(ShowsLiteralRendering(f));
    }
    OpenFromDialog(fx, file);
    WaitForOpen(f);
    EXPECT_EQ(f.Label11->text(), "64 x 48");
}

// A child that leaves a process behind, which truncates the picture once the window shows
// it: the seals hold, and the picture stays whole through every repaint.
TEST(Opening, AProcessLeftBehindCannotPullThePicture) {
    FormFixture fx;
    TForm1& f = fx.form();
    const QString program = FakeDecoder(fx, "grandchild-truncates");
    const auto decoder = UseDecoder(program);
    const QString file = AnyPicture(fx);
    ExpectOpens(fx, file, PatternImage(64, 48));
    ASSERT_TRUE(WaitUntil([&] { return !ReadBytes(program + ".changed").isEmpty(); }));
    EXPECT_EQ(ReadBytes(program + ".changed"), "no");
    f.resize(900, 700);
    f.repaint();
    fx.Drag(Qt::LeftButton, 50, 50, 200, 150);
    EXPECT_TRUE(SamePixels(f.Image1->GetBitmap().Image(), PatternImage(64, 48)));
    EXPECT_TRUE(SamePixels(WorkBitmap.Image(), PatternImage(64, 48)));
}

// A waiting decoder program that has gone (ended, say, while the person chose a file) is not
// sent the file: the open starts one of its own and goes on as usual.
TEST(Opening, ADecoderGoneWhileWaitingIsReplaced) {
    FormFixture fx;
    const QString file = AnyPicture(fx);
    const QString program = FakeDecoder(fx, "gone-while-waiting");
    const auto decoder = UseDecoder(program);
    // Gone, and not yet reaped: a zombie of this process.
    ASSERT_TRUE(WaitUntil([&] {
        const int pid = ReadBytes(program + ".pid").toInt();
        return pid > 0 && ReadBytes(QStringLiteral("/proc/%1/stat").arg(pid)).contains(") Z ");
    }));
    ExpectOpens(fx, file, PatternImage(64, 48));
}

// Escape while a child works, or another open: the child is ended, the preview goes, and
// the window is as before (the second open then happens as usual).
TEST(Opening, EscapeOrAnotherOpenEndsTheChild) {
    FormFixture fx;
    TForm1& f = fx.form();
    OpenSomething(fx);
    const QString file = AnyPicture(fx);
    for (const char* mode : {"hang", "preview-then-hang"}) {
        const QString program = FakeDecoder(fx, mode);
        const QString pidFile = program + ".pid";
        auto childEnded = [&] {
            const pid_t pid = pid_t(ReadBytes(pidFile).toInt());
            return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; // reaped, not a zombie
        };
        for (const char* how : {"escape", "reopen"}) {
            SCOPED_TRACE(std::string(mode) + " " + how);
            QFile::remove(pidFile);
            opening::SetDecoderProgram(program);
            const Seen before(f);
            OpenFromDialog(fx, file);
            ASSERT_TRUE(WaitUntil([&] { return ReadBytes(pidFile).toInt() > 0; }));
            if (QByteArray(mode) == "preview-then-hang") {
                ASSERT_TRUE(WaitUntil([&] { return f.Image1->GetBitmap().Width() == 100; }));
            }
            if (QByteArray(how) == "escape") {
                f.activateWindow();
                ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
                QTest::keyClick(&f, Qt::Key_Escape);
                EXPECT_FALSE(f.OpenInProgress());
                EXPECT_TRUE(WaitUntil(childEnded, 2000)); // reaped once it has gone
                ExpectSame(Seen(f), before);
                EXPECT_TRUE(ShowsLiteralRendering(f));
            } else {
                const QString other = fx.TempPath("other.png");
                ASSERT_TRUE(PatternImage(80, 60).save(other));
                opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
                OpenFromDialog(fx, other);
                EXPECT_TRUE(WaitUntil(childEnded, 2000));
                WaitForOpen(f);
                EXPECT_EQ(f.Label10->text(), other);
                EXPECT_EQ(f.Label11->text(), "80 x 60");
                EXPECT_TRUE(ShowsLiteralRendering(f));
            }
            EXPECT_TRUE(fx.errors.isEmpty());
        }
    }
    opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
}

// The waiting decoder program the window starts is confined before it waits: seccomp's
// filter in force, no new privileges, no capability, its CPU time bounded, and nothing of the
// window's environment. The same test runs as the user nobody.
TEST(Confinement, TheWaitingDecoderIsConfined) {
    FormFixture fx;
    qputenv("KADREL_WINDOW_SECRET", "must not reach the child");
    const auto unset = qScopeGuard([] { qunsetenv("KADREL_WINDOW_SECRET"); });
    opening::SetDecoderProgram(DecoderUnderTest());
    const pid_t pid = opening::WaitingDecoder();
    ASSERT_GT(pid, 0);
    const QString status = QStringLiteral("/proc/%1/status").arg(pid);
    // It confines itself once its libraries are loaded, then waits.
    ASSERT_TRUE(WaitUntil([&] { return ReadBytes(status).contains("Seccomp:\t2"); }, 10000))
        << ReadBytes(status).toStdString();
    ExpectWithoutPrivileges(pid);
    const QByteArray s = ReadBytes(status);
    EXPECT_TRUE(s.contains("CapPrm:\t0000000000000000")) << s.toStdString();
    // Thirty seconds of CPU for each core it may decode on, up to eight: a decode on all of
    // them may take as long as one on a single core.
    const int cores = std::clamp(int(std::thread::hardware_concurrency()), 1, 8);
    EXPECT_EQ(CpuTimeLimit(pid), QStringLiteral("Max cpu time %1 %1 seconds").arg(30 * cores));
    const QByteArray env = ReadBytes(QStringLiteral("/proc/%1/environ").arg(pid));
    EXPECT_FALSE(env.contains("KADREL_WINDOW_SECRET")) << env.toStdString();
#if !KADREL_UNDER_ASAN
    // Only the allocator's settings (huge pages, its mapping bound), which the window sets.
    // glibc splits them where it reads them, in place, so the ends of strings are joined
    // again here.
    QByteArray joined = env;
    joined.replace('\0', ':');
    EXPECT_EQ(joined, QByteArray("GLIBC_TUNABLES=glibc.malloc.hugetlb=1:"
                                 "glibc.malloc.mmap_threshold=1048576:"))
        << env.toStdString();
#endif
    // And it still decodes.
    const QString file = AnyPicture(fx);
    ExpectOpens(fx, file, PatternImage(64, 48));
}

// Without its decoder program (a broken install, a copied binary) nothing is decoded here:
// the decoding message, with the missing program named under its details, and the window
// as it was.
TEST(Opening, WithoutTheDecoderProgramNothingOpens) {
    FormFixture fx;
    TForm1& f = fx.form();
    OpenSomething(fx);
    const QString missing = fx.TempPath("gone/kadrel-decode");
    const auto decoder = UseDecoder(missing);
    const QString file = AnyPicture(fx);
    const Seen before(f);
    OpenFromDialog(fx, file);
    WaitForOpen(f);
    ASSERT_EQ(fx.errors, QStringList{kUndecodable.arg(file)});
    EXPECT_TRUE(fx.errorDetails[0].contains(missing)) << fx.errorDetails[0].toStdString();
    EXPECT_TRUE(fx.errorDetails[0].contains("No such file")) << fx.errorDetails[0].toStdString();
    ExpectSame(Seen(f), before);
    fx.Drag(Qt::LeftButton, 20, 20, 120, 90);
    EXPECT_TRUE(ShowsLiteralRendering(f));
}

// A refused open says why under the decoding message's details, as the decoder program found
// it: here a text file named as a PNG. The window stays as it was.
TEST(Opening, ARefusedOpenSaysWhyUnderItsDetails) {
    FormFixture fx;
    TForm1& f = fx.form();
    OpenSomething(fx);
    const QString file = fx.TempPath("notes.png");
    WriteBytes(file, "Milk, eggs, bread.\n");
    const Seen before(f);
    OpenFromDialog(fx, file);
    WaitForOpen(f);
    ASSERT_EQ(fx.errors, QStringList{kUndecodable.arg(file)});
    EXPECT_EQ(fx.errorDetails[0], QStringLiteral("テキストで、画像ではありません。"));
    ExpectSame(Seen(f), before);
}

namespace {

// A large photo-like picture (gradients and grain), saved as PNG with fast compression: some
// hundreds of milliseconds to decode, so that its rows are seen coming.
QImage Grained(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    uint32_t seed = 99;
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = int(seed >> 29) - 4;
            line[x] = qRgb(std::clamp(x * 255 / w + grain, 0, 255),
                           std::clamp(y * 255 / h + grain, 0, 255), (x ^ y) & 0xFF);
        }
    }
    return image;
}

// Whether the screen rows of `view` from `from` down hold nothing of the picture: the
// view's background, as in `empty` (the same view grabbed with nothing shown).
bool BackgroundFrom(ui::ImageView& view, const QImage& grabbed, const QImage& empty, int from) {
    const QRect fit = view.DeviceFitRect();
    for (int y = fit.top() + from; y <= fit.bottom(); y += 7)
        for (int x = fit.left(); x <= fit.right(); x += 13)
            if (grabbed.pixel(x, y) != empty.pixel(x, y))
                return false;
    return true;
}

} // namespace

// A PNG, TIFF, WebP or HEIC grid opened through the decoder program shows its rows as they
// come, in both views: each shown row the file's own, the screen below them the views'
// background; then the whole picture, exactly. One cut short (PNG, WebP) or damaged after its
// first strips or tiles (TIFF, HEIC) shows its first rows, then fails: both views are as
// before it.
TEST(Opening, RowsShowAsTheyCome) {
    FormFixture fx;
    TForm1& f = fx.form();
    f.resize(1024, 790);
    const QImage emptyOriginal = f.Image1->grab().toImage();
    const QImage emptyWork = f.Image2->grab().toImage();
    const QImage picture = Grained(7000, 5000);
    const QString png = fx.TempPath("grained.png");
    ASSERT_TRUE(picture.save(png, "PNG", 90));
    // Deflated strips of a few rows each, as the program's own writer makes them.
    const QString tiff = fx.TempPath("grained.tif");
    saving::SaveImageFile(picture, tiff);
    // Lossy: its end state is libwebp's decode, as Qt's plugin gives it.
    const QString webp = fx.TempPath("grained.webp");
    ASSERT_TRUE(picture.save(webp, "WEBP", 80));
    QImageReader::setAllocationLimit(0); // the picture is larger than Qt's default limit
    const QImage webpDecoded = QImage(webp).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(webpDecoded.size(), picture.size());
    // A grid of tiles, as phones write them; its end state is heif-convert's decode.
    KADREL_REQUIRE_TOOL("heif-convert");
    const QString heic = fx.TempPath("grained.heic");
    WriteBytes(heic, GridHeic(picture, {512, 512}, 90, {}, true));
    ASSERT_EQ(QProcess::execute(QStandardPaths::findExecutable("heif-convert"),
                                {heic, fx.TempPath("heic.png")}),
              0);
    const QImage heicDecoded =
        QImage(fx.TempPath("heic.png")).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(heicDecoded.size(), picture.size());

    struct Case {
        const char* name;
        const QString& file;
        bool whole;
        const QImage& expected;
    };
    for (const Case c :
         {Case{"PNG", png, true, picture}, Case{"PNG cut short", png, false, picture},
          Case{"TIFF", tiff, true, picture}, Case{"TIFF damaged", tiff, false, picture},
          Case{"WebP", webp, true, webpDecoded}, Case{"WebP cut short", webp, false, webpDecoded},
          Case{"HEIC grid", heic, true, heicDecoded},
          Case{"HEIC grid damaged", heic, false, heicDecoded}}) {
        SCOPED_TRACE(c.name);
        QString path = c.file;
        if (!c.whole) {
            path = fx.TempPath(QStringLiteral("broken.") + QFileInfo(c.file).suffix());
            QByteArray bytes = ReadBytes(c.file);
            if (c.file == heic) {
                // Tiles from two thirds of the way whose NAL units claim sizes past their
                // data: libheif, which checks the boxes' extents on reading the file, fails
                // only on decoding those tiles.
                for (qsizetype i = bytes.size() * 2 / 3; i < bytes.size(); ++i)
                    bytes[i] = char(0xFF);
            } else if (c.file != tiff) {
                bytes = bytes.left(bytes.size() * 9 / 10);
            } else {
                // Garbage over the strips from two thirds of the way: the directory, at the
                // end, still describes them.
                for (qsizetype i = bytes.size() * 2 / 3; i < bytes.size() * 2 / 3 + 4096; ++i)
                    bytes[i] = char(i * 37);
            }
            WriteBytes(path, bytes);
            OpenSomething(fx);
        }
        fx.errors.clear();
        const Seen before(f);
        OpenFromDialog(fx, path);
        int rows = 0;
        QImage original, work;
        ASSERT_TRUE(WaitUntil([&] {
            rows = f.Image2->ShownRows();
            if (f.Image2->GetBitmap().Height() != 5000 || rows <= 0 || rows >= 5000 ||
                f.Image1->ShownRows() != rows)
                return false;
            original = f.Image1->grab().toImage();
            work = f.Image2->grab().toImage();
            return true;
        })) << "no rows were seen before the end";
        ASSERT_TRUE(SamePixels(f.Image2->GetBitmap().Image().copy(0, 0, 7000, rows),
                               c.expected.copy(0, 0, 7000, rows), QImage::Format_RGB32));
        for (ui::ImageView* view : {f.Image1, f.Image2}) {
            const QImage& grabbed = view == f.Image1 ? original : work;
            const QImage& empty = view == f.Image1 ? emptyOriginal : emptyWork;
            const QRect fit = view->DeviceFitRect();
            // The screen rows whose every source row has come, and one more for the border.
            const int covered = int(int64_t{rows} * fit.height() / 5000);
            EXPECT_TRUE(BackgroundFrom(*view, grabbed, empty, covered + 1));
            if (covered > 0) {
                EXPECT_FALSE(BackgroundFrom(*view, grabbed, empty, 0));
            }
        }
        WaitForOpen(f);
        if (c.whole) {
            EXPECT_TRUE(fx.errors.isEmpty()) << fx.errors.join('\n').toStdString();
            EXPECT_EQ(f.Label11->text(), "7000 x 5000");
            EXPECT_EQ(f.Image2->ShownRows(), 5000);
            EXPECT_TRUE(WorkBitmap.Image() == c.expected);
            EXPECT_TRUE(ShowsLiteralRendering(f));
        } else {
            EXPECT_EQ(fx.errors, QStringList{kUndecodable.arg(path)});
            ExpectSame(Seen(f), before);
            EXPECT_TRUE(ShowsLiteralRendering(f));
        }
    }
}

// A JPEG with a restart marker every row of MCUs, decoded in bands on every core, opens
// as djpeg decodes it; cut inside its last band, whose bands above have been handed over,
// it changes nothing and says why.
TEST(Opening, AJpegInBandsOpensWholeOrNotAtAll) {
    KADREL_REQUIRE_TOOL("cjpeg");
    if (!HaveTools())
        KADREL_CANNOT_RUN("djpeg (libjpeg-turbo-progs) and ImageMagick are needed");
    FormFixture fx;
    TForm1& f = fx.form();
    const QString ppm = fx.TempPath("photo.ppm");
    ASSERT_TRUE(Grained(4000, 3000).save(ppm, "PPM"));
    const QString jpeg = fx.TempPath("bands.jpg");
    ASSERT_EQ(QProcess::execute(QStandardPaths::findExecutable("cjpeg"),
                                {"-quality", "90", "-restart", "1", "-outfile", jpeg, ppm}),
              0);
    const QByteArray whole = ReadBytes(jpeg);
    ASSERT_GT(
        decoder::JpegBands(reinterpret_cast<const uchar*>(whole.constData()), size_t(whole.size())),
        1);
    OpenFromDialog(fx, jpeg);
    WaitForOpen(f);
    EXPECT_TRUE(fx.errors.isEmpty()) << fx.errors.join('\n').toStdString();
    EXPECT_TRUE(SamePixels(WorkBitmap.Image(), Djpeg(jpeg), QImage::Format_RGB32));

    // Halfway between the last restart marker and the end.
    qsizetype last = whole.size() - 2;
    while (last > 0 && !(uchar(whole[last]) == 0xFF && (uchar(whole[last + 1]) & 0xF8) == 0xD0))
        --last;
    const QString cut = fx.TempPath("cut.jpg");
    WriteBytes(cut, whole.left((last + whole.size()) / 2));
    OpenSomething(fx);
    fx.errors.clear();
    const Seen before(f);
    OpenFromDialog(fx, cut);
    WaitForOpen(f);
    EXPECT_EQ(fx.errors, QStringList{kUndecodable.arg(cut)});
    ExpectSame(Seen(f), before);
    EXPECT_TRUE(ShowsLiteralRendering(f));
}

// A picture its file turns shows nothing of itself unturned while it decodes: a grid of
// tiles stored landscape with a quarter turn (as phones save portraits), and a JPEG with
// EXIF orientation 6. Its rows, which come unturned, are not shown; the end state is the
// turned picture, as heif-convert and djpeg with a turn show it.
TEST(Opening, ATurnedPictureShowsNothingUnturned) {
    KADREL_REQUIRE_TOOL("heif-convert");
    KADREL_REQUIRE_TOOL("djpeg");
    KADREL_REQUIRE_TOOL("convert");
    FormFixture fx;
    TForm1& f = fx.form();
    const QImage stored = Grained(4096, 2560);
    const QString heic = fx.TempPath("portrait.heic");
    WriteBytes(heic,
               GridHeic(stored, {512, 512}, 90, {BmffBox("irot", QByteArray(1, char(1)))}, true));
    const QString jpeg = fx.TempPath("stored.jpg");
    ASSERT_TRUE(stored.save(jpeg, "JPEG", 90));
    // An Exif segment right after the start of image: a big-endian TIFF directory with the
    // one entry orientation (0x0112, a SHORT) = 6.
    QByteArray bytes = ReadBytes(jpeg);
    bytes.insert(2, QByteArray::fromHex("ffe10022457869660000"
                                        "4d4d002a000000080001011200030000000100060000"
                                        "00000000"));
    const QString portrait = fx.TempPath("portrait.jpg");
    WriteBytes(portrait, bytes);
    ASSERT_EQ(QProcess::execute(QStandardPaths::findExecutable("heif-convert"),
                                {heic, fx.TempPath("heic.png")}),
              0);
    ASSERT_EQ(QProcess::execute(QStandardPaths::findExecutable("djpeg"),
                                {"-pnm", "-outfile", fx.TempPath("stored.ppm"), jpeg}),
              0);
    ASSERT_EQ(
        QProcess::execute(QStandardPaths::findExecutable("convert"),
                          {fx.TempPath("stored.ppm"), "-rotate", "90", fx.TempPath("jpeg.png")}),
        0);
    for (const auto& [path, shown] :
         {std::pair{heic, fx.TempPath("heic.png")}, std::pair{portrait, fx.TempPath("jpeg.png")}}) {
        SCOPED_TRACE(path.toStdString());
        OpenFromDialog(fx, path);
        int unturned = 0;
        ASSERT_TRUE(WaitUntil(
            [&] {
                if (f.Image2->GetBitmap().Height() == stored.height() &&
                    f.Image2->GetBitmap().Width() == stored.width())
                    ++unturned;
                return f.Label10->text() == path;
            },
            60000));
        EXPECT_EQ(unturned, 0) << "times the work view held the picture unturned";
        EXPECT_EQ(f.Label11->text(), "2560 x 4096");
        EXPECT_TRUE(SamePixels(WorkBitmap.Image(), QImage(shown), QImage::Format_RGB32));
        EXPECT_TRUE(fx.errors.isEmpty()) << fx.errors.join('\n').toStdString();
    }
}
