// TIFF through libtiff and Qt: orientation, damage, and layouts only libtiff reads.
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

// An Orientation tag of 9, outside the eight TIFF defines, is read as 1: the picture opens
// as stored (ImageMagick wrote it, with Orientation 1 before the patch).
TEST(Open, TiffOrientationOutOfRangeReadsUpright) {
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    const QImage source = PatternImage(40, 30, QImage::Format_RGB32);
    ASSERT_TRUE(source.save(dir.filePath("in.png")));
    Magick({dir.filePath("in.png"), "-orient", "TopLeft", "-compress", "None",
            dir.filePath("stored.tif")});
    QByteArray tiff = ReadBytes(dir.filePath("stored.tif"));
    ASSERT_TRUE(tiff.startsWith("II"));
    const qsizetype ifd = qsizetype(qFromLittleEndian<quint32>(tiff.constData() + 4));
    bool patched = false;
    for (int i = 0; i < qFromLittleEndian<quint16>(tiff.constData() + ifd); ++i) {
        char* entry = tiff.data() + ifd + 2 + 12 * i;
        if (qFromLittleEndian<quint16>(entry) == 274) {
            qToLittleEndian<quint16>(9, entry + 8);
            patched = true;
        }
    }
    ASSERT_TRUE(patched) << "no Orientation tag written";
    const QString path = dir.filePath("orientation-9.tif");
    WriteBytes(path, tiff);
    EXPECT_TRUE(SamePixels(Load(path), source));
    EXPECT_TRUE(SamePixels(LoadInChild(path), source));
}

// A JPEG-compressed TIFF whose strip is cut in half: libjpeg only warns ("Premature end of
// JPEG file") and the strip would show broken blocks, so the file is refused; whole, it
// opens.
TEST(Open, DamageInsideATiffIsRefused) {
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    const QString whole = dir.filePath("whole.tif");
    Magick({"-size", "64x48", "plasma:fractal", "-compress", "JPEG", "-quality", "90", whole});
    QByteArray tiff = ReadBytes(whole);
    ASSERT_TRUE(tiff.startsWith("II"));
    const qsizetype ifd = qsizetype(qFromLittleEndian<quint32>(tiff.constData() + 4));
    int cut = 0;
    for (int i = 0; i < qFromLittleEndian<quint16>(tiff.constData() + ifd); ++i) {
        char* entry = tiff.data() + ifd + 2 + 12 * i;
        // One strip, its byte count a LONG held in the entry itself.
        if (qFromLittleEndian<quint16>(entry) == 279 &&
            qFromLittleEndian<quint16>(entry + 2) == 4 &&
            qFromLittleEndian<quint32>(entry + 4) == 1) {
            qToLittleEndian<quint32>(qFromLittleEndian<quint32>(entry + 8) / 2, entry + 8);
            ++cut;
        }
    }
    ASSERT_EQ(cut, 1) << "not one strip";
    const QString half = dir.filePath("half-a-strip.tif");
    WriteBytes(half, tiff);
    EXPECT_EQ(Load(whole).size(), QSize(64, 48));
    EXPECT_THROW(Load(half), base::Exception);
    EXPECT_THROW(LoadInChild(half), base::Exception);
}

