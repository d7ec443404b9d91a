/*
 * Exercises image reading and writing, partly by calling the ui codec functions directly and
 * partly by clicking the form's buttons with queued dialog answers. The form tests build a
 * FormFixture first, because it resets the SelectionState and WorkBitmap globals they inspect,
 * then open an image, make a trim and save it. Failure tests compare the files, labels and globals
 * before and after. The corpus tests at the end read a manifest into a list of parameters and hand
 * each file to a separate probe process, whose single output line is the verdict. Without the
 * corpus that list is empty.
 */
#include "Support.h"

#include "selection/SelectionState.h"
#include "ui/Codecs.h"
#include "ui/Exception.h"

#include <QColorSpace>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/resource.h>

using sel::SelectionState;
using sel::WorkBitmap;

namespace {

// The placeholder takes the path or name handed to the decoder, so tests compare the whole text
// and not just the fact of a failure.
const QString kUndecodable = QStringLiteral("ビットマップの読み込みに失敗しました (%1)。");
const QString kCannotSave = QStringLiteral("扱える画像形式ではないようです　！");

// The corpus root is a string literal supplied by the build, joined at compile time with the
// slash.
QString Corpus(const QString& rel) {
    return QStringLiteral(KADREL_CORPUS "/") + rel;
}

// The manifest stands for the whole corpus: if it is absent, tests that need corpus files skip
// themselves.
bool HaveCorpus() {
    return QFile::exists(Corpus("MANIFEST.tsv"));
}

// A file that can't be opened reads as empty, so compare the result with non-empty content if a
// missing file must be noticed.
QByteArray ReadBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // A fatal assertion returns from this helper only; the calling test runs on, already marked as
    // failed.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A PNG header (signature and IHDR only) claiming any size.
QByteArray PngHeader(uint32_t w, uint32_t h) {
    // The chunk type goes in first, then each dimension with its highest byte first: 100000 is
    // 0x000186A0 and becomes 00 01 86 A0.
    QByteArray ihdr("IHDR");
    for (uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8)
            ihdr.append(char((v >> s) & 0xFF));
    // The explicit lengths here and below are needed because the data holds zero bytes, at which a
    // plain C string would end.
    ihdr.append("\x08\x06\x00\x00\x00", 5);
    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    // The chunk length is 13: two 4-byte dimensions and the 5 bytes after them. The 4-byte type is
    // not counted.
    out.append("\x00\x00\x00\x0d", 4);
    out.append(ihdr);
    out.append("\x00\x00\x00\x00", 4); // CRC left wrong: the size must be refused before it
    return out;
}

} // namespace

// Writes one picture in each format and checks only the size that comes back; pixel fidelity is
// covered by the Save tests. The JPEG XR part needs ready-made corpus files.
TEST(Open, EachKindIsRead) {
    QTemporaryDir dir;
    const QImage source = PatternImage(40, 30, QImage::Format_RGB32);
    for (const char* kind : {"bmp", "jpg", "jpeg", "png", "gif", "tif", "tiff", "ico", "webp"}) {
        const QString path = dir.filePath(QStringLiteral("a.") + kind);
        if (QString(kind) == "gif")
            ui::SaveImageFile(source, path); // Qt writes no GIF
        else
            ASSERT_TRUE(source.save(path)) << kind;
        const QImage img = ui::LoadImageFile(path);
        EXPECT_EQ(img.size(), QSize(40, 30)) << kind;
    }
    // Skipping returns from the test here, so the formats above have been checked even when the
    // result reads as skipped.
    if (!HaveCorpus())
        GTEST_SKIP() << "no corpus for JPEG XR";
    for (const char* jxr : {"valid/jxr/jxrlib/sample.jxr", "valid/jxr/renamed/sample.hdp",
                            "valid/jxr/renamed/sample.wdp"}) {
        const QImage img = ui::LoadImageFile(Corpus(jxr));
        EXPECT_EQ(img.size(), QSize(100, 100)) << jxr;
    }
    // Decoded like the reference the suite ships for it.
    const QImage jxr = ui::LoadImageFile(Corpus("valid/jxr/jxrlib/blue.jxr"));
    const QImage ref(Corpus("valid/bmp/jxrlib-refs/blue.bmp"));
    ASSERT_FALSE(ref.isNull());
    // One pixel is compared, as an #rrggbb name, so a difference in alpha or storage format does
    // not matter.
    EXPECT_EQ(QColor(jxr.pixel(5, 5)).name(), QColor(ref.pixel(5, 5)).name());
}

