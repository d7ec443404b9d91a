// Every kind saved through the window, from a camera's photo with its profile, EXIF and XMP,
// and read back by the kind's own tools: the pixels within the kind's loss, the profile byte
// for byte, the camera data and the XMP made true of the trim, judged by exiftool.
#include "Support.h"

#include "selection/SelectionState.h"

#include <QFile>
#include <QProcess>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>

namespace {

const QString kAdobe = QStringLiteral("/usr/share/color/icc/compatibleWithAdobeRGB1998.icc");

QByteArray Says(const QStringList& args, int* code = nullptr) {
    QProcess tool;
    tool.start(QStandardPaths::findExecutable(args[0]), args.mid(1));
    tool.waitForFinished(120000);
    if (code)
        *code = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    return tool.readAllStandardOutput();
}

int RunTool(const QStringList& args) {
    int code = -1;
    Says(args, &code);
    return code;
}

QString Tag(const QString& file, const char* name) {
    return QString::fromUtf8(Says({"exiftool", "-s3", "-n", QStringLiteral("-%1").arg(name), file}))
        .trimmed();
}

// Smooth, as a photo is, with detail enough that a lossy kind has work to do.
QImage Photo(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y,
                           qRgb(x * 255 / (w - 1), y * 255 / (h - 1),
                                int(128 + 100 * std::sin(x / 9.0) * std::cos(y / 7.0))));
    return image;
}

struct Kind {
    const char* extension;
    QStringList decode; // the kind's own tool, "%in" to "%out" (a PNG)
    double meanGap;     // the most mean difference a channel may have; 0: exact
    bool thumbnail;     // exiftool finds the EXIF thumbnail in this kind
    // The tool gives other colours than the file's (djxl's 8-bit linear sRGB, as it cannot
    // convert to the file's own profile): the trim is compared as ImageMagick converts it
    // to the tool's profile.
    bool inToolsColours = false;
};

} // namespace

