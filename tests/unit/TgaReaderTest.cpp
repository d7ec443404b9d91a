// TGA, which has no signature, read by our own reader.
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

// A run-length TGA larger than the largest side is shrunk as its rows come too, the right way
// up whether stored from the top or the bottom, as ImageMagick's -scale makes it (told to
// turn the picture as stored: by itself it only notes the bottom-up origin); and the
// decoder program never holds it whole (8000 x 4000 is 128 MB whole).
TEST(Open, TgaTooLargeIsShrunkAsItsRowsCome) {
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    const int w = 8000, h = 4000;
    for (const bool topDown : {false, true}) {
        SCOPED_TRACE(topDown ? "stored from the top" : "stored from the bottom");
        QByteArray tga(18, '\0');
        tga[2] = 10; // run-length true colour
        qToLittleEndian<quint16>(quint16(w), tga.data() + 12);
        qToLittleEndian<quint16>(quint16(h), tga.data() + 14);
        tga[16] = 24;
        tga[17] = char(topDown ? 0x20 : 0);
        for (int y = 0; y < h; ++y)
            for (int run = 0; run < w / 100; ++run) { // runs of 100, colours by row and run
                const char packet[4] = {char(0x80 | 99), char(run * 3), char(y % 256),
                                        char(y / 16)};
                tga.append(packet, 4);
            }
        const QString path = dir.filePath(topDown ? "top.tga" : "bottom.tga");
        WriteBytes(path, tga);
        const QImage theirs =
            QImage::fromData(Magick({path, "-auto-orient", "-scale", "1000x500!", "png:-"}), "PNG");
        const QImage ours = decoder::LoadImageFile(path, 1000);
        ASSERT_EQ(ours.size(), QSize(1000, 500));
        ASSERT_EQ(theirs.size(), QSize(1000, 500));
        EXPECT_LE(WorstChannelGap(ours, theirs), 1);
        const QStringList out = Probe(path, 60000, QStringLiteral(KADREL_DECODER), 1000);
        ASSERT_EQ(out.size(), 2) << out.join('|').toStdString();
        EXPECT_EQ(out[0], "OK 1000x500");
        EXPECT_LT(out[1].mid(5).toLongLong(), 64 * 1024) << "kB at the child's peak";
    }
}

// TGA has no signature, and a true-colour one starts with the bytes of a cursor file. Each
// kind ImageMagick writes opens with the pixels ImageMagick itself reads from it; a
// run-length file cut short is refused.
TEST(Open, TgaFilesAsImageMagickReadsThem) {
    const QString convert = QStandardPaths::findExecutable("convert");
    if (convert.isEmpty())
        KADREL_CANNOT_RUN("ImageMagick's convert is not installed");
    QTemporaryDir dir;
    const auto im = [&](QStringList args) {
        QProcess p;
        p.start(convert, args);
        return p.waitForFinished(30000) && p.exitCode() == 0;
    };
    struct Case {
        const char* name;
        QStringList make;
    };
    const QStringList gradient{"-size", "40x30", "gradient:red-blue"};
    const Case cases[] = {
        {"true-colour.tga", gradient},
        {"run-length.tga", gradient + QStringList{"-compress", "RLE"}},
        {"alpha.tga", gradient + QStringList{"-alpha", "set", "-channel", "A", "-evaluate", "set",
                                             "50%", "+channel"}},
        {"grey.tga", {"-size", "40x30", "gradient:white-black", "-type", "Grayscale"}},
        {"palette.tga", gradient + QStringList{"-colors", "16", "-type", "Palette"}},
        {"top-down.tga", gradient + QStringList{"-orient", "TopLeft"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString tga = dir.filePath(c.name), png = dir.filePath(QString(c.name) + ".png");
        ASSERT_TRUE(im(c.make + QStringList{tga}));
        // ImageMagick keeps TGA's bottom-up origin as an orientation until told to apply it.
        ASSERT_TRUE(im({tga, "-auto-orient", png}));
        EXPECT_TRUE(SamePixels(Load(tga), QImage(png)));
    }
    QByteArray cut = ReadBytes(dir.filePath("run-length.tga"));
    cut.truncate(cut.size() / 2);
    WriteBytes(dir.filePath("cut.tga"), cut);
    EXPECT_THROW(Load(dir.filePath("cut.tga")), base::Exception);
}