// PNG content under a .jpg name must come back with identical pixels, which shows that the suffix
// does not select the decoder.
TEST(Open, KindComesFromContentNotName) {
    QTemporaryDir dir;
    const QImage source = PatternImage(21, 13);
    ASSERT_TRUE(source.save(dir.filePath("png.png"), "PNG"));
    QFile::rename(dir.filePath("png.png"), dir.filePath("really-a-png.jpg"));
    const QImage img = ui::LoadImageFile(dir.filePath("really-a-png.jpg"));
    EXPECT_EQ(img.convertToFormat(QImage::Format_ARGB32), source);
}

TEST(Open, ButtonOpensSetsScalesLabelsAndZeroesTheSelection) {
    FormFixture fx;
    TForm1& f = fx.form();
    // The expected scales imply a work view of 720 by 553 units: 360 / 720 gives 0.5 across and
    // 553 / 553 gives 1 down.
    fx.Open(PatternImage(360, 553), "half.png");
    EXPECT_EQ(SelectionState.ScaleX.Value(), 0.5f);
    EXPECT_EQ(SelectionState.ScaleY.Value(), 1.0f);
    EXPECT_EQ(f.Label10->text(), fx.TempPath("half.png"));
    EXPECT_EQ(f.Label11->text(), "360 x 553");
    EXPECT_EQ(WorkBitmap.Image(), f.Image1->GetBitmap().Image());

    // A selection and a trim, then a second image: frame gone, selection at the origin,
    // the trim kept, the drag mode untouched.
    fx.Drag(Qt::LeftButton, 10, 10, 100, 100);
    // The drag has produced a trim in Image3; this copy is the reference for checking that the
    // next open leaves it alone.
    const QImage trim = f.Image3->GetBitmap().Image();
    // Both values are planted so that an open which reset the entire state, instead of only the
    // selection, would be caught below.
    SelectionState.DragMode = sel::ModeMove;
    SelectionState.WheelStep = 9;
    fx.Open(PatternImage(720, 553), "full.png");
    EXPECT_EQ(SelectionState.SelLeft.Value(), 0);
    EXPECT_EQ(SelectionState.SelRight.Value(), 0.0f);
    EXPECT_EQ(SelectionState.AnchorX.Value(), 0);
    EXPECT_EQ(SelectionState.DragMode.Value(), sel::ModeMove);
    EXPECT_EQ(SelectionState.WheelStep.Value(), 9);
    EXPECT_EQ(SelectionState.ScaleX.Value(), 1.0f);
    // With the frame gone, the work view must equal the clean bitmap pixel for pixel.
    EXPECT_EQ(f.Image2->GetBitmap().Image(), WorkBitmap.Image());
    EXPECT_EQ(f.Image3->GetBitmap().Image(), trim);
    EXPECT_TRUE(fx.errors.isEmpty());
}

