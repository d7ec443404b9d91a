// What travels with a photo's pixels: its colour profile through every EXIF orientation,
// into every saved file that carries one. The references are ImageMagick and exiftool.
#include "Fixtures.h"
#include "ImageFilesSupport.h"

#include "writers/Writers.h"

#include <QColorSpace>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const QString kAdobe = QStringLiteral("/usr/share/color/icc/compatibleWithAdobeRGB1998.icc");

// What a tool printed on standard output, trimmed.
QString ToolSays(const QStringList& args) {
    QProcess tool;
    tool.start(QStandardPaths::findExecutable(args[0]), args.mid(1));
    tool.waitForFinished(60000);
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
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
            EXPECT_EQ(opened.colorSpace(), adobe);
            // The trim is the whole picture, saved in each kind that carries a profile.
            for (const char* saved : {"jpg", "png", "tif"}) {
                SCOPED_TRACE(saved);
                const QString out = dir.filePath(QStringLiteral("trim.%1").arg(saved));
                imageio::SaveImageFile(opened, out);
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

} // namespace
