// What travels with a photo's pixels: its colour profile through every EXIF orientation,
// into every saved file that carries one. The references are ImageMagick and exiftool.
#include "Fixtures.h"
#include "ImageFilesSupport.h"

#include <QColorSpace>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

namespace {

const QString kAdobe = QStringLiteral("/usr/share/color/icc/compatibleWithAdobeRGB1998.icc");

// What a tool printed on standard output: its bytes, or as text, trimmed.
QByteArray ToolSaysBytes(const QStringList& args) {
    QProcess tool;
    tool.start(QStandardPaths::findExecutable(args[0]), args.mid(1));
    tool.waitForFinished(60000);
    return tool.readAllStandardOutput();
}

QString ToolSays(const QStringList& args) {
    return QString::fromUtf8(ToolSaysBytes(args)).trimmed();
}

// Smooth, as a photo is, so that JPEG keeps it closely, and different along each side, so
// that every turn and mirror shows.
QImage Ramps(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x * 255 / (w - 1), y * 255 / (h - 1), 96));
    return image;
}

// A photo-like picture with a profile and an orientation tag, as a camera writes them.
QString TaggedPhoto(const QTemporaryDir& dir, const QString& name, int orientation) {
    const QString plain = dir.filePath("plain.png");
    Ramps(40, 24).save(plain);
    const QString path = dir.filePath(name);
    Magick({plain, "-profile", kAdobe, "-quality", "98", path});
    RunTool({"exiftool", "-q", "-n", "-overwrite_original",
             QStringLiteral("-Orientation=%1").arg(orientation), path});
    return path;
}

TEST(PhotoData, ProfileSurvivesEveryOrientation) {
    KADREL_REQUIRE_TOOL("convert");
    KADREL_REQUIRE_TOOL("exiftool");
    if (!QFile::exists(kAdobe))
        KADREL_CANNOT_RUN("icc-profiles-free is not installed");
    QFile icc(kAdobe);
    ASSERT_TRUE(icc.open(QIODevice::ReadOnly));
    const QColorSpace adobe = QColorSpace::fromIccProfile(icc.readAll());
    ASSERT_TRUE(adobe.isValid());
    QTemporaryDir dir;
    for (const char* kind : {"jpg", "tif"}) {
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(
                QStringLiteral("%1, orientation %2").arg(kind).arg(orientation).toStdString());
            const QString path =
                TaggedPhoto(dir, QStringLiteral("o%1.%2").arg(orientation).arg(kind), orientation);
            ASSERT_EQ(ToolSays({"exiftool", "-s3", "-n", "-Orientation", path}),
                      QString::number(orientation));
            const QImage upright =
                QImage::fromData(Magick({path, "-auto-orient", "-strip", "png:-"}));
            ASSERT_FALSE(upright.isNull());
            const QImage opened = LoadInChild(path);
            ASSERT_EQ(opened.size(), upright.size());
            EXPECT_LE(WorstChannelGap(opened, upright), 1);
            EXPECT_EQ(ColoursOf(opened), adobe);
            // The trim is the whole picture, saved in each kind that carries a profile.
            for (const char* saved : {"jpg", "png", "tif"}) {
                SCOPED_TRACE(saved);
                const QString out = dir.filePath(QStringLiteral("trim.%1").arg(saved));
                SaveInChild(opened, out);
                EXPECT_EQ(ToolSays({"exiftool", "-s3", "-ProfileDescription", out}),
                          "Compatible with Adobe RGB (1998)");
                const QString tag = ToolSays({"exiftool", "-s3", "-n", "-Orientation", out});
                EXPECT_TRUE(tag.isEmpty() || tag == "1") << tag.toStdString();
                const QImage back = QImage::fromData(Magick({out, "-strip", "png:-"}));
                ASSERT_EQ(back.size(), upright.size());
                EXPECT_LE(WorstChannelGap(back, upright), QString(saved) == "jpg" ? 4 : 1);
            }
        }
    }
}