TEST(Open, FailuresChangeNothing) {
    FormFixture fx;
    TForm1& f = fx.form();
    fx.Open(PatternImage(100, 80), "first.png");
    // A marker: a successful open would set this edge to zero, so finding 5 afterwards proves that
    // the failed ones never got that far.
    SelectionState.SelLeft = 5;
    const QImage shown = f.Image2->GetBitmap().Image();

    const QString text = fx.TempPath("notes.png");
    WriteBytes(text, "just some words, not a picture\n");
    const QString missing = fx.TempPath("missing.jpg");
    const QString bomb = fx.TempPath("bomb.png");
    // At 4 bytes a pixel this header claims 40 GB, while the file itself is only a few dozen
    // bytes.
    WriteBytes(bomb, PngHeader(100000, 100000));
    fx.dialogAnswers << text << missing << bomb << QString(); // the last one cancels
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 4; ++i)
        QTest::mouseClick(f.Button1, Qt::LeftButton);
    // The bound covers all four clicks and fails if the claimed size is allocated or decoded
    // before it is refused.
    EXPECT_LT(timer.elapsed(), 5000);

    // Four clicks give three errors, because the cancelled dialog must stay silent.
    ASSERT_EQ(fx.errors.size(), 3);
    EXPECT_EQ(fx.errors[0], kUndecodable.arg(text));
    // A missing file is reported with the system's reason as well as its path, unlike content that
    // can't be decoded.
    EXPECT_TRUE(fx.errors[1].contains(missing)) << fx.errors[1].toStdString();
    EXPECT_TRUE(fx.errors[1].contains("No such file")) << fx.errors[1].toStdString();
    EXPECT_EQ(fx.errors[2], kUndecodable.arg(bomb));
    EXPECT_EQ(f.Label10->text(), fx.TempPath("first.png"));
    EXPECT_EQ(f.Label11->text(), "100 x 80");
    EXPECT_EQ(SelectionState.SelLeft.Value(), 5);
    EXPECT_EQ(f.Image2->GetBitmap().Image(), shown);
    EXPECT_EQ(WorkBitmap.Width(), 100);
}

// Found by fuzzing: a TIFF directory offset far past the end made the reader grow its
// buffer to reach it, gigabytes for a few bytes of file.
TEST(Open, TiffDirectoryPastTheEndIsRefusedCheaply) {
    // The length is given because the bytes include zeros.
    const QByteArray tiff("II*\0\x00\xff\xff\xf0", 8);
    QElapsedTimer timer;
    timer.start();
    try {
        ui::DecodeImage(reinterpret_cast<const uchar*>(tiff.constData()), size_t(tiff.size()),
                        "far.tif");
        // Reached only when no exception was thrown. An exception of another type escapes the
        // handler below and fails the test too.
        ADD_FAILURE() << "decoded";
    } catch (const ui::Exception& e) {
        // The name passed to DecodeImage is used for the message; no file called far.tif exists.
        EXPECT_EQ(e.Message(), kUndecodable.arg("far.tif"));
    }
    EXPECT_LT(timer.elapsed(), 2000);
}

TEST(Open, LargerThanTheLargestBitmapIsShrunkToFit) {
    QTemporaryDir dir;
    QImage wide(20000, 50, QImage::Format_RGB32);
    wide.fill(Qt::darkCyan);
    ASSERT_TRUE(wide.save(dir.filePath("wide.png")));
    // The width is cut to 16384 and the height follows in proportion: 50 * 16384 / 20000 = 40.96,
    // rounded to 41.
    EXPECT_EQ(ui::LoadImageFile(dir.filePath("wide.png")).size(), QSize(16384, 41));
    // A JPEG is decoded at the largest scale the decoder offers that fits, never in full.
    ASSERT_TRUE(wide.save(dir.filePath("wide.jpg")));
    const QImage jpeg = ui::LoadImageFile(dir.filePath("wide.jpg"));
    // Seven eighths would be 17500, still above 16384, so six eighths is used: 20000 becomes 15000
    // and 50 becomes 37.5, rounded up to 38.
    EXPECT_EQ(jpeg.size(), QSize(15000, 38)); // 3/4: the largest of its eighths that fits
}

// Both sides are below 16384, so the picture must not be shrunk, and the embedded colour profile
// must survive loading.
TEST(Open, PhotosAtFullSizeAndProfileKept) {
    QTemporaryDir dir;
    QImage photo(6000, 4500, QImage::Format_RGB32); // 27 MP: past Qt's default limit
    photo.fill(Qt::darkYellow);
    photo.setColorSpace(QColorSpace::DisplayP3);
    ASSERT_TRUE(photo.save(dir.filePath("big.jpg")));
    const QImage img = ui::LoadImageFile(dir.filePath("big.jpg"));
    EXPECT_EQ(img.size(), QSize(6000, 4500));
    EXPECT_EQ(img.colorSpace(), QColorSpace(QColorSpace::DisplayP3));
}

