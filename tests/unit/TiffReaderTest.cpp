// TIFF through libtiff and Qt: orientation, damage, and layouts only libtiff reads.
#include "Fixtures.h"
#include "ImageFilesSupport.h"

#include "base/Exception.h"
#include "base/Sanitizers.h"
#include "decoding/DecoderProgram.h"
#include "decoding/Decoding.h"
#include "decoding/HandedMemory.h"
#include "handover/DecoderChild.h"
#include "readers/Readers.h"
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
    EXPECT_THROW(Load(half), ui::Exception);
    EXPECT_THROW(LoadInChild(half), ui::Exception);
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