TEST(SaveKinds, EachKindKeepsThePixelsProfileCameraDataAndXmp) {
    for (const char* tool : {"convert", "exiftool", "dwebp", "avifdec", "heif-convert", "djxl"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            KADREL_CANNOT_RUN(std::string(tool) + " is not installed");
    if (!QFile::exists(kAdobe))
        KADREL_CANNOT_RUN("the Adobe RGB profile of icc-profiles-free is not installed");
    FormFixture fx;
    TForm1& f = fx.form();
    // A camera's JPEG: Adobe RGB, shot on its side (orientation 6), with a thumbnail, GPS
    // and keywords.
    const QString plain = fx.TempPath("plain.png"), thumb = fx.TempPath("thumb.jpg");
    const QString source = fx.TempPath("camera.jpg");
    ASSERT_TRUE(Photo(240, 180).save(plain));
    ASSERT_TRUE(Photo(160, 120).save(thumb));
    ASSERT_EQ(RunTool({"convert", plain, "-profile", kAdobe, "-quality", "98", source}), 0);
    ASSERT_EQ(RunTool({"exiftool", "-q", "-n", "-overwrite_original", "-Make=Acme",
                       "-DateTimeOriginal=2026:05:04 03:02:01", "-GPSLatitude=35.6586",
                       "-GPSLatitudeRef=N", "-Orientation=6", "-ExifImageWidth=240",
                       "-ExifImageHeight=180", "-XMP-dc:Subject=harbour",
                       "-XMP-dc:Subject=kadrel-keyword", "-XMP-tiff:Orientation=6",
                       "-XMP-exif:ExifImageWidth=240", "-ThumbnailImage<=" + thumb, source}),
              0);
    fx.dialogAnswers << source;
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    WaitForOpen(f);
    ASSERT_TRUE(fx.errors.isEmpty()) << fx.errorDetails.join('\n').toStdString();
    ASSERT_EQ(sel::WorkBitmap.Width(), 180); // upright
    auto& s = sel::SelectionState;
    s.SelLeft = 10;
    s.SelTop = 20;
    s.SelRight = 110;
    s.SelBottom = 180;
    fx.Release(Qt::LeftButton, 0, 0);
    const QImage trim = f.Image3->GetBitmap().Image().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(trim.size(), QSize(100, 160));
    const QByteArray adobe = ReadBytes(kAdobe);

    const Kind kinds[] = {
        {"webp", {"dwebp", "%in", "-o", "%out"}, 2.0, true},
        {"avif", {"avifdec", "%in", "%out"}, 2.0, true},
        {"heic", {"heif-convert", "%in", "%out"}, 2.0, true},
        {"jxl",
         {"djxl", "%in", "%out", "--icc_out=%out.out.icc", "--orig_icc_out=%out.icc"},
         2.0,
         true,
         true},
        {"jpg", {"convert", "%in", "%out"}, 2.0, true},
        {"png", {"convert", "%in", "%out"}, 0, true},
        {"tif", {"convert", "%in", "%out"}, 0, false},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.extension);
        const QString saved = fx.TempPath(QStringLiteral("trim.%1").arg(k.extension));
        const QString back = fx.TempPath(QStringLiteral("back-%1.png").arg(k.extension));
        fx.messages.clear();
        fx.dialogAnswers << saved;
        QTest::mouseClick(f.Button3, Qt::LeftButton);
        WaitForSave(f);
        ASSERT_TRUE(fx.messages.isEmpty()) << fx.details.join('\n').toStdString();
        QStringList decode = k.decode;
        decode.replaceInStrings("%in", saved).replaceInStrings("%out", back);
        ASSERT_EQ(RunTool(decode), 0);
        const QImage read = QImage(back).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(read.size(), trim.size());
        QImage expected = trim;
        if (k.inToolsColours) {
            const QString plainTrim = fx.TempPath("trim-values.png"),
                          converted = back + ".trim.png";
            ASSERT_TRUE(trim.save(plainTrim));
            ASSERT_EQ(RunTool({"convert", plainTrim, "-profile", kAdobe, "-profile",
                               back + ".out.icc", "-depth", "8", converted}),
                      0);
            expected = QImage(converted).convertToFormat(QImage::Format_RGB32);
        }
        if (k.meanGap == 0) {
            EXPECT_TRUE(SamePixels(read, expected));
        } else {
            double sum = 0;
            for (int y = 0; y < trim.height(); ++y)
                for (int x = 0; x < trim.width(); ++x) {
                    const QRgb a = read.pixel(x, y), b = expected.pixel(x, y);
                    sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                           std::abs(qBlue(a) - qBlue(b));
                }
            EXPECT_LE(sum / (3.0 * trim.width() * trim.height()), k.meanGap);
        }
        // JPEG XL codes its profile in the codestream: its own tool gives it back.
        if (QString(k.extension) == "jxl") {
            EXPECT_EQ(ReadBytes(back + ".icc"), adobe);
        } else {
            EXPECT_EQ(Says({"exiftool", "-b", "-ICC_Profile", saved}), adobe);
        }
        {
            EXPECT_EQ(Tag(saved, "Make"), "Acme");
            EXPECT_EQ(Tag(saved, "DateTimeOriginal"), "2026:05:04 03:02:01");
            EXPECT_EQ(Tag(saved, "GPSLatitude").left(7), "35.6586");
            EXPECT_EQ(Tag(saved, "EXIF:Orientation"), "1");
            EXPECT_EQ(Tag(saved, "ExifImageWidth"), "100");
            EXPECT_EQ(Tag(saved, "ExifImageHeight"), "160");
        }
        if (k.thumbnail) {
            const QImage small =
                QImage::fromData(Says({"exiftool", "-b", "-ThumbnailImage", saved}));
            // The trim's, fitted to 120 x 160: 100 x 160.
            EXPECT_EQ(small.size(), QSize(100, 160));
        }
        EXPECT_TRUE(Tag(saved, "XMP-dc:Subject").contains("kadrel-keyword"));
        EXPECT_EQ(Tag(saved, "XMP-tiff:Orientation"), "1");
        EXPECT_EQ(Tag(saved, "XMP-exif:ExifImageWidth"), "100");
    }

    // A TIFF's camera data is read as well as written: the TIFF trim opened and saved again
    // keeps it.
    fx.dialogAnswers << fx.TempPath("trim.tif");
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    WaitForOpen(f);
    ASSERT_TRUE(fx.errors.isEmpty()) << fx.errorDetails.join('\n').toStdString();
    s.SelLeft = 0;
    s.SelTop = 0;
    s.SelRight = 50;
    s.SelBottom = 60;
    fx.Release(Qt::LeftButton, 0, 0);
    const QString again = fx.TempPath("again.jpg");
    fx.dialogAnswers << again;
    QTest::mouseClick(f.Button3, Qt::LeftButton);
    WaitForSave(f);
    EXPECT_EQ(Tag(again, "Make"), "Acme");
    EXPECT_EQ(Tag(again, "GPSLatitude").left(7), "35.6586");
    EXPECT_EQ(Tag(again, "ExifImageWidth"), "50");
    EXPECT_TRUE(Tag(again, "XMP-dc:Subject").contains("kadrel-keyword"));
}
