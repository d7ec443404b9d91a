// The writers: what a trim saves as, by extension, read back by other programs.
#include "Fixtures.h"
#include "ImageFilesSupport.h"

#include "base/Exception.h"
#include "base/Sanitizers.h"
#include "handover/HandOver.h"
#include "open/DecoderProgram.h"
#include "open/Decoding.h"
#include "open/HandedMemory.h"
#include "readers/Decode.h"
#include "writers/SavedData.h"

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
#include <array>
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

namespace {

// The IDAT chunks of a PNG inflate to their end with zlib's checksum matching.
bool ZlibStreamIsWhole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    QByteArray data;
    // A PNG opens with an 8-byte signature, then chunks of length (4 bytes), type (4), data (n)
    // and CRC (4). Needing 12 bytes left keeps the reads of length and type inside the buffer, and
    // each step is 12 + n: IHDR, with 13 bytes of data, takes `at` from 8 to 33.
    for (qsizetype at = 8; at + 12 <= bytes.size();) {
        const auto* p = reinterpret_cast<const uchar*>(bytes.constData() + at);
        // The length is big-endian. The top byte is widened before its shift, so one of 0x80 or
        // more does not overflow an int.
        const qsizetype n = qsizetype(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        // One zlib stream may be split over many IDAT chunks, so their data is joined before
        // inflating. mid() stops at the end of the file, so a chunk cut short gives less data and
        // the stream then fails below.
        if (bytes.mid(at + 4, 4) == "IDAT")
            data += bytes.mid(at + 8, n);
        at += 12 + n;
    }
    // Zeroed fields make zlib use its own allocator, and next_in has to be set before inflateInit
    // looks at it.
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    // Scratch space, overwritten on every round: the pixels are compared elsewhere, here only the
    // stream's end matters.
    std::vector<unsigned char> out(1 << 20);
    z.next_in = reinterpret_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    int rc = Z_OK;
    // inflate gives Z_OK while it makes progress. It gives Z_STREAM_END only once the checksum has
    // matched; damaged data ends the loop with Z_DATA_ERROR, and input that runs out with
    // Z_BUF_ERROR.
    while (rc == Z_OK) {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
    }
    inflateEnd(&z);
    // Input left over means bytes follow the stream's end, which counts as a failure too.
    return rc == Z_STREAM_END && z.avail_in == 0;
}

} // namespace

TEST(Save, LosslessKindsKeepAlphaAndDepth) {
    QTemporaryDir dir;
    const QImage straight = PatternImage(64, 48); // straight alpha, every value different
    // Every channel fits 16 bits without wrapping: red reaches 32 * 1999 = 63968, green 16 * 3001
    // = 48016, blue 3584, and alpha stays between 59968 and 60000. Most values are no 8-bit value
    // scaled up (1999 is not a multiple of 257), so a trip through 8 bits would show.
    QImage deep(33, 17, QImage::Format_RGBA64);
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 33; ++x)
            deep.setPixelColor(x, y,
                               QColor::fromRgba64(quint16(x * 1999), quint16(y * 3001),
                                                  quint16(x * y * 7), quint16(60000 - x)));
    for (const char* kind : {"png", "tif", "bmp"}) {
        const QString path = dir.filePath(QStringLiteral("alpha.") + kind);
        SaveInChild(straight, path);
        EXPECT_TRUE(SamePixels(Load(path), straight)) << kind;
    }
    // BMP sits this round out. The format is named so that the comparison is made on 16-bit
    // channels.
    for (const char* kind : {"png", "tif"}) {
        const QString path = dir.filePath(QStringLiteral("deep.") + kind);
        SaveInChild(deep, path);
        EXPECT_TRUE(SamePixels(Load(path), deep, QImage::Format_RGBA64)) << kind;
    }
}

