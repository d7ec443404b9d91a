// JPEG through libjpeg-turbo: inks, photos at full size, scans, and broken files.
#include "Fixtures.h"
#include "ImageFilesSupport.h"

#include "base/Exception.h"
#include "base/Sanitizers.h"
#include "handover/HandOver.h"
#include "open/DecoderProgram.h"
#include "open/Decoding.h"
#include "open/HandedMemory.h"
#include "readers/Decode.h"
#include "writers/Writers.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFloat16>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTransform>
#include <QtEndian>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <jxl/encode.h>
#include <libheif/heif.h>
#include <png.h>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <zlib.h>

// CMYK JPEGs go through the same decoder as the others: the inks as ImageMagick turns them
// into light, a file cut short refused, one too large decoded at the largest eighth that
// fits.
TEST(Open, CmykJpegsAsImageMagickReadsThem) {
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    ASSERT_TRUE(PatternImage(64, 48, QImage::Format_RGB32).save(dir.filePath("in.png")));
    const QString cmyk = dir.filePath("cmyk.jpg");
    Magick({dir.filePath("in.png"), "-colorspace", "CMYK", "-quality", "95", cmyk});
    const QImage theirs = QImage::fromData(Magick({cmyk, "-colorspace", "sRGB", "ppm:-"}), "PPM");
    ASSERT_EQ(theirs.size(), QSize(64, 48));
    for (const QImage& ours : {Load(cmyk), LoadInChild(cmyk)}) {
        ASSERT_EQ(ours.size(), theirs.size());
        EXPECT_LE(WorstChannelGap(ours, theirs), 2) << "rounding apart at most";
    }

    const QByteArray whole = ReadBytes(cmyk);
    const QString cut = dir.filePath("cut.jpg");
    WriteBytes(cut, whole.left(whole.size() * 6 / 10));
    EXPECT_THROW(Load(cut), base::Exception);

    // Against a largest side of 330 (ImageMagick here makes nothing past 16000 wide).
    const QString wide = dir.filePath("wide.jpg");
    Magick({"-size", "400x96", "gradient:red-blue", "-colorspace", "CMYK", wide});
    EXPECT_EQ(decoder::LoadImageFile(wide, 330).size(), QSize(300, 72))
        << "six eighths: seven would be 350 wide";
}