// The suffix .jpg is added only when the last path component has no dot. A dot in a folder name
// does not count, a trailing dot does, and the case of a typed suffix is kept. A name that is
// nothing but a suffix gives the same empty result as cancelling.
TEST(Save, AskSaveFileNameTable) {
    struct Case {
        QString typed; // empty: cancel
        QString result;
    };
    const Case cases[] = {
        {"/tmp/x/photo", "/tmp/x/photo.jpg"},
        {"/tmp/x/photo.PNG", "/tmp/x/photo.PNG"},
        {"/tmp/x/photo.txt", "/tmp/x/photo.txt"},
        {"/tmp/x/.png", ""},
        {"/tmp/x/photo.", "/tmp/x/photo."},
        {"/tmp/x.d/photo", "/tmp/x.d/photo.jpg"},
        {"", ""},
    };
    FormFixture fx;
    for (const Case& c : cases) {
        // Assigning replaces the queue, so an answer left unread by one case can't shift the next.
        fx.dialogAnswers = QStringList{c.typed};
        EXPECT_EQ(AskSaveFileName(), c.result) << c.typed.toStdString();
    }
}

// Opens one image, trims it once, then saves that trim under several names and reads each file
// back with Qt's own reader, so that a fault in the program's loader can't hide one in its saver.
TEST(Save, RoundTripPerKind) {
    FormFixture fx;
    TForm1& f = fx.form();
    // Smooth, as photos are, so the JPEG cases can be held to photo grade.
    QImage opaque(120, 90, QImage::Format_RGB32);
    // No channel wraps: red reaches 238, green 178, and blue falls no lower than 255 - 119 - 89 =
    // 47. A wrap would make a sharp edge that JPEG blurs.
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 120; ++x)
            opaque.setPixel(x, y, qRgb(x * 2, y * 2, 255 - x - y));
    opaque.setColorSpace(QColorSpace::AdobeRgb);
    fx.Open(opaque, "src.png");
    ASSERT_EQ(WorkBitmap.Image().colorSpace(), QColorSpace(QColorSpace::AdobeRgb));
    // The edges are set directly and the release makes the trim from them: 110 - 10 = 100 wide and
    // 85 - 5 = 80 high.
    SelectionState.SelLeft = 10;
    SelectionState.SelTop = 5;
    SelectionState.SelRight = 110;
    SelectionState.SelBottom = 85;
    fx.Release(Qt::LeftButton, 0, 0);
    const QImage trim = f.Image3->GetBitmap().Image();
    ASSERT_EQ(trim.size(), QSize(100, 80));

    // The upper-case suffixes check that the format is chosen regardless of case, and the name
    // without a suffix that it falls back to JPEG.
    struct Case {
        const char* name;
        const char* format; // as Qt names what it finds in the file
        bool exact;
    };
    for (const Case& c :
         {Case{"a.bmp", "bmp", true}, Case{"a.PNG", "png", true}, Case{"a.tif", "tiff", true},
          Case{"a.TIFF", "tiff", true}, Case{"a.jpg", "jpeg", false}, Case{"a.jpeg", "jpeg", false},
          Case{"plain", "jpeg", false}}) {
        fx.dialogAnswers = QStringList{fx.TempPath(c.name)};
        QTest::mouseClick(f.Button3, Qt::LeftButton);
        EXPECT_TRUE(fx.messages.isEmpty()) << c.name;
        // The dialog answer has no suffix for the last case, but the file on disk does.
        QString saved = fx.TempPath(c.name);
        if (!QString(c.name).contains('.'))
            saved += ".jpg";
        QImageReader reader(saved);
        // The format is detected from the file's content, so a JPEG written under a .bmp name
        // would fail here.
        EXPECT_EQ(reader.format(), QByteArray(c.format)) << c.name;
        const QImage back = reader.read().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(back.size(), trim.size()) << c.name;
        if (c.exact) {
            EXPECT_TRUE(SamePixels(back, trim)) << c.name;
        } else {
            // Holds the largest difference found in a colour channel at any pixel, so one bad spot
            // fails the case where an average would hide it.
            int worst = 0;
            for (int y = 0; y < 80; ++y)
                for (int x = 0; x < 100; ++x) {
                    const QRgb a = back.pixel(x, y), b = trim.pixel(x, y);
                    worst =
                        std::max({worst, std::abs(qRed(a) - qRed(b)),
                                  std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
                }
            EXPECT_LE(worst, 8) << c.name;
        }
        // The profile is not checked for BMP.
        if (QString(c.format) != "bmp") {
            EXPECT_EQ(QImage(saved).colorSpace(), QColorSpace(QColorSpace::AdobeRgb)) << c.name;
        }
    }
}

TEST(Save, LosslessKindsKeepAlphaAndDepth) {
    QTemporaryDir dir;
    const QImage straight = PatternImage(64, 48); // straight alpha, every value different
    // The products stay within 16 bits (32 * 1999 = 63968, 16 * 3001 = 48016), and alpha is at
    // least 59968, so the image is nearly but not fully opaque.
    QImage deep(33, 17, QImage::Format_RGBA64);
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 33; ++x)
            deep.setPixelColor(x, y,
                               QColor::fromRgba64(quint16(x * 1999), quint16(y * 3001),
                                                  quint16(x * y * 7), quint16(60000 - x)));
    for (const char* kind : {"png", "tif", "bmp"}) {
        const QString path = dir.filePath(QStringLiteral("alpha.") + kind);
        ui::SaveImageFile(straight, path);
        EXPECT_TRUE(SamePixels(ui::LoadImageFile(path), straight)) << kind;
    }
    // BMP is left out of the 16-bit cases.
    for (const char* kind : {"png", "tif"}) {
        const QString path = dir.filePath(QStringLiteral("deep.") + kind);
        ui::SaveImageFile(deep, path);
        // Compared at 16 bits a channel; an 8-bit comparison would miss a file that had lost the
        // low bytes.
        EXPECT_TRUE(SamePixels(ui::LoadImageFile(path), deep, QImage::Format_RGBA64)) << kind;
    }
}

