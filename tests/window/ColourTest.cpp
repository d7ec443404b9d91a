// What a person sees of a photo whose values are not sRGB's: every view shows them as the
// profile says, converted as ImageMagick converts them, while the pictures keep the file's
// values and profile.
#include "Fixtures.h"
#include "OpeningSupport.h"
#include "Support.h"

#include "decoding/DecoderProgram.h"
#include "selection/SelectionState.h"

#include <QColorSpace>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

namespace {

const int kSide = 400, kBlock = kSide / 4;

// Flat blocks, four by four, of strong and mild colours: where the conversion shows most.
QImage Blocks() {
    static const QRgb colours[16] = {
        qRgb(255, 0, 0),     qRgb(0, 255, 0),     qRgb(0, 0, 255),    qRgb(255, 255, 255),
        qRgb(0, 0, 0),       qRgb(128, 128, 128), qRgb(255, 255, 0),  qRgb(0, 255, 255),
        qRgb(255, 0, 255),   qRgb(200, 120, 60),  qRgb(40, 160, 90),  qRgb(90, 60, 200),
        qRgb(230, 200, 170), qRgb(20, 40, 60),    qRgb(250, 128, 10), qRgb(128, 200, 255),
    };
    QImage image(kSide, kSide, QImage::Format_RGB32);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            image.setPixel(x, y, colours[(y / kBlock) * 4 + x / kBlock]);
    return image;
}

QByteArray ToolOutput(const QString& tool, const QStringList& args) {
    QProcess p;
    p.start(QStandardPaths::findExecutable(tool), args);
    p.waitForFinished(60000);
    return p.readAllStandardOutput();
}

// The screen pixel over the middle of each block, in the view's screen copy.
QRgb ScreenAt(ui::ImageView& view, int bx, int by) {
    const QImage& screen = view.ScreenImage();
    const double s = double(screen.width()) / kSide;
    return screen.pixel(int((bx * kBlock + kBlock / 2) * s), int((by * kBlock + kBlock / 2) * s));
}

int Gap(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

} // namespace

TEST(Colours, ViewsShowThePictureAsItsProfileSays) {
    if (QStandardPaths::findExecutable("convert").isEmpty())
        KADREL_CANNOT_RUN("ImageMagick is not installed");
    FormFixture fx;
    TForm1& f = fx.form();
    // Display P3 as Qt writes its profile; Adobe RGB and a profile that swaps red and green
    // as Debian's packages have them.
    const QString p3 = fx.TempPath("p3.icc");
    {
        QFile out(p3);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QColorSpace(QColorSpace::DisplayP3).iccProfile());
    }
    const QString srgb = QStringLiteral("/usr/share/color/icc/sRGB.icc");
    const QStringList profiles = {
        QStringLiteral("/usr/share/color/icc/compatibleWithAdobeRGB1998.icc"), p3,
        QStringLiteral("/usr/share/color/icc/colord/SwappedRedAndGreen.icc")};
    for (const QString& profile : profiles)
        if (!QFile::exists(profile) || !QFile::exists(srgb))
            KADREL_CANNOT_RUN("icc-profiles-free and colord-data are needed");
    const QString plain = fx.TempPath("blocks.png");
    ASSERT_TRUE(Blocks().save(plain));
    for (const QString& profile : profiles) {
        SCOPED_TRACE(profile.toStdString());
        const QString tagged = fx.TempPath("tagged.png");
        ToolOutput("convert", {plain, "-profile", profile, tagged});
        const QImage want =
            QImage::fromData(ToolOutput("convert", {tagged, "-profile", srgb, "png:-"}))
                .convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(want.size(), QSize(kSide, kSide));
        OpenFromDialog(fx, tagged);
        WaitForOpen(f);
        ASSERT_EQ(f.Label10->text(), tagged);
        // The picture keeps the file's values, and its profile.
        const QImage& picture = sel::WorkBitmap.Image();
        EXPECT_TRUE(SamePixels(picture, Blocks(), QImage::Format_RGB32));
        EXPECT_TRUE(picture.colorSpace().isValid());
        int worst = 0;
        for (int by = 0; by < 4; ++by)
            for (int bx = 0; bx < 4; ++bx) {
                const QRgb expected =
                    want.pixel(bx * kBlock + kBlock / 2, by * kBlock + kBlock / 2);
                for (ui::ImageView* view : {f.Image1, f.Image2})
                    worst = std::max(worst, Gap(ScreenAt(*view, bx, by), expected));
            }
        EXPECT_LE(worst, 2) << "levels off ImageMagick's conversion";
    }
}