// A PNG large enough to be compressed in many pieces on two threads is one valid zlib stream:
// ImageMagick reads back the same bytes, for every kind of row the writer packs.
TEST(Save, PngInManyPiecesReadsBackExactlyElsewhere) {
    const QString convert = QStandardPaths::findExecutable("convert");
    if (convert.isEmpty())
        KADREL_CANNOT_RUN("ImageMagick is not installed");
    QTemporaryDir dir;
    const int w = 1501, h = 643; // many pieces, an odd width
    // A fixed seed gives the same noise on every run. Noise hardly compresses, so the pieces stay
    // large: the RGBA case is 1501 * 643 * 4 bytes, about 3.9 MB before compression.
    std::mt19937 rng(4);
    QImage noise(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            noise.setPixel(x, y, static_cast<QRgb>(rng()));
    QImage deep(w, 211, QImage::Format_RGBA64);
    for (int y = 0; y < deep.height(); ++y) {
        // RGBA64 holds four 16-bit words a pixel, so filling 4 * w words covers the row at full
        // depth.
        auto* line = reinterpret_cast<quint16*>(deep.scanLine(y));
        for (int x = 0; x < 4 * w; ++x)
            line[x] = static_cast<quint16>(rng());
    }
    const struct {
        const char* name;
        QImage image;
        const char* as; // what ImageMagick is asked to write, in the image's channel order
        int bytes;
    } cases[] = {
        {"rgb", noise.convertToFormat(QImage::Format_RGB32), "rgb", 3},
        {"rgba", noise, "rgba", 4},
        {"rgba16", deep, "rgba", 8},
    };
    for (const auto& c : cases) {
        const QString path = dir.filePath(QString(c.name) + ".png");
        SaveInChild(c.image, path);
        QProcess im;
        // The raw formats have no header, so standard output is samples alone. The byte order is
        // fixed to match the high-byte-first words built below.
        im.start(convert, {path, "-depth", c.bytes == 8 ? "16" : "8", "-endian", "MSB",
                           QString(c.as) + ":-"});
        ASSERT_TRUE(im.waitForFinished(60000));
        ASSERT_EQ(im.exitCode(), 0) << c.name << im.readAllStandardError().toStdString();
        const QByteArray got = im.readAllStandardOutput();
        QByteArray want;
        for (int y = 0; y < c.image.height(); ++y)
            for (int x = 0; x < w; ++x) {
                if (c.bytes == 8) {
                    // Words are split by shifting, so the order does not depend on the machine:
                    // 0x1234 becomes 0x12, 0x34. pixel() would not do here, as it returns 8 bits a
                    // channel.
                    const auto* p =
                        reinterpret_cast<const quint16*>(c.image.constScanLine(y)) + 4 * x;
                    for (int k = 0; k < 4; ++k) {
                        want.append(char(p[k] >> 8));
                        want.append(char(p[k] & 0xFF));
                    }
                    continue;
                }
                const QRgb p = c.image.pixel(x, y);
                want.append(char(qRed(p)));
                want.append(char(qGreen(p)));
                want.append(char(qBlue(p)));
                if (c.bytes == 4)
                    want.append(char(qAlpha(p)));
            }
        EXPECT_EQ(got.size(), want.size()) << c.name;
        // Compared as a bool, so a failure names the case without printing megabytes of pixels.
        EXPECT_TRUE(got == want) << c.name;
        // Readers stop at the last row; zlib itself checks the stream to its checksum.
        EXPECT_TRUE(ZlibStreamIsWhole(path)) << c.name;
    }
}

TEST(Save, GifKeepsUpTo256ColoursExactlyAndQuantisesMore) {
    QTemporaryDir dir;
    // Blocks of 4 x 4 pixels make a 16 x 16 grid. Red gives the column and green the row, so there
    // are exactly 256 colours, as many as a GIF palette holds.
    QImage few(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            few.setPixel(x, y, qRgb((x / 4) * 17, (y / 4) * 13, ((x / 4 + y / 4) % 16) * 11));
    SaveInChild(few, dir.filePath("few.gif"));
    EXPECT_TRUE(SamePixels(Load(dir.filePath("few.gif")), few));

    QImage clear = few.convertToFormat(QImage::Format_ARGB32);
    // Pixel (3, 3) is in the black block at the corner, whose other 15 pixels stay black. All 256
    // colours are therefore still in use and transparency makes a 257th entry, so only this
    // pixel's alpha and one opaque pixel are checked, not the whole picture.
    clear.setPixel(3, 3, 0);
    SaveInChild(clear, dir.filePath("clear.gif"));
    const QImage back = Load(dir.filePath("clear.gif"));
    EXPECT_EQ(qAlpha(back.pixel(3, 3)), 0);
    EXPECT_EQ(back.pixel(10, 10), few.pixel(10, 10));

    // Quantising changes colours, so only the size is held to.
    const QImage many = PatternImage(200, 150, QImage::Format_RGB32);
    SaveInChild(many, dir.filePath("many.gif"));
    EXPECT_EQ(Load(dir.filePath("many.gif")).size(), QSize(200, 150));
}

// A trim saved as JPEG keeps full-resolution colour (4:4:4, as ImageMagick reads it back)
// and its colour profile.
TEST(Save, JpegKeepsFullColourAndProfile) {
    const QString identify = QStandardPaths::findExecutable("identify");
    if (identify.isEmpty())
        KADREL_CANNOT_RUN("ImageMagick's identify is not installed");
    QTemporaryDir dir;
    QImage photo = PatternImage(64, 48, QImage::Format_RGB32);
    // This tags the picture with a profile and leaves its pixel values alone.
    photo.setColorSpace(QColorSpace::AdobeRgb);
    const QString path = dir.filePath("trim.jpg");
    SaveInChild(photo, path);
    QProcess im;
    // The sampling factors come one per component, so three of 1x1 mean no colour is subsampled;
    // 4:2:0 would read 2x2,1x1,1x1. %Q is the quality ImageMagick works out from the quantisation
    // tables.
    im.start(identify, {"-format", "%[jpeg:sampling-factor] %Q", path});
    ASSERT_TRUE(im.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(im.readAllStandardOutput()).trimmed(), "1x1,1x1,1x1 95");
    EXPECT_EQ(ColoursOf(Load(path)), QColorSpace(QColorSpace::AdobeRgb));
}

namespace {

// A little-endian TIFF structure: `ifd0` entries (tag, type, count, value or offset), then
// whatever `tail` holds from offset 8 + the directory on.
QByteArray Block(std::initializer_list<std::array<uint32_t, 4>> ifd0, uint32_t next = 0,
                 const QByteArray& tail = {}) {
    // The length is given because the literal holds zero bytes, at which it would otherwise be
    // cut. The last four bytes put the first directory at offset 8.
    QByteArray b("II*\0\x08\0\0\0", 8);
    // Lowest byte first. A short value in the four-byte field thus lands in its first two bytes,
    // where TIFF wants it: orientation 1 is 01 00 00 00.
    const auto le = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b += char(v >> (8 * i));
    };
    le(uint32_t(ifd0.size()), 2);
    for (const auto& e : ifd0) {
        le(e[0], 2);
        le(e[1], 2);
        le(e[2], 4);
        le(e[3], 4);
    }
    // Zero ends the chain of directories.
    le(next, 4);
    return b + tail;
}

} // namespace

TEST(Save, OnlyASoundCameraBlockIsWritten) {
    // One directory of n entries ends at 8 + 2 + 12n + 4.
    const uint32_t afterOne = 8 + 2 + 12 + 4;
    struct Case {
        const char* name;
        QByteArray block;
        bool sound;
    };
    // In the sound cases 0x00656D41 is stored as "Ame" and a zero, four bytes that fit in the
    // entry itself. The eight-byte string starts at afterOne, 26, and ends at 34, exactly the
    // block's end. The EXIF directory is the smallest possible: a count of 0 and a next offset of
    // 0, six bytes.
    const Case cases[] = {
        {"a make", Block({{0x010F, 2, 4, 0x00656D41}}), true},
        {"orientation 1", Block({{0x0112, 3, 1, 1}}), true},
        {"a string after the directory",
         Block({{0x010F, 2, 8, afterOne}}, 0, QByteArray("Acme Co\0", 8)), true},
        {"an EXIF directory", Block({{0x8769, 4, 1, afterOne}}, 0, QByteArray("\0\0\0\0\0\0", 6)),
         true},
        {"orientation 6", Block({{0x0112, 3, 1, 6}}), false},
        {"orientation 1 twice over", Block({{0x0112, 3, 2, 0x00010001}}), false},
        {"orientation as a long", Block({{0x0112, 4, 1, 1}}), false},
        {"no TIFF", QByteArray("JFIF\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 18), false},
        {"a value past the end", Block({{0x010F, 2, 64, afterOne}}), false},
        {"a directory past the end", Block({{0x8769, 4, 1, 4000}}), false},
        {"a directory that is itself", Block({{0x8769, 4, 1, 8}}), false},
        {"a next directory loop", Block({{0x010F, 2, 4, 0x00656D41}}, 8), false},
        {"a thumbnail past the end", Block({{0x0201, 4, 1, 20}, {0x0202, 4, 1, 5000}}), false},
        {"an unknown type", Block({{0x010F, 99, 1, 0}}), false},
    };
    // Of the refused blocks, the value past the end would run from 26 to 90 in a block of 26
    // bytes, and the thumbnail from 20 to 5020 in one of 38. Offset 8 is the first directory
    // itself, so following it, as a sub-directory or as the next one, would never finish.
    for (const Case& c : cases)
        EXPECT_EQ(encoder::CameraDataIsSound(c.block), c.sound) << c.name;
}

// An XMP packet says the trim's orientation and size, in either of RDF's forms, and keeps the
// rest byte for byte; what is no XMP packet is left out.
TEST(Save, XmpIsMadeTrueOfTheTrim) {
    // The head stops inside the open rdf:Description tag, so each case adds its attributes and the
    // closing bracket; the elements case closes it at once.
    const QByteArray head = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description ";
    const QByteArray tail = "</rdf:Description></rdf:RDF></x:xmpmeta>";
    struct Case {
        const char* name;
        // An empty `expected` means the packet is dropped.
        QByteArray packet, expected;
    };
    // Orientation becomes 1 and the sizes 120 and 80, with each value's own quote marks kept.
    // Properties that are absent are not added, and a name must match whole at both ends. The HTML
    // case has a tiff:Orientation in it and is still dropped, and the bytes 0xFF and 0xFE never
    // occur in UTF-8.
    const Case cases[] = {
        {"attributes",
         head +
             "tiff:Orientation=\"6\" exif:PixelXDimension='4000' exif:PixelYDimension=\"3000\">" +
             tail,
         head + "tiff:Orientation=\"1\" exif:PixelXDimension='120' exif:PixelYDimension=\"80\">" +
             tail},
        {"elements",
         head +
             "><tiff:Orientation>8</tiff:Orientation><tiff:ImageWidth>4000</tiff:ImageWidth>"
             "<tiff:ImageLength>3000</tiff:ImageLength><dc:title>Harbour</dc:title>" +
             tail,
         head +
             "><tiff:Orientation>1</tiff:Orientation><tiff:ImageWidth>120</tiff:ImageWidth>"
             "<tiff:ImageLength>80</tiff:ImageLength><dc:title>Harbour</dc:title>" +
             tail},
        {"a longer name is another property",
         head + "xtiff:Orientation=\"6\" tiff:OrientationNote=\"6\">" + tail,
         head + "xtiff:Orientation=\"6\" tiff:OrientationNote=\"6\">" + tail},
        {"nothing to set", head + "dc:format=\"image/jpeg\">" + tail,
         head + "dc:format=\"image/jpeg\">" + tail},
        {"no XMP", "<html><body>tiff:Orientation=\"6\"</body></html>", ""},
        {"not UTF-8", head + "dc:title=\"\xff\xfe\">" + tail, ""},
    };
    // Width and height differ from each other and from every number in the packets, so a swapped
    // or stale size fails.
    for (const Case& c : cases)
        EXPECT_EQ(encoder::XmpForTrim(c.packet, QSize(120, 80)), c.expected) << c.name;
}