// A PNG is turned by the orientation in its camera data (eXIf), a TIFF by its Orientation
// tag, through the decoder program, as the eight positions of EXIF say, on a picture of
// many pages of rows. ImageMagick 6 does not read a PNG's orientation, so the turn is its
// named operation.
TEST(PhotoData, PngAndTiffTurnedAsTheirOrientationSays) {
    KADREL_REQUIRE_TOOL("convert");
    KADREL_REQUIRE_TOOL("exiftool");
    const char* const turns[] = {nullptr,      "-flop",      "-rotate 180", "-flip",
                                 "-transpose", "-rotate 90", "-transverse", "-rotate 270"};
    QTemporaryDir dir;
    const QString plain = dir.filePath("plain.png");
    // Over 8 MiB: its rows come in memory of huge pages, whole ones of which can go.
    ASSERT_TRUE(Ramps(2048, 1200).save(plain));
    Magick({plain, "-compress", "zip", dir.filePath("plain.tif")});
    for (const char* kind : {"png", "tif"}) {
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(
                QStringLiteral("%1, orientation %2").arg(kind).arg(orientation).toStdString());
            const QString path = dir.filePath(QStringLiteral("o%1.%2").arg(orientation).arg(kind));
            ASSERT_TRUE(QFile::copy(dir.filePath(QStringLiteral("plain.") + kind), path));
            RunTool({"exiftool", "-q", "-n", "-overwrite_original",
                     QStringLiteral("-Orientation=%1").arg(orientation), path});
            ASSERT_EQ(ToolSays({"exiftool", "-s3", "-n", "-Orientation", path}),
                      QString::number(orientation));
            QStringList args{plain};
            if (const char* turn = turns[orientation - 1])
                args += QString::fromLatin1(turn).split(' ');
            args += "png:-";
            const QImage upright =
                QImage::fromData(Magick(args)).convertToFormat(QImage::Format_RGB32);
            const QImage opened = LoadInChild(path);
            ASSERT_EQ(opened.size(), upright.size());
            EXPECT_EQ(WorstChannelGap(opened.convertToFormat(QImage::Format_RGB32), upright), 0);
        }
    }
}

// The camera's data travels with a trim into the kinds that carry it, read back by
// exiftool: what is true of the trim kept, what would be false of it made true.
TEST(PhotoData, CameraDataTravelsWithTheTrim) {
    KADREL_REQUIRE_TOOL("convert");
    KADREL_REQUIRE_TOOL("exiftool");
    QTemporaryDir dir;
    const QString thumb = dir.filePath("thumb.jpg");
    Ramps(16, 10).save(thumb);
    const QStringList tags = {"-DateTimeOriginal=2026:05:04 03:02:01",
                              "-Make=Acme",
                              "-Model=Acme One",
                              "-LensModel=Acme 35mm",
                              "-ExposureTime=1/250",
                              "-GPSLatitude=35.6586",
                              "-GPSLatitudeRef=N",
                              "-GPSLongitude=139.7454",
                              "-GPSLongitudeRef=E",
                              "-ExifImageWidth=40",
                              "-ExifImageHeight=24",
                              "-ThumbnailImage<=" + thumb};
    for (const char* kind : {"jpg", "png"}) {
        SCOPED_TRACE(kind);
        const QString path = TaggedPhoto(dir, QStringLiteral("camera.%1").arg(kind), 6);
        ASSERT_EQ(RunTool(QStringList{"exiftool", "-q", "-overwrite_original"} + tags +
                          QStringList{path}),
                  0);
        ASSERT_FALSE(ToolSays({"exiftool", "-s3", "-ThumbnailImage", path}).isEmpty());
        const QImage opened = LoadInChild(path);
        ASSERT_EQ(opened.size(), QSize(24, 40)); // turned upright
        for (const char* saved : {"jpg", "png"}) {
            SCOPED_TRACE(saved);
            const QString out = dir.filePath(QStringLiteral("trim.%1").arg(saved));
            SaveInChild(opened.copy(2, 3, 20, 30), out);
            const auto tag = [&](const char* name) {
                return ToolSays({"exiftool", "-s3", "-n", QStringLiteral("-%1").arg(name), out});
            };
            EXPECT_EQ(tag("DateTimeOriginal"), "2026:05:04 03:02:01");
            EXPECT_EQ(tag("Make"), "Acme");
            EXPECT_EQ(tag("Model"), "Acme One");
            EXPECT_EQ(tag("LensModel"), "Acme 35mm");
            EXPECT_EQ(tag("ExposureTime"), "0.004");
            EXPECT_EQ(tag("GPSLatitude").left(7), "35.6586");
            EXPECT_EQ(tag("GPSLongitude").left(8), "139.7454");
            EXPECT_EQ(tag("Orientation"), "1");
            // The size the trim's, and a thumbnail of the trim, not the old one (16 x 10).
            EXPECT_EQ(tag("ExifImageWidth"), "20");
            EXPECT_EQ(tag("ExifImageHeight"), "30");
            const QImage thumbnail =
                QImage::fromData(ToolSaysBytes({"exiftool", "-b", "-ThumbnailImage", out}));
            EXPECT_EQ(thumbnail.size(), QSize(20, 30));
            // The saved pixels are the trim's, upright.
            const QImage back = QImage::fromData(Magick({out, "-strip", "png:-"}));
            EXPECT_EQ(back.size(), QSize(20, 30));
        }
    }
}

