// Opening and saving through the window: the open and save buttons, their dialogs and
// messages, and what they change.
#include "Support.h"

#include "selection/SelectionState.h"

#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

using sel::SelectionState;
using sel::WorkBitmap;

namespace {

// %1 takes the path as the dialog gave it. Both texts are compared whole, so they must match the
// window's own to the character, full-width space included.
const QString kUndecodable = QStringLiteral("ビットマップの読み込みに失敗しました (%1)。");
const QString kCannotSave = QStringLiteral("扱える画像形式ではないようです　！");

} // namespace

TEST(Open, ButtonOpensSetsScalesLabelsAndZeroesTheSelection) {
    FormFixture fx;
    TForm1& f = fx.form();
    fx.Open(PatternImage(360, 553), "half.png");
    // The scale is the picture's size over 720 x 553: 360 / 720 = 0.5 across and 553 / 553 = 1
    // down. The second picture, 720 wide, therefore gives 1 both ways.
    EXPECT_EQ(SelectionState.ScaleX.Value(), 0.5f);
    EXPECT_EQ(SelectionState.ScaleY.Value(), 1.0f);
    EXPECT_EQ(f.Label10->text(), fx.TempPath("half.png"));
    EXPECT_EQ(f.Label11->text(), "360 x 553");
    EXPECT_EQ(WorkBitmap.Image(), f.Image1->GetBitmap().Image());

    // A selection and a trim, then a second image: frame gone, selection at the origin,
    // the trim kept, the drag mode untouched.
    fx.Drag(Qt::LeftButton, 10, 10, 100, 100);
    const QImage trim = f.Image3->GetBitmap().Image();
    SelectionState.DragMode = sel::ModeMove;
    // The drag mode and this step are set by hand to values that a reset during the open would
    // wipe out, so finding them afterwards shows that opening leaves them alone.
    SelectionState.WheelStep = 9;
    fx.Open(PatternImage(720, 553), "full.png");
    EXPECT_EQ(SelectionState.SelLeft.Value(), 0);
    EXPECT_EQ(SelectionState.SelRight.Value(), 0.0f);
    EXPECT_EQ(SelectionState.AnchorX.Value(), 0);
    EXPECT_EQ(SelectionState.DragMode.Value(), sel::ModeMove);
    EXPECT_EQ(SelectionState.WheelStep.Value(), 9);
    EXPECT_EQ(SelectionState.ScaleX.Value(), 1.0f);
    EXPECT_EQ(f.Image2->GetBitmap().Image(), WorkBitmap.Image());
    EXPECT_EQ(f.Image3->GetBitmap().Image(), trim);
    EXPECT_TRUE(fx.errors.isEmpty());
}

TEST(Open, FailuresChangeNothing) {
    FormFixture fx;
    TForm1& f = fx.form();
    fx.Open(PatternImage(100, 80), "first.png");
    // A marker: a successful open sets the selection back to 0, so a 5 that survives shows that
    // none of the failed opens got as far as changing it.
    SelectionState.SelLeft = 5;
    const QImage shown = f.Image2->GetBitmap().Image();

    const QString text = fx.TempPath("notes.png");
    // The name promises a PNG and the content is plain words, so the failure has to come from
    // decoding, not from the extension.
    WriteBytes(text, "just some words, not a picture\n");
    const QString missing = fx.TempPath("missing.jpg");
    const QString bomb = fx.TempPath("bomb.png");
    // 100000 x 100000 is ten billion pixels, 40 GB at four bytes each. The claim must end in the
    // ordinary message for an undecodable file.
    WriteBytes(bomb, PngHeader(100000, 100000));
    fx.dialogAnswers << text << missing << bomb << QString(); // the last one cancels
    // Each click uses up one answer. Waiting after each keeps the opens from overlapping, so the
    // errors come in the order of the answers; the cancelled dialog adds none, which makes 3
    // errors from 4 clicks.
    for (int i = 0; i < 4; ++i) {
        QTest::mouseClick(f.Button1, Qt::LeftButton);
        WaitForOpen(f);
    }

    // An assertion that stops the test, because the lines below index into the list.
    ASSERT_EQ(fx.errors.size(), 3);
    EXPECT_EQ(fx.errors[0], kUndecodable.arg(text));
    EXPECT_TRUE(fx.errors[1].contains(missing)) << fx.errors[1].toStdString();
    EXPECT_TRUE(fx.errors[1].contains("No such file")) << fx.errors[1].toStdString();
    EXPECT_EQ(fx.errors[2], kUndecodable.arg(bomb));
    EXPECT_EQ(f.Label10->text(), fx.TempPath("first.png"));
    EXPECT_EQ(f.Label11->text(), "100 x 80");
    EXPECT_EQ(SelectionState.SelLeft.Value(), 5);
    EXPECT_EQ(f.Image2->GetBitmap().Image(), shown);
    EXPECT_EQ(WorkBitmap.Width(), 100);
}

TEST(Save, AskSaveFileNameTable) {
    struct Case {
        QString typed; // empty: cancel
        QString result;
    };
    // The rule is about the last part of the path only. Without a dot there, ".jpg" is added, so
    // the dot in "x.d" does not count. A dot at the end counts as an extension and is left alone,
    // and an unknown extension passes through. A name that is nothing but an extension gives the
    // same empty result as cancelling.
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
        // Assigned, not appended, so an answer left over from one case cannot reach the next.
        fx.dialogAnswers = QStringList{c.typed};
        EXPECT_EQ(AskSaveFileName(), c.result) << c.typed.toStdString();
    }
}

