// What a person sees of a photo whose values are not sRGB's: every view shows them as the
// profile says, converted as ImageMagick converts them, while the pictures keep the file's
// values and profile.
#include "Fixtures.h"
#include "OpeningSupport.h"
#include "Support.h"

#include "open/DecoderProgram.h"
#include "save/Saving.h"
#include "selection/SelectionState.h"

#include <QColorSpace>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>
#include <lcms2.h>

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

// An RGB profile of tables alone (Adobe RGB sampled into A2B0 and B2A0, version 4), as
// calibration tools and editors write them: Qt cannot describe it; Little CMS reads it.
QByteArray TableProfile() {
    QFile adobeFile(QStringLiteral("/usr/share/color/icc/compatibleWithAdobeRGB1998.icc"));
    if (!adobeFile.open(QIODevice::ReadOnly))
        return {};
    const QByteArray adobeBytes = adobeFile.readAll();
    cmsHPROFILE adobe =
        cmsOpenProfileFromMem(adobeBytes.constData(), cmsUInt32Number(adobeBytes.size()));
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM toLab =
        cmsCreateTransform(adobe, TYPE_RGB_16, lab, TYPE_Lab_16, INTENT_PERCEPTUAL, 0);
    cmsHTRANSFORM fromLab =
        cmsCreateTransform(lab, TYPE_Lab_16, adobe, TYPE_RGB_16, INTENT_PERCEPTUAL, 0);
    const auto table = [](cmsHTRANSFORM t) {
        cmsPipeline* pipe = cmsPipelineAlloc(nullptr, 3, 3);
        cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 33, 3, 3, nullptr);
        cmsStageSampleCLut16bit(
            clut,
            [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> cmsInt32Number {
                cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), in, out, 1);
                return TRUE;
            },
            t, 0);
        // As lutAtoBType has them: curves, the table, curves (both identity here).
        cmsPipelineInsertStage(pipe, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
        cmsPipelineInsertStage(pipe, cmsAT_END, clut);
        cmsPipelineInsertStage(pipe, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
        return pipe;
    };
    cmsPipeline* a2b = table(toLab);
    cmsPipeline* b2a = table(fromLab);
    cmsHPROFILE out = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(out, 4.3);
    cmsSetDeviceClass(out, cmsSigDisplayClass);
    cmsSetColorSpace(out, cmsSigRgbData);
    cmsSetPCS(out, cmsSigLabData);
    cmsMLU* name = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(name, "en", "US", "Table RGB");
    cmsWriteTag(out, cmsSigProfileDescriptionTag, name);
    cmsWriteTag(out, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsWriteTag(out, cmsSigAToB0Tag, a2b);
    cmsWriteTag(out, cmsSigBToA0Tag, b2a);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(out, nullptr, &size);
    QByteArray bytes(qsizetype(size), '\0');
    cmsSaveProfileToMem(out, bytes.data(), &size);
    cmsMLUfree(name);
    cmsPipelineFree(a2b);
    cmsPipelineFree(b2a);
    cmsCloseProfile(out);
    cmsDeleteTransform(toLab);
    cmsDeleteTransform(fromLab);
    cmsCloseProfile(lab);
    cmsCloseProfile(adobe);
    return bytes;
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
    // sRGB as Little CMS defines it (version 4, IEC 61966-2-1), for ImageMagick to convert to:
    // the profile files of sRGB differ by a level or more in how a table profile's black is
    // scaled.
    const QString srgb = fx.TempPath("srgb.icc");
    {
        cmsHPROFILE p = cmsCreate_sRGBProfile();
        cmsUInt32Number size = 0;
        cmsSaveProfileToMem(p, nullptr, &size);
        QByteArray bytes(qsizetype(size), '\0');
        cmsSaveProfileToMem(p, bytes.data(), &size);
        cmsCloseProfile(p);
        QFile out(srgb);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }
    const QString table = fx.TempPath("table.icc");
    {
        const QByteArray bytes = TableProfile();
        ASSERT_FALSE(bytes.isEmpty());
        ASSERT_FALSE(QColorSpace::fromIccProfile(bytes).isValid()) << "Qt describes it after all";
        QFile out(table);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }
    const QStringList profiles = {
        table,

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
        // The picture keeps the file's values, and its profile, into a saved file.
        const QImage& picture = sel::WorkBitmap.Image();
        EXPECT_TRUE(SamePixels(picture, Blocks(), QImage::Format_RGB32));
        const QString saved = fx.TempPath("saved.png");
        saving::SaveImageFile(picture, saved);
        EXPECT_EQ(ToolOutput("convert", {saved, "icc:-"}),
                  ToolOutput("convert", {tagged, "icc:-"}));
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

// A trim made and saved in the window carries the photo's camera data and profile.
TEST(Colours, ATrimSavedInTheWindowKeepsTheCameraData) {
    if (QStandardPaths::findExecutable("exiftool").isEmpty())
        KADREL_CANNOT_RUN("exiftool is not installed");
    FormFixture fx;
    TForm1& f = fx.form();
    QImage photo = Blocks();
    photo.setColorSpace(QColorSpace::AdobeRgb);
    const QString path = fx.TempPath("camera.jpg");
    ASSERT_TRUE(photo.save(path, "JPEG", 95));
    QProcess tag;
    tag.start(
        QStandardPaths::findExecutable("exiftool"),
        {"-q", "-overwrite_original", "-Make=Acme", "-DateTimeOriginal=2026:01:02 03:04:05", path});
    ASSERT_TRUE(tag.waitForFinished(60000));
    OpenFromDialog(fx, path);
    WaitForOpen(f);
    ASSERT_EQ(f.Label10->text(), path);
    sel::SelectionState.SelLeft = 10;
    sel::SelectionState.SelTop = 20;
    sel::SelectionState.SelRight = 210;
    sel::SelectionState.SelBottom = 120;
    fx.Release(Qt::LeftButton, 0, 0);
    for (const char* name : {"trim.jpg", "trim.png"}) {
        SCOPED_TRACE(name);
        fx.dialogAnswers = QStringList{fx.TempPath(name)};
        QTest::mouseClick(f.Button3, Qt::LeftButton);
        WaitForSave(f);
        EXPECT_TRUE(fx.messages.isEmpty());
        const QString saved = fx.TempPath(name);
        EXPECT_EQ(
            QString::fromUtf8(ToolOutput("exiftool", {"-s3", "-Make", "-DateTimeOriginal", saved}))
                .trimmed(),
            "Acme\n2026:01:02 03:04:05");
        EXPECT_EQ(QImage(saved).size(), QSize(200, 100));
        EXPECT_EQ(QImage(saved).colorSpace(), QColorSpace(QColorSpace::AdobeRgb));
    }
}