// A progressive JPEG's preview comes from its first scans, the ones that give each
// component its mean: as djpeg decodes those scans alone at an eighth, from the whole file
// or from one cut inside the next scan, whose picture is refused.
TEST(Open, ProgressivePreviewFromTheFirstScans) {
    for (const char* tool : {"cjpeg", "djpeg"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            KADREL_CANNOT_RUN("cjpeg and djpeg (libjpeg-turbo-progs) are not installed");
    QTemporaryDir dir;
    const QString ppm = dir.filePath("in.ppm"), whole = dir.filePath("whole.jpg"),
                  cut = dir.filePath("cut.jpg"), first = dir.filePath("first.jpg"),
                  eighth = dir.filePath("eighth.ppm");
    ASSERT_TRUE(PatternImage(960, 640, QImage::Format_RGB32).save(ppm, "PPM"));
    ASSERT_EQ(
        RunTool({"sh", "-c",
                 QStringLiteral("cjpeg -progressive -quality 90 '%1' > '%2'").arg(ppm, whole)}),
        0);
    // cjpeg's first scan holds every component's DC coefficients.
    const QByteArray bytes = ReadBytes(whole);
    const qsizetype sos = bytes.indexOf("\xFF\xDA"), next = bytes.indexOf("\xFF\xDA", sos + 2);
    ASSERT_GT(next, sos);
    ASSERT_LT(next, bytes.size() / 2) << "the first scan is a small part of the file";
    WriteBytes(cut, bytes.left(next + 200));
    WriteBytes(first, bytes.left(next) + "\xFF\xD9");
    ASSERT_EQ(RunTool({"sh", "-c",
                       QStringLiteral("djpeg -scale 1/8 -pnm '%1' > '%2'").arg(first, eighth)}),
              0);
    const QImage theirs = QImage(eighth).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(theirs.size(), QSize(120, 80));
    for (const QString& path : {whole, cut}) {
        SCOPED_TRACE(path.toStdString());
        const QByteArray file = ReadBytes(path);
        const std::optional<QImage> preview = decoder::DecodePreview(
            reinterpret_cast<const uchar*>(file.constData()), size_t(file.size()), path);
        ASSERT_TRUE(preview.has_value());
        EXPECT_TRUE(SamePixels(preview->convertToFormat(QImage::Format_RGB32), theirs));
    }
    EXPECT_THROW(Load(cut), base::Exception);
}

// A JPEG with restart markers decodes in bands on every core, to djpeg's pixels exactly:
// the rows at a band's edges, whose chroma is upsampled from the rows on either side,
// included. Every sampling libjpeg upsamples in its own way, markers at rows of MCUs and
// inside them, and a last row of MCUs cut by the picture's edge. A file cut inside its
// last segment is refused, as one whose markers come out of order is.
TEST(Open, JpegBandsOnEveryCoreAsDjpeg) {
    for (const char* tool : {"cjpeg", "djpeg", "convert"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            KADREL_CANNOT_RUN("cjpeg, djpeg (libjpeg-turbo-progs) and ImageMagick are needed");
    if (imageio::DecodeThreads() < 2)
        KADREL_CANNOT_RUN("one core: every JPEG decodes on it");
    QTemporaryDir dir;
    // Noise, for every row's chroma to differ from its neighbours'.
    const QString ppm = dir.filePath("noise.ppm");
    Magick({"-size", "1530x1000", "xc:#806050", "+noise", "Random", "-blur", "0x0.7", ppm});
    const auto djpeg = [](const QString& path) {
        QProcess tool;
        tool.start(QStandardPaths::findExecutable("djpeg"), {"-pnm", path});
        tool.waitForFinished(60000);
        return QImage::fromData(tool.readAllStandardOutput()).convertToFormat(QImage::Format_RGB32);
    };
    struct Case {
        const char* name;
        QStringList options;
        bool banded;
    };
    for (const Case& c : {
             Case{"4:2:0, a marker each row of MCUs", {"-restart", "1"}, true},
             Case{"4:2:0, every third row", {"-restart", "3"}, true},
             Case{"4:2:0, every MCU", {"-restart", "1B"}, true},
             Case{"4:2:0, every seventh MCU", {"-restart", "7B"}, true},
             Case{"4:2:2", {"-sample", "2x1", "-restart", "1"}, true},
             Case{"4:4:0, every second row", {"-sample", "1x2", "-restart", "2"}, true},
             Case{"4:4:4", {"-sample", "1x1", "-restart", "1"}, true},
             Case{"grey", {"-grayscale", "-restart", "1"}, true},
             Case{"no markers", {}, false},
             Case{"progressive", {"-progressive", "-restart", "1"}, false},
         }) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath("banded.jpg");
        ASSERT_EQ(RunTool(QStringList{"cjpeg", "-quality", "90"} + c.options +
                          QStringList{"-outfile", path, ppm}),
                  0);
        const QByteArray file = ReadBytes(path);
        const int bands = decoder::JpegBands(reinterpret_cast<const uchar*>(file.constData()),
                                             size_t(file.size()));
        EXPECT_EQ(bands > 1, c.banded) << bands << " bands";
        const QImage theirs = djpeg(path);
        ASSERT_EQ(theirs.size(), QSize(1530, 1000));
        EXPECT_TRUE(SamePixels(Load(path), theirs, QImage::Format_RGB32));
        EXPECT_TRUE(SamePixels(LoadInChild(path), theirs, QImage::Format_RGB32));
    }

    const QString path = dir.filePath("banded.jpg");
    ASSERT_EQ(RunTool({"cjpeg", "-quality", "90", "-restart", "1", "-outfile", path, ppm}), 0);
    const QByteArray whole = ReadBytes(path);
    qsizetype lastMarker = whole.size() - 2;
    while (lastMarker > 0 &&
           !(uchar(whole[lastMarker]) == 0xFF && (uchar(whole[lastMarker + 1]) & 0xF8) == 0xD0))
        --lastMarker;
    ASSERT_GT(lastMarker, whole.size() * 9 / 10);
    const QString cut = dir.filePath("cut.jpg");
    WriteBytes(cut, whole.left((lastMarker + whole.size()) / 2));
    EXPECT_GT(decoder::JpegBands(reinterpret_cast<const uchar*>(whole.constData()),
                                 size_t((lastMarker + whole.size()) / 2)),
              1);
    EXPECT_THROW(Load(cut), base::Exception);
    ExpectRefusedInChild(cut);

    // The third and fourth markers swapped: djpeg resynchronises, with a warning.
    QByteArray swapped = whole;
    const qsizetype third = swapped.indexOf(QByteArray("\xFF\xD2", 2));
    const qsizetype fourth = swapped.indexOf(QByteArray("\xFF\xD3", 2));
    ASSERT_GT(third, 0);
    ASSERT_GT(fourth, third);
    swapped[third + 1] = char(0xD3);
    swapped[fourth + 1] = char(0xD2);
    EXPECT_EQ(decoder::JpegBands(reinterpret_cast<const uchar*>(swapped.constData()),
                                 size_t(swapped.size())),
              0);
    const QString outOfOrder = dir.filePath("out-of-order.jpg");
    WriteBytes(outOfOrder, swapped);
    EXPECT_THROW(Load(outOfOrder), base::Exception);

    // Those of the shared corpus that decode in bands, as djpeg decodes them.
    int corpusBanded = 0;
    for (QDirIterator it(Corpus(""), {"*.jpg", "*.jpeg"}, QDir::Files,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString file = it.next();
        const QByteArray bytes = ReadBytes(file);
        if (decoder::JpegBands(reinterpret_cast<const uchar*>(bytes.constData()),
                               size_t(bytes.size())) < 2)
            continue;
        SCOPED_TRACE(file.toStdString());
        ++corpusBanded;
        try {
            EXPECT_TRUE(SamePixels(Load(file), djpeg(file), QImage::Format_RGB32));
        } catch (const base::Exception&) {
            EXPECT_TRUE(djpeg(file).isNull()) << "djpeg decodes what was refused";
        }
    }
    if (HaveCorpus()) {
        EXPECT_GT(corpusBanded, 0);
    }
}

// The scan limit refuses only what lies beyond it: 500 scans still open, as djpeg opens
// them, and djpeg finds nothing wrong with 501 either.
TEST(Open, ScanLimitIsFiveHundred) {
    const QString djpeg = QStandardPaths::findExecutable("djpeg");
    if (djpeg.isEmpty())
        KADREL_CANNOT_RUN("djpeg (libjpeg-turbo-progs) is not installed");
    QTemporaryDir dir;
    for (int scans : {500, 501}) {
        const QString path = dir.filePath(QStringLiteral("%1.jpg").arg(scans));
        WriteBytes(path, ManyScansJpeg(scans));
        QProcess check;
        check.start(djpeg, {"-pnm", path});
        ASSERT_TRUE(check.waitForFinished(30000));
        ASSERT_EQ(check.exitCode(), 0);
        ASSERT_TRUE(check.readAllStandardError().isEmpty()) << "djpeg warns";
        const QImage theirs = QImage::fromData(check.readAllStandardOutput(), "PGM");
        if (scans == 500) {
            EXPECT_TRUE(SamePixels(Load(path), theirs));
        } else {
            EXPECT_THROW(Load(path), base::Exception);
        }
    }
}

TEST(Open, PhotosAtFullSizeAndProfileKept) {
    QTemporaryDir dir;
    QImage photo(6000, 4500, QImage::Format_RGB32); // 27 MP: past Qt's default limit
    photo.fill(Qt::darkYellow);
    photo.setColorSpace(QColorSpace::DisplayP3);
    ASSERT_TRUE(photo.save(dir.filePath("big.jpg")));
    const QImage img = Load(dir.filePath("big.jpg"));
    EXPECT_EQ(img.size(), QSize(6000, 4500));
    EXPECT_EQ(img.colorSpace(), QColorSpace(QColorSpace::DisplayP3));
}

// The shared corpus's broken JPEGs through the decoder program, which hands rows over while
// it decodes: each one is opened or refused, and the child always ends by its own choice,
// never by a crash or a sanitizer's report (given an exit code of its own here, so that the
// two cannot be mistaken for a refusal).
TEST(Open, BrokenJpegsInTheDecoderProgram) {
    if (!HaveCorpus())
        KADREL_CANNOT_RUN("the shared corpus is not here");
    const QByteArray asan = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "exitcode=66");
    opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER)); // the waiting one has it too
    const auto reset = qScopeGuard([asan] {
        opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
        qputenv("ASAN_OPTIONS", asan);
    });
    int tried = 0;
    QDirIterator files(Corpus("broken/jpeg"), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        SCOPED_TRACE(path.toStdString());
        ++tried;
        try {
            opening::Decoding decoding(path, kLargest, true);
            while (!decoding.Read(true).finished) {
            }
            EXPECT_FALSE(decoding.ChildCrashed());
        } catch (const base::Exception&) {
        }
    }
    EXPECT_GT(tried, 50);
}