TEST(Save, RoundTripPerKind) {
    FormFixture fx;
    TForm1& f = fx.form();
    // Smooth, as photos are, so the JPEG cases can be held to photo grade.
    QImage opaque(120, 90, QImage::Format_RGB32);
    // The channels stay within 0 to 255: red reaches 119 * 2 = 238, green 89 * 2 = 178, and blue
    // falls no lower than 255 - 119 - 89 = 47.
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 120; ++x)
            opaque.setPixel(x, y, qRgb(x * 2, y * 2, 255 - x - y));
    // This tags the pixels without converting them. The tag has to survive the PNG, the open, the
    // trim and the save, which the end of the loop checks.
    opaque.setColorSpace(QColorSpace::AdobeRgb);
    fx.Open(opaque, "src.png");
    ASSERT_EQ(ColoursOf(WorkBitmap.Image()), QColorSpace(QColorSpace::AdobeRgb));
    SelectionState.SelLeft = 10;
    SelectionState.SelTop = 5;
    SelectionState.SelRight = 110;
    SelectionState.SelBottom = 85;
    // The edges were set directly, so this release is what makes the trim from them: 110 - 10 =
    // 100 wide and 85 - 5 = 80 high, in the picture's own pixels although the view is scaled.
    fx.Release(Qt::LeftButton, 0, 0);
    const QImage trim = f.Image3->GetBitmap().Image();
    ASSERT_EQ(trim.size(), QSize(100, 80));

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
        WaitForSave(f);
        EXPECT_TRUE(fx.messages.isEmpty()) << c.name;
        QString saved = fx.TempPath(c.name);
        // The same rule as in the name table: a name without a dot is saved with ".jpg" added.
        if (!QString(c.name).contains('.'))
            saved += ".jpg";
        QImageReader reader(saved);
        EXPECT_EQ(reader.format(), QByteArray(c.format)) << c.name;
        const QImage back = reader.read().convertToFormat(QImage::Format_RGB32);
        // Must stop here on a mismatch, as the loops below read 100 x 80 pixels from both images.
        ASSERT_EQ(back.size(), trim.size()) << c.name;
        if (c.exact) {
            EXPECT_TRUE(SamePixels(back, trim)) << c.name;
        } else {
            // The largest difference in one channel over the whole picture, so a bad JPEG gives
            // one failure with one number and not up to 8000.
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
        // BMP is held to its pixels alone; the other kinds must also bring the colour space back.
        if (QString(c.format) != "bmp") {
            EXPECT_EQ(QImage(saved).colorSpace(), QColorSpace(QColorSpace::AdobeRgb)) << c.name;
        }
    }
}

TEST(Save, FailuresShowTheMessageAndLoseNothing) {
    FormFixture fx;
    TForm1& f = fx.form();
    // Before any trim: the empty result bitmap.
    fx.dialogAnswers = QStringList{fx.TempPath("empty.png")};
    QTest::mouseClick(f.Button3, Qt::LeftButton);
    WaitForSave(f);
    EXPECT_EQ(fx.messages, QStringList{kCannotSave});
    EXPECT_FALSE(QFile::exists(fx.TempPath("empty.png")));

    fx.Open(PatternImage(720, 553), "src.png");
    fx.Drag(Qt::LeftButton, 10, 10, 400, 400);
    // 400 - 10 = 390, at scale 1. That is above the 256 an icon can hold, so the .ico save below
    // fails on size.
    ASSERT_EQ(f.Image3->GetBitmap().Width(), 390);

    // An existing file whose save fails inside the encoder (icons are 256 at most).
    const QString keep = fx.TempPath("keep.ico");
    WriteBytes(keep, "precious bytes");
    // Comparing the whole listing catches a new target file as well as a temporary one left behind
    // by a failed save.
    const QStringList before = QDir(fx.TempPath("")).entryList(QDir::Files);
    for (const char* name : {"keep.ico", "photo.txt", "photo.", "photo.hdp"}) {
        // Messages pile up in the fixture; cleared here, the list must hold exactly the one from
        // this save.
        fx.messages.clear();
        fx.dialogAnswers = QStringList{fx.TempPath(name)};
        QTest::mouseClick(f.Button3, Qt::LeftButton);
        WaitForSave(f);
        EXPECT_EQ(fx.messages, QStringList{kCannotSave}) << name;
    }
    // The old content is still there, so a save must not touch its target before the encoding has
    // succeeded.
    EXPECT_EQ(ReadBytes(keep), QByteArray("precious bytes"));
    EXPECT_EQ(QDir(fx.TempPath("")).entryList(QDir::Files), before);

    // A bare extension: nothing saved and nothing said.
    fx.messages.clear();
    fx.dialogAnswers = QStringList{fx.TempPath(".png")};
    QTest::mouseClick(f.Button3, Qt::LeftButton);
    WaitForSave(f);
    // An empty name from the dialog step counts as a cancel, unlike the failures above, which do
    // show a message.
    EXPECT_TRUE(fx.messages.isEmpty());
    EXPECT_FALSE(QFile::exists(fx.TempPath(".png")));

    // A successful save replaces an existing file without asking.
    WriteBytes(fx.TempPath("over.png"), "old");
    fx.dialogAnswers = QStringList{fx.TempPath("over.png")};
    QTest::mouseClick(f.Button3, Qt::LeftButton);
    WaitForSave(f);
    EXPECT_TRUE(fx.messages.isEmpty());
    EXPECT_EQ(QImage(fx.TempPath("over.png")).size(), QSize(390, 390));
}