TEST(Save, GifKeepsUpTo256ColoursExactlyAndQuantisesMore) {
    QTemporaryDir dir;
    // Blocks of 4 by 4 pixels give 16 steps each way. Red depends on the column and green on the
    // row, so there are exactly 256 colours, a full GIF palette.
    QImage few(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            few.setPixel(x, y, qRgb((x / 4) * 17, (y / 4) * 13, ((x / 4 + y / 4) % 16) * 11));
    ui::SaveImageFile(few, dir.filePath("few.gif"));
    EXPECT_TRUE(SamePixels(ui::LoadImageFile(dir.filePath("few.gif")), few));

    QImage clear = few.convertToFormat(QImage::Format_ARGB32);
    // The other 15 pixels of that block keep its colour, so a transparent entry is now needed on
    // top of 256 opaque ones.
    clear.setPixel(3, 3, 0);
    ui::SaveImageFile(clear, dir.filePath("clear.gif"));
    const QImage back = ui::LoadImageFile(dir.filePath("clear.gif"));
    EXPECT_EQ(qAlpha(back.pixel(3, 3)), 0);
    // This pixel lies in block (2, 2), colour (34, 26, 44), and must keep both its colour and its
    // full opacity.
    EXPECT_EQ(back.pixel(10, 10), few.pixel(10, 10));

    // Colours have to be merged here, so only the size can be compared.
    const QImage many = PatternImage(200, 150, QImage::Format_RGB32);
    ui::SaveImageFile(many, dir.filePath("many.gif"));
    EXPECT_EQ(ui::LoadImageFile(dir.filePath("many.gif")).size(), QSize(200, 150));
}

// Goes through the ways a save can fail, checking each time that exactly one message appears and
// that the folder is unchanged, then ends with a save that works.
TEST(Save, FailuresShowTheMessageAndLoseNothing) {
    FormFixture fx;
    TForm1& f = fx.form();
    // Before any trim: the empty result bitmap.
    fx.dialogAnswers = QStringList{fx.TempPath("empty.png")};
    QTest::mouseClick(f.Button3, Qt::LeftButton);
    EXPECT_EQ(fx.messages, QStringList{kCannotSave});
    EXPECT_FALSE(QFile::exists(fx.TempPath("empty.png")));

    fx.Open(PatternImage(720, 553), "src.png");
    fx.Drag(Qt::LeftButton, 10, 10, 400, 400);
    // At scale 1 the drag from 10 to 400 gives 390 pixels, more than an icon allows; the keep.ico
    // case depends on this.
    ASSERT_EQ(f.Image3->GetBitmap().Width(), 390);

    // An existing file whose save fails inside the encoder (icons are 256 at most).
    const QString keep = fx.TempPath("keep.ico");
    WriteBytes(keep, "precious bytes");
    // The listing is taken after keep.ico is written, so any temporary or half-written file left
    // by a failed save shows up as a difference.
    const QStringList before = QDir(fx.TempPath("")).entryList(QDir::Files);
    for (const char* name : {"keep.ico", "photo.txt", "photo.", "photo.hdp"}) {
        // Cleared for each name, so a message from the previous failure can't stand in for a
        // missing one.
        fx.messages.clear();
        fx.dialogAnswers = QStringList{fx.TempPath(name)};
        QTest::mouseClick(f.Button3, Qt::LeftButton);
        EXPECT_EQ(fx.messages, QStringList{kCannotSave}) << name;
    }
    EXPECT_EQ(ReadBytes(keep), QByteArray("precious bytes"));
    EXPECT_EQ(QDir(fx.TempPath("")).entryList(QDir::Files), before);

    // A bare extension: nothing saved and nothing said.
    fx.messages.clear();
    fx.dialogAnswers = QStringList{fx.TempPath(".png")};
    QTest::mouseClick(f.Button3, Qt::LeftButton);
    EXPECT_TRUE(fx.messages.isEmpty());
    EXPECT_FALSE(QFile::exists(fx.TempPath(".png")));

    // A successful save replaces an existing file without asking.
    WriteBytes(fx.TempPath("over.png"), "old");
    fx.dialogAnswers = QStringList{fx.TempPath("over.png")};
    QTest::mouseClick(f.Button3, Qt::LeftButton);
    EXPECT_TRUE(fx.messages.isEmpty());
    EXPECT_EQ(QImage(fx.TempPath("over.png")).size(), QSize(390, 390));
}

// Every file of the shared corpus through the open path: valid ones at their size, broken
// ones refused with the decoding message, "EITHER" ones one or the other.
struct CorpusEntry {
    // Relative to the corpus root; it also supplies the test's name.
    QString path;
    bool valid;
    // When set, the outcome counts as correct whether the file opens or is refused, and its size
    // is not compared.
    bool either;
    QSize size; // invalid when unknown
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of CorpusEntry.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const CorpusEntry& e, std::ostream* os) {
    *os << e.path.toStdString();
}

// Builds the parameter list before the tests run, so it reports nothing itself: a missing manifest
// gives an empty list. The size it records is the one expected after opening, with orientation
// applied.
std::vector<CorpusEntry> CorpusEntries() {
    std::vector<CorpusEntry> out;
    QFile f(Corpus("MANIFEST.tsv"));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    // The first line holds the column headings.
    f.readLine();
    static const QRegularExpression screen("GIF logical screen says (\\d+)x(\\d+)");
    static const QRegularExpression orient("[Oo]rientation[ =](?:tag )?([1-8])");
    while (!f.atEnd()) {
        const QStringList c = QString::fromUtf8(f.readLine()).trimmed().split('\t');
        // Columns up to index 6 are read below, so shorter rows, blank lines included, are passed
        // over.
        if (c.size() < 7)
            continue;
        CorpusEntry e{c[0], c[3] == "valid", c[6].startsWith("EITHER"), {}};
        bool okw = false, okh = false;
        // The flags tell a real number from text that converts to 0; unless both columns are
        // numeric the size stays unknown.
        QSize s(c[4].toInt(&okw), c[5].toInt(&okh));
        // For such a GIF the expected size is the logical screen, which replaces the one in the
        // columns.
        if (auto m = screen.match(c[6]); m.hasMatch())
            s = QSize(m.captured(1).toInt(), m.captured(2).toInt());
        int o = 1;
        if (auto m = orient.match(c[6]); m.hasMatch())
            o = m.captured(1).toInt();
        if (c[0].endsWith("orientation_rectangle.jpg"))
            o = 8; // its note gives no number; the file says left-bottom
        // Orientations 5 to 8 include a quarter turn, so width and height change places: 100 x 80
        // stored with orientation 6 opens as 80 x 100.
        if (o >= 5)
            s.transpose();
        // Otherwise the default QSize remains, which is invalid and turns the size comparison off.
        if (okw && okh)
            e.size = s;
        out.push_back(e);
    }
    return out;
}

class CorpusTest : public testing::TestWithParam<CorpusEntry> {};

// Each file in a process of its own: a crash, a hang or running out of memory shows as
// such instead of taking the suite down.
TEST_P(CorpusTest, OpensOrRefusesCleanly) {
    const CorpusEntry& e = GetParam();
    const QString path = Corpus(e.path);
    QProcess probe;
#if !defined(__SANITIZE_ADDRESS__)
    // 4 GiB of address space: twice the decode budget, far below what a bomb would take.
    // (AddressSanitizer reserves terabytes of shadow memory, so not under it.)
    probe.setChildProcessModifier([] {
        // Runs in the child between fork and exec, so the limit binds the probe and not the test
        // program.
        const rlimit limit{rlim_t{4} << 30, rlim_t{4} << 30};
        setrlimit(RLIMIT_AS, &limit);
    });
#endif
    probe.start(QStringLiteral(KADREL_PROBE), {path});
    ASSERT_TRUE(probe.waitForStarted());
    // One minute for each file; past that the probe is killed and the case counts as a hang.
    if (!probe.waitForFinished(60000)) {
        probe.kill();
        FAIL() << "hangs";
    }
    const QString out = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
    // Checked before the exit code, which means something only after a normal exit. An exception
    // the probe does not catch aborts it and is caught here.
    ASSERT_EQ(probe.exitStatus(), QProcess::NormalExit)
        << "crashed: " << probe.readAllStandardError().toStdString();
    // The probe returns 0 for a refusal as well as for a success; the two differ only in the text
    // it prints.
    ASSERT_EQ(probe.exitCode(), 0) << out.toStdString();
    if (out.startsWith("ERR ")) {
        // Dropping the 4 characters of the prefix leaves the message, which must be the decoding
        // error for this path. Any other error fails the case even when the file is broken.
        EXPECT_EQ(out.mid(4), kUndecodable.arg(path));
        EXPECT_TRUE(!e.valid || e.either) << "refused a valid file";
        return;
    }
    ASSERT_TRUE(out.startsWith("OK ")) << out.toStdString();
    const QStringList wh = out.mid(3).split('x');
    // value() gives an empty string for a missing part, so malformed output becomes a size of 0
    // instead of an out-of-range access.
    const QSize size(wh.value(0).toInt(), wh.value(1).toInt());
    EXPECT_TRUE(e.valid || e.either)
        << "opened a broken file at " << size.width() << "x" << size.height();
    // The size is compared only when the manifest is definite about both the verdict and the
    // dimensions.
    if (e.valid && !e.either && e.size.isValid()) {
        EXPECT_EQ(size, e.size);
    }
}

INSTANTIATE_TEST_SUITE_P(Shared, CorpusTest, testing::ValuesIn(CorpusEntries()),
                         [](const testing::TestParamInfo<CorpusEntry>& i) {
                             // Test names may hold only letters, digits and underscores, so
                             // valid/a-b.png becomes valid_a_b_png. They must also be unique: two
                             // paths that differ only in punctuation would collide.
                             QString n = i.param.path;
                             n.replace(QRegularExpression("[^A-Za-z0-9]"), "_");
                             return n.toStdString();
                         });
// Without the corpus the list is empty, which GoogleTest would otherwise report as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusTest);