// Camera data that no camera writes is dropped or cut down in the decoder program; the
// picture opens as it is.
TEST(PhotoData, HostileCameraDataIsDroppedNotThePicture) {
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    const QString plain = dir.filePath("plain.jpg");
    Ramps(40, 24).save(plain, "JPEG", 95);
    const QByteArray jpeg = ReadBytes(plain);
    // A little-endian TIFF structure: its header, then whatever `rest` holds from byte 8.
    const auto tiff = [](const QByteArray& rest) {
        return QByteArray("II*\0\x08\0\0\0", 8) + rest;
    };
    const auto entry = [](quint16 tag, quint16 type, quint32 count, quint32 value) {
        QByteArray e(12, '\0');
        qToLittleEndian(tag, e.data());
        qToLittleEndian(type, e.data() + 2);
        qToLittleEndian(count, e.data() + 4);
        qToLittleEndian(value, e.data() + 8);
        return e;
    };
    const auto directory = [&](const QList<QByteArray>& entries, quint32 next) {
        QByteArray d(2, '\0');
        qToLittleEndian(quint16(entries.size()), d.data());
        for (const QByteArray& e : entries)
            d += e;
        QByteArray n(4, '\0');
        qToLittleEndian(next, n.data());
        return d + n;
    };
    QByteArray manyTags;
    {
        QList<QByteArray> entries;
        for (int i = 0; i < 5000; ++i)
            entries << entry(quint16(0x9000 + i % 4000), 7, 4, 0);
        manyTags = tiff(directory(entries, 0));
    }
    struct Case {
        const char* name;
        QByteArray block;
    };
    const Case cases[] = {
        // The first directory names itself as the next, and its EXIF pointer points back.
        {"loop", tiff(directory({entry(0x010F, 2, 4, 0x656D6341), entry(0x8769, 4, 1, 8)}, 8))},
        // A string whose bytes lie far outside the block.
        {"offset outside", tiff(directory({entry(0x010F, 2, 400, 0x7FFFFFF0)}, 0))},
        {"64 KiB of tags", manyTags},
        // A thumbnail claimed to run past the end.
        {"thumbnail past the end",
         tiff(directory({entry(0x010F, 2, 4, 0x656D6341)}, 26) +
              directory({entry(0x0201, 4, 1, 60), entry(0x0202, 4, 1, 0x7FFFFFFF)}, 0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray app1 = QByteArray("Exif\0\0", 6) + c.block.left(65533 - 6);
        QByteArray marker("\xFF\xE1", 2);
        char length[2];
        qToBigEndian(quint16(app1.size() + 2), length);
        const QByteArray file = jpeg.left(2) + marker + QByteArray(length, 2) + app1 + jpeg.mid(2);
        const QString path = dir.filePath("hostile.jpg");
        WriteBytes(path, file);
        const QImage opened = LoadInChild(path);
        EXPECT_EQ(opened.size(), QSize(40, 24));
        const QString out = dir.filePath("trim.jpg");
        SaveInChild(opened, out);
        EXPECT_FALSE(QImage(out).isNull());
    }
}

} // namespace