// A JBIG-compressed TIFF, which Qt's reader cannot read, opens through libtiff's general
// reader: a checkerboard of 8-pixel squares, white where a bit is set.
TEST(Open, JbigTiffOpens) {
    if (!TIFFIsCODECConfigured(COMPRESSION_JBIG))
        KADREL_CANNOT_RUN("libtiff is built without JBIG");
    QTemporaryDir dir;
    const QString path = dir.filePath("jbig.tif");
    constexpr int w = 64, h = 48;
    {
        TIFF* t = TIFFOpen(QFile::encodeName(path).constData(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JBIG);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
        std::vector<unsigned char> bits(w / 8 * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if ((x / 8 + y / 8) % 2)
                    bits[size_t(y * (w / 8) + x / 8)] |= uchar(0x80 >> (x % 8));
        ASSERT_EQ(TIFFWriteEncodedStrip(t, 0, bits.data(), tmsize_t(bits.size())),
                  tmsize_t(bits.size()));
        TIFFClose(t);
    }
    for (const QImage& image : {Load(path), LoadInChild(path)}) {
        ASSERT_EQ(image.size(), QSize(w, h));
        int wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (image.pixel(x, y) !=
                    ((x / 8 + y / 8) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0)))
                    ++wrong;
        EXPECT_EQ(wrong, 0);
    }
}

namespace {

// The entry of `tag` in the first directory of a little-endian TIFF, or null.
char* Entry(QByteArray& tiff, quint16 tag) {
    const qsizetype ifd = qsizetype(qFromLittleEndian<quint32>(tiff.constData() + 4));
    for (int i = 0; i < qFromLittleEndian<quint16>(tiff.constData() + ifd); ++i) {
        char* entry = tiff.data() + ifd + 2 + 12 * i;
        if (qFromLittleEndian<quint16>(entry) == tag)
            return entry;
    }
    return nullptr;
}

} // namespace

// Floats, as image editors export them, and samples in planes of their own open as
// ImageMagick shows them; samples of no kind read here are refused with a reason.
TEST(Open, TiffSamplesOfEveryKindAsImageMagickShowsThem) {
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    const QString source = dir.filePath("in.png");
    ASSERT_TRUE(PatternImage(67, 41, QImage::Format_RGBA64).save(source));
    struct Case {
        const char* name;
        QStringList options;
    };
    const Case cases[] = {
        {"half floats", {"-depth", "16", "-define", "quantum:format=floating-point"}},
        {"half floats, deflate and a predictor",
         {"-depth", "16", "-define", "quantum:format=floating-point", "-compress", "zip"}},
        {"32-bit floats", {"-depth", "32", "-define", "quantum:format=floating-point"}},
        {"16-bit planes", {"-depth", "16", "-interlace", "plane"}},
        {"16-bit planes, LZW, 7 rows a strip",
         {"-depth", "16", "-interlace", "plane", "-compress", "lzw", "-define",
          "tiff:rows-per-strip=7"}},
        {"8-bit planes without alpha", {"-depth", "8", "-alpha", "off", "-interlace", "plane"}},
        {"16-bit grey planes with alpha",
         {"-depth", "16", "-colorspace", "gray", "-interlace", "plane"}},
        // As libtiff's general reader shows them, at 8 bits.
        {"16-bit planes in tiles",
         {"-depth", "16", "-interlace", "plane", "-define", "tiff:tile-geometry=32x32"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath("samples.tif");
        Magick(QStringList{source} + c.options + QStringList{path});
        const QImage want = QImage::fromData(Magick({path, "png:-"}));
        ASSERT_FALSE(want.isNull());
        const QImage opened = LoadInChild(path);
        ASSERT_EQ(opened.size(), want.size());
        if (opened.depth() == 64)
            EXPECT_LE(WorstWordGap(opened, want), 1);
        else // libtiff's general reader multiplies the alpha in
            EXPECT_LE(WorstChannelGap(opened.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                                      want.convertToFormat(QImage::Format_ARGB32_Premultiplied)),
                      1);
    }
    const QString doubles = dir.filePath("doubles.tif");
    Magick({source, "-depth", "64", "-define", "quantum:format=floating-point", doubles});
    EXPECT_TRUE(WhyRefusedInChild(doubles).contains("64"))
        << WhyRefusedInChild(doubles).toStdString();
}

// A strip table that disagrees with the picture's size is refused: libtiff only warns, and
// shows rows that are not the file's.
TEST(Open, TiffWhoseStripsDisagreeWithItsSizeIsRefused) {
    KADREL_REQUIRE_TOOL("convert");
    KADREL_REQUIRE_TOOL("tiffinfo");
    QTemporaryDir dir;
    const QString whole = dir.filePath("whole.tif");
    Magick({"-size", "40x64", "gradient:", "-depth", "8", "-compress", "None", "-define",
            "tiff:rows-per-strip=8", whole});
    const QByteArray tiff = ReadBytes(whole);
    ASSERT_TRUE(tiff.startsWith("II"));
    EXPECT_EQ(LoadInChild(whole).size(), QSize(40, 64));
    struct Case {
        const char* name;
        std::function<bool(QByteArray&)> patch;
    };
    const Case cases[] = {
        {"too few strip offsets",
         [](QByteArray& t) {
             char* e = Entry(t, 273);
             if (!e || qFromLittleEndian<quint32>(e + 4) != 8)
                 return false;
             qToLittleEndian<quint32>(5, e + 4);
             return true;
         }},
        {"rows per strip of twice the strips' rows",
         [](QByteArray& t) {
             char* e = Entry(t, 278);
             if (!e)
                 return false;
             qToLittleEndian<quint16>(16, e + 8);
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray damaged = tiff;
        ASSERT_TRUE(c.patch(damaged));
        const QString path = dir.filePath("damaged.tif");
        WriteBytes(path, damaged);
        // libtiff's own tool says what is wrong: a warning, or a failed read.
        QProcess info;
        info.start(QStandardPaths::findExecutable("tiffinfo"), {"-D", path});
        ASSERT_TRUE(info.waitForFinished(30000));
        EXPECT_TRUE(info.exitCode() != 0 || !info.readAllStandardError().isEmpty())
            << "tiffinfo finds nothing wrong";
        ExpectRefusedInChild(path);
    }
}

// A TIFF of many strips decodes on every core, to the pixels ImageMagick reads from it, in
// deflate and LZW; a strip damaged in the middle refuses the file rather than showing a band
// of whatever that thread had.
TEST(Open, TiffStripsOnEveryCoreAsImageMagickShowsThem) {
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    for (const char* compression : {"Zip", "LZW"}) {
        SCOPED_TRACE(compression);
        const QString file = dir.filePath(QStringLiteral("%1.tif").arg(compression));
        Magick({"-size", "2400x2000", "-seed", "3", "plasma:fractal", "-depth", "8", "-compress",
                compression, "-define", "tiff:rows-per-strip=8", file});
        const QImage expected = QImage::fromData(Magick({file, "png:-"}));
        ASSERT_EQ(expected.size(), QSize(2400, 2000));
        EXPECT_TRUE(SamePixels(LoadInChild(file), expected, QImage::Format_RGB32));

        QByteArray tiff = ReadBytes(file);
        ASSERT_TRUE(tiff.startsWith("II"));
        const qsizetype ifd = qsizetype(qFromLittleEndian<quint32>(tiff.constData() + 4));
        qsizetype middle = -1;
        for (int i = 0; i < qFromLittleEndian<quint16>(tiff.constData() + ifd); ++i) {
            const char* entry = tiff.constData() + ifd + 2 + 12 * i;
            if (qFromLittleEndian<quint16>(entry) == 273 &&
                qFromLittleEndian<quint16>(entry + 2) == 4) { // StripOffsets, LONGs
                const quint32 count = qFromLittleEndian<quint32>(entry + 4);
                const quint32 table = qFromLittleEndian<quint32>(entry + 8);
                middle = qFromLittleEndian<quint32>(tiff.constData() + table + 4 * (count / 2));
            }
        }
        ASSERT_GT(middle, 0) << "no strip table";
        for (int k = 0; k < 24; ++k)
            tiff[middle + k] = char(0xFF);
        const QString damaged = dir.filePath(QStringLiteral("%1-damaged.tif").arg(compression));
        WriteBytes(damaged, tiff);
        EXPECT_THROW(LoadInChild(damaged), base::Exception);
    }
}

// A header whose one strip is larger than the whole decode may hold (65535 x 388 pixels of
// 184 samples each, 4.7 GB in a strip) is refused before any reader allocates for it: Qt's
// plugin, reading it, asks libtiff for twice that.
TEST(Open, ATiffStripLargerThanTheDecodeIsRefusedUnread) {
    QByteArray tiff("II*\0\x08\0\0\0", 8);
    const auto put16 = [&](quint16 v) { tiff.append(char(v & 0xFF)).append(char(v >> 8)); };
    const auto put32 = [&](quint32 v) {
        for (int i = 0; i < 4; ++i)
            tiff.append(char(v >> (8 * i)));
    };
    struct Entry {
        quint16 tag, type;
        quint32 value;
    };
    const Entry entries[] = {{256, 3, 65535}, {257, 3, 388}, {258, 3, 8},   {259, 3, 32946},
                             {262, 3, 1},     {273, 4, 200}, {277, 3, 184}, {279, 4, 64}};
    put16(quint16(std::size(entries)));
    for (const Entry& e : entries) {
        put16(e.tag);
        put16(e.type);
        put32(1);
        put32(e.value);
    }
    put32(0);
    tiff.append(QByteArray(264 - tiff.size(), '\0'));
    QTemporaryDir dir;
    const QString file = dir.filePath("wide-strip.tif");
    WriteBytes(file, tiff);
    EXPECT_THROW(Load(file), base::Exception);
    EXPECT_TRUE(WhyRefusedInChild(file).contains("ストリップが画像に比べて大きすぎます"))
        << WhyRefusedInChild(file).toStdString();
}
