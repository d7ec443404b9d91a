// The readers through the one open path: kinds, budgets, refusals and their reasons, the
// shared corpus, and the same files through the decoder program.
#include "Fixtures.h"
#include "ImageFilesSupport.h"

#include "base/Exception.h"
#include "base/Sanitizers.h"
#include "handover/HandOver.h"
#include "open/DecoderProgram.h"
#include "open/Decoding.h"
#include "open/HandedMemory.h"
#include "pixels/PhotoData.h"
#include "readers/Decode.h"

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

namespace {

// A little-endian TIFF of one uncompressed RGB strip of 8 bytes, its header claiming `w` x `h`.
QByteArray TiffClaiming(quint32 w, quint32 h) {
    const quint16 entries[][2] = {{256, 4}, {257, 4}, {258, 3}, {259, 3}, {262, 3},
                                  {273, 4}, {277, 3}, {278, 4}, {279, 4}};
    const quint32 values[] = {w, h, 8, 1, 2, 8 + 2 + 9 * 12 + 4, 3, h, 8};
    QByteArray t("II*\0\x08\0\0\0", 8);
    t.resize(8 + 2 + 9 * 12 + 4 + 8);
    qToLittleEndian<quint16>(9, t.data() + 8);
    for (int i = 0; i < 9; ++i) {
        char* e = t.data() + 10 + i * 12;
        qToLittleEndian<quint16>(entries[i][0], e);
        qToLittleEndian<quint16>(entries[i][1], e + 2);
        qToLittleEndian<quint32>(1, e + 4);
        if (entries[i][1] == 3)
            qToLittleEndian<quint16>(quint16(values[i]), e + 8);
        else
            qToLittleEndian<quint32>(values[i], e + 8);
    }
    return t;
}

// `png` with `count` zTXt chunks after its header, each inflating to `inflated` zero bytes.
QByteArray WithCompressedText(const QByteArray& png, int count, int inflated) {
    const QByteArray zeros(inflated, '\0');
    uLongf packedSize = compressBound(uLong(zeros.size()));
    QByteArray packed(qsizetype(packedSize), '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
              reinterpret_cast<const Bytef*>(zeros.constData()), uLong(zeros.size()), 9);
    packed.truncate(qsizetype(packedSize));
    QByteArray chunk = QByteArray("zTXtComment\0\0", 13) + packed;
    const quint32 crc =
        quint32(crc32(0, reinterpret_cast<const Bytef*>(chunk.constData()), uInt(chunk.size())));
    QByteArray whole(4, '\0');
    qToBigEndian<quint32>(quint32(chunk.size() - 4), whole.data());
    whole += chunk;
    whole.resize(whole.size() + 4);
    qToBigEndian<quint32>(crc, whole.data() + whole.size() - 4);
    constexpr qsizetype kAfterHeader = 8 + 25; // the signature, then IHDR
    return png.left(kAfterHeader) + whole.repeated(count) + png.mid(kAfterHeader);
}

// An icon set of one 16 x 16 entry in run-length coding (three channels, each a run of 130
// and one of 126) and its mask; `cut` keeps 2 bytes of the runs, which Qt's reader showed
// as a picture, nearly all blank.
QByteArray IconSet(bool cut) {
    auto entry = [](const char* type, const QByteArray& data) {
        QByteArray e(type, 4);
        e.resize(8);
        qToBigEndian<quint32>(quint32(8 + data.size()), e.data() + 4);
        return e + data;
    };
    QByteArray runs;
    for (const char v : {char(200), char(100), char(50)})
        runs += QByteArray("\xFF", 1) + v + QByteArray("\xFB", 1) + v;
    QByteArray body =
        entry("is32", cut ? runs.left(2) : runs) + entry("s8mk", QByteArray(256, '\xFF'));
    return entry("icns", body);
}

// A PNG of `w` x `h` of one colour, RGB, made row by row.
QByteArray SolidPng(int w, int h) {
    PngInMemory out(png_uint_32(w), png_uint_32(h), 8);
    png_set_compression_level(out.png, 1);
    png_write_info(out.png, out.info);
    std::vector<png_byte> row(size_t(w) * 3, 0x60);
    for (int y = 0; y < h; ++y)
        png_write_row(out.png, row.data());
    png_write_end(out.png, out.info);
    return out.bytes;
}

// A run-length TGA of `w` x `h` of one colour, in runs of 128.
QByteArray SolidTga(int w, int h) {
    QByteArray tga(18, '\0');
    tga[2] = 10;
    qToLittleEndian<quint16>(quint16(w), tga.data() + 12);
    qToLittleEndian<quint16>(quint16(h), tga.data() + 14);
    tga[16] = 24;
    tga[17] = 0x20;
    const char packet[4] = {char(0xFF), 0x20, 0x40, 0x60};
    for (qsizetype i = 0; i < qsizetype(w) * h / 128; ++i)
        tga.append(packet, 4);
    return tga;
}

// `jpeg` with `count` EXIF-less metadata segments of 64 KiB each after its start marker.
QByteArray WithMetadataSegments(const QByteArray& jpeg, int count) {
    QByteArray segment("\xFF\xE1\xFF\xFF", 4);
    segment += QByteArray("http://ns.adobe.com/xap/1.0/\0", 29);
    segment += QByteArray(0xFFFF - 2 - 29, ' ');
    return jpeg.left(2) + segment.repeated(count) + jpeg.mid(2);
}

// gzip of `bytes`, at zlib's fastest.
QByteArray Gzip(const QByteArray& bytes) {
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(qsizetype(deflateBound(&z, uLong(bytes.size()))), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.truncate(qsizetype(z.total_out));
    deflateEnd(&z);
    return out;
}

// Every file of the shared corpus through the open path: valid ones at their size, broken
// ones refused with the decoding message, "EITHER" ones one or the other.
struct CorpusEntry {
    QString path;
    bool valid;
    bool either;
    QSize size; // invalid when unknown
};

void PrintTo(const CorpusEntry& e, std::ostream* os) {
    *os << e.path.toStdString();
}

std::vector<CorpusEntry> CorpusEntries() {
    std::vector<CorpusEntry> out;
    QFile f(Corpus("MANIFEST.tsv"));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    f.readLine();
    static const QRegularExpression screen("GIF logical screen says (\\d+)x(\\d+)");
    static const QRegularExpression orient("[Oo]rientation[ =](?:tag )?([1-8])");
    while (!f.atEnd()) {
        const QStringList c = QString::fromUtf8(f.readLine()).trimmed().split('\t');
        if (c.size() < 7)
            continue;
        CorpusEntry e{c[0], c[3] == "valid", c[6].startsWith("EITHER"), {}};
        bool okw = false, okh = false;
        QSize s(c[4].toInt(&okw), c[5].toInt(&okh));
        if (auto m = screen.match(c[6]); m.hasMatch())
            s = QSize(m.captured(1).toInt(), m.captured(2).toInt());
        int o = 1;
        if (auto m = orient.match(c[6]); m.hasMatch())
            o = m.captured(1).toInt();
        if (c[0].endsWith("orientation_rectangle.jpg"))
            o = 8; // its note gives no number; the file says left-bottom
        if (o >= 5)
            s.transpose();
        if (okw && okh)
            e.size = s;
        out.push_back(e);
    }
    return out;
}

// A 16-bit RGB PNG of (width x 1) with a tRNS colour, written with libpng from `rgb` (three
// words a pixel): the values the file holds are the test's own.
QByteArray Png16WithTransparentColour(const std::vector<uint16_t>& rgb, png_color_16 key) {
    PngInMemory out(png_uint_32(rgb.size() / 3), 1, 16);
    png_set_tRNS(out.png, out.info, nullptr, 0, &key);
    png_write_info(out.png, out.info);
    std::vector<png_byte> row;
    for (uint16_t v : rgb) {
        row.push_back(png_byte(v >> 8));
        row.push_back(png_byte(v & 0xFF));
    }
    png_write_row(out.png, row.data());
    png_write_end(out.png, out.info);
    return out.bytes;
}

} // namespace

TEST(Open, EachKindIsRead) {
    QTemporaryDir dir;
    const QImage source = PatternImage(40, 30, QImage::Format_RGB32);
    for (const char* kind : {"bmp", "jpg", "jpeg", "png", "gif", "tif", "tiff", "ico", "webp"}) {
        const QString path = dir.filePath(QStringLiteral("a.") + kind);
        if (QString(kind) == "gif")
            SaveInChild(source, path); // Qt writes no GIF
        else
            ASSERT_TRUE(source.save(path)) << kind;
        const QImage img = Load(path);
        EXPECT_EQ(img.size(), QSize(40, 30)) << kind;
    }
    // JPEG XR has no writer here: jxrlib's own encoder makes one, lossless, from a BMP.
    const QString jxrEncoder = QStandardPaths::findExecutable("JxrEncApp");
    if (jxrEncoder.isEmpty())
        KADREL_CANNOT_RUN("JxrEncApp (libjxr-tools) is not installed");
    ASSERT_TRUE(source.save(dir.filePath("in.bmp")));
    for (const char* name : {"made.jxr", "made.hdp", "made.wdp"}) {
        QProcess encoder;
        encoder.start(jxrEncoder, {"-i", dir.filePath("in.bmp"), "-o", dir.filePath(name)});
        ASSERT_TRUE(encoder.waitForFinished(30000));
        ASSERT_EQ(encoder.exitCode(), 0) << encoder.readAllStandardError().toStdString();
        EXPECT_TRUE(SamePixels(Load(dir.filePath(name)), source)) << name;
    }
}

// Small files named after the fault each one caught; they ship with the tests.
TEST(Open, RegressionFiles) {
    const QImage turned = Load(TestData("orientation-6.jpg"));
    // Stored 32 x 16, red rows over blue ones; shown turned a quarter clockwise, so the
    // stored top lands on the right.
    ASSERT_EQ(turned.size(), QSize(16, 32));
    const auto near = [](QRgb p, QRgb want) {
        return std::abs(qRed(p) - qRed(want)) < 24 && std::abs(qGreen(p) - qGreen(want)) < 24 &&
               std::abs(qBlue(p) - qBlue(want)) < 24;
    };
    EXPECT_TRUE(near(turned.pixel(12, 16), qRgb(255, 0, 0)));
    EXPECT_TRUE(near(turned.pixel(3, 16), qRgb(0, 0, 255)));

    // CMYK (Adobe) through Qt's reader: red stays red.
    const QImage cmyk = Load(TestData("cmyk.jpg"));
    ASSERT_EQ(cmyk.size(), QSize(16, 8));
    EXPECT_TRUE(near(cmyk.pixel(8, 4), qRgb(255, 0, 0))) << std::hex << cmyk.pixel(8, 4);

    // Cut at 60 %: refused rather than shown half grey.
    for (const char* refused : {"truncated.jpg", "tiff-directory-past-the-end.tif"}) {
        try {
            Load(TestData(refused));
            ADD_FAILURE() << refused << " opened";
        } catch (const base::Exception& e) {
            EXPECT_EQ(e.Message(), kUndecodable.arg(TestData(refused)));
        }
    }
}

TEST(Open, KindComesFromContentNotName) {
    QTemporaryDir dir;
    const QImage source = PatternImage(21, 13);
    ASSERT_TRUE(source.save(dir.filePath("png.png"), "PNG"));
    QFile::rename(dir.filePath("png.png"), dir.filePath("really-a-png.jpg"));
    const QImage img = Load(dir.filePath("really-a-png.jpg"));
    EXPECT_EQ(img.convertToFormat(QImage::Format_ARGB32), source);
}

// Headers that claim far more than they hold are refused with the decoding message, in a
// child process whose peak memory stays small: nothing is allocated for the claim, and no
// figure made from it overflows (the sanitizers' build would stop on one).
TEST(Open, HostileHeadersAreRefusedWithinASmallBudget) {
    KADREL_REQUIRE_TOOL("convert");
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        // Found by fuzzing: a TIFF directory offset far past the end made the reader grow its
        // buffer to reach it, gigabytes for a few bytes of file.
        {"far.tif", ReadBytes(TestData("tiff-directory-past-the-end.tif"))},
        {"huge.png", PngHeader(100000, 100000)},
        {"largest.tif", TiffClaiming(0x7FFFFFFF, 0x7FFFFFFF)},
        // Progressive: 65500 x 65500 claimed, cut after its first scan header. Its
        // coefficients alone would take gigabytes; it once decoded for 87 s into 9 GB.
        {"huge-progressive.jpg",
         CutAfterFirstScanHeader(WithJpegSize(SmallJpeg(true), 65500, 65500))},
        // Baseline, the end marker right after the scan header: nothing but grey to show.
        {"huge-empty.jpg", CutAfterFirstScanHeader(WithJpegSize(SmallJpeg(false), 65500, 65500)) +
                               QByteArray("\xFF\xD9", 2)},
        // A photo cut in half with an end marker added: the lower half would be grey.
        {"half.jpg", HalfAPhoto()},
        // Valid, but more scans than any encoder writes: each is a pass over the picture, and
        // 500 of them over 16384 x 16384 once took a minute.
        {"501-scans.jpg", ManyScansJpeg(501)},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.name);
        WriteBytes(path, c.bytes);
        const QStringList out = Probe(path);
        ASSERT_EQ(out.size(), 2) << out.join('|').toStdString();
        EXPECT_EQ(out[0], "ERR " + kUndecodable.arg(path));
        // What the process needs to start and decode nothing; a claim of 40 GB is far above.
        ASSERT_TRUE(out[1].startsWith("PEAK "));
        EXPECT_LT(out[1].mid(5).toLongLong(), 200 * 1024) << "kB at the peak";
    }
}

// Text is never shown, so never inflated: 990 compressed comments of 15 MiB each (libpng
// inflated them all, for the child's whole CPU limit) cost nothing, and the picture under
// them opens as it is.
TEST(Open, PngTextIsSkippedUnread) {
    QTemporaryDir dir;
    const QImage source = PatternImage(40, 30, QImage::Format_RGB32);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(source.save(&buffer, "PNG"));
    const QString path = dir.filePath("comments.png");
    WriteBytes(path, WithCompressedText(buffer.data(), 990, 15 << 20));
    EXPECT_EQ(Probe(path, 10000).value(0), "OK 40x30") << "or busy inflating";
    EXPECT_TRUE(SamePixels(LoadInChild(path), source));
}

// Drawings, MNG and icon sets are not opened, whatever their name: an SVG that draws a file
// of the user's by a relative reference, a compressed one, one named as a PNG, an MNG, and
// an icon set whole and cut.
TEST(Open, DrawingsMngAndIconSetsAreRefused) {
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    ASSERT_TRUE(PatternImage(8, 8).save(dir.filePath("private.png")));
    const QByteArray svg = "<svg xmlns='http://www.w3.org/2000/svg' "
                           "xmlns:xlink='http://www.w3.org/1999/xlink' width='8' height='8'>"
                           "<image xlink:href='private.png' width='8' height='8'/></svg>";
    WriteBytes(dir.filePath("reference.svg"), svg);
    WriteBytes(dir.filePath("drawing.png"), svg);
    WriteBytes(dir.filePath("drawing"), svg);
    Magick({"-size", "16x16", "xc:red", dir.filePath("red.mng")});
    QByteArray packed;
    {
        QProcess gz;
        gz.start(QStandardPaths::findExecutable("gzip"), {"-c"});
        gz.write(svg);
        gz.closeWriteChannel();
        gz.waitForFinished(30000);
        packed = gz.readAllStandardOutput();
    }
    ASSERT_FALSE(packed.isEmpty());
    WriteBytes(dir.filePath("packed.svgz"), packed);
    WriteBytes(dir.filePath("whole.icns"), IconSet(false));
    WriteBytes(dir.filePath("cut.icns"), IconSet(true));
    for (const char* name : {"reference.svg", "drawing.png", "drawing", "packed.svgz", "red.mng",
                             "whole.icns", "cut.icns"}) {
        SCOPED_TRACE(name);
        const QString path = dir.filePath(name);
        ASSERT_TRUE(QFile::exists(path));
        EXPECT_THROW(Load(path), base::Exception);
        ExpectRefusedInChild(path);
    }
}

// A case of each kind of attack, made here, opened as the window opens files: refused, or
// opened at the size the file describes, and never costing the decoder program more than
// twice the picture it opens and 64 MiB. Each case's time and the program's peak are
// printed.
TEST(Open, HostileFilesStayWithinTheBudget) {
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    QBuffer small;
    small.open(QIODevice::WriteOnly);
    ASSERT_TRUE(PatternImage(40, 30, QImage::Format_RGB32).save(&small, "PNG"));
    Magick({"-size", "16x16", "xc:red", dir.filePath("red.mng")});
    QByteArray mng = ReadBytes(dir.filePath("red.mng"));
    const qsizetype ihdr = mng.indexOf("IHDR");
    ASSERT_GT(ihdr, 0);
    qToBigEndian<quint32>(46000, mng.data() + ihdr + 4);
    qToBigEndian<quint32>(46000, mng.data() + ihdr + 8);
    Magick({"-size", "30x20", "xc:red", "-size", "30x20", "xc:blue", "-delay", "10",
            dir.filePath("moving.webp")});
    QByteArray webp = ReadBytes(dir.filePath("moving.webp"));
    ASSERT_EQ(webp.mid(12, 4), "VP8X");
    for (const int at : {24, 27}) // the canvas, 8192 a side: 24 bits each, less one
        qToLittleEndian<quint32>(8191u | quint32(uchar(webp[at + 3])) << 24, webp.data() + at);
    const QByteArray svg = "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'><!-- " +
                           QByteArray(64 << 20, ' ') + " --></svg>";
    ASSERT_TRUE(PatternImage(64, 48, QImage::Format_RGB32).save(dir.filePath("in.png")));
    Magick({dir.filePath("in.png"), "-colorspace", "CMYK", dir.filePath("cmyk.jpg")});
    const QByteArray cmyk = ReadBytes(dir.filePath("cmyk.jpg"));
    Magick({"-size", "64x64", "xc:", "+noise", "Random", dir.filePath("noise.jpg")});

    struct Case {
        const char* name;
        QByteArray bytes;
        const char* result; // "OK w x h", or refused
        int largest;
    };
    const Case cases[] = {
        // Busy for ever: text inflated in full, scans without end (CMYK too).
        {"text-bomb.png", WithCompressedText(small.data(), 990, 15 << 20), "OK 40x30", kLargest},
        {"cmyk-600-scans.jpg", ManyScansJpeg(600, 4), nullptr, kLargest},
        // Memory far past the picture: a claim inside a small frame, a canvas, inflation, a
        // picture at the largest side or shrunk to it, metadata without end.
        {"claims-46000.mng", mng, nullptr, kLargest},
        {"canvas-8192.webp", webp, "OK 8192x8192", kLargest},
        {"inflating.svgz", Gzip(svg), nullptr, kLargest},
        {"edge.png", SolidPng(16384, 4096), "OK 16384x4096", kLargest},
        {"edge-shrunk.png", SolidPng(16384, 4096), "OK 4096x1024", 4096},
        {"edge.tga", SolidTga(16384, 4096), "OK 16384x4096", kLargest},
        {"edge-shrunk.tga", SolidTga(16384, 4096), "OK 4096x1024", 4096},
        {"500-segments.jpg", WithMetadataSegments(ReadBytes(dir.filePath("noise.jpg")), 500),
         "OK 64x64", kLargest},
        // Damage shown as a picture.
        {"cmyk-cut.jpg", cmyk.left(cmyk.size() * 6 / 10), nullptr, kLargest},
        {"cut.icns", IconSet(true), nullptr, kLargest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.name);
        WriteBytes(path, c.bytes);
        QElapsedTimer clock;
        clock.start();
        const QStringList out = Probe(path, 60000, QStringLiteral(KADREL_DECODER), c.largest);
        const qint64 ms = clock.elapsed();
        ASSERT_EQ(out.size(), 2) << out.join('|').toStdString();
        EXPECT_EQ(out[0],
                  c.result ? QString::fromLatin1(c.result) : "ERR " + kUndecodable.arg(path));
        const QStringList size = out[0].mid(3).split('x');
        const int64_t picture =
            c.result && size.size() == 2 ? int64_t{size[0].toInt()} * size[1].toInt() * 4 : 0;
        const int64_t peak = out[1].mid(5).toLongLong() * 1024;
        std::printf("%-20s %-14s %6lld ms  peak %5lld MiB  bound %5lld MiB\n", c.name,
                    c.result ? c.result : "refused", static_cast<long long>(ms),
                    static_cast<long long>(peak >> 20),
                    static_cast<long long>((2 * picture + (int64_t{64} << 20)) >> 20));
#if !KADREL_UNDER_ASAN // its shadow and quarantine are memory no decoder asked for
        EXPECT_LE(peak, 2 * picture + (int64_t{64} << 20)) << "bytes at the child's peak";
#endif
    }
}

// A name that is not valid UTF-8, in a folder whose name is not either, opens by its bytes,
// in this process and through the decoder program, and a trim saves beside it.
TEST(Open, NamesThatAreNotUtf8OpenByTheirBytes) {
    QTemporaryDir dir;
    const QByteArray folder = QFile::encodeName(dir.path()) + "/Fotos-\xE9t\xE9";
    ASSERT_EQ(::mkdir(folder.constData(), 0700), 0);
    const QByteArray name = folder + "/r\xE9sum\xE9.png";
    const QImage picture = PatternImage(12, 9);
    {
        QBuffer png;
        png.open(QIODevice::WriteOnly);
        ASSERT_TRUE(picture.save(&png, "PNG"));
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, png.data().constData(), size_t(png.size())), png.size());
        ::close(fd);
    }
    const QString path = QFile::decodeName(name);
    ASSERT_NE(QFile::encodeName(path), name) << "the name reaches Qt with its bytes replaced";
    EXPECT_TRUE(SamePixels(Load(path), picture));
    EXPECT_TRUE(SamePixels(LoadInChild(path), picture));
    SaveInChild(picture, QFile::decodeName(folder + "/trim.png"));
    struct stat st {};
    EXPECT_EQ(::stat((folder + "/trim.png").constData(), &st), 0) << "saved in that folder";
}

// A colour profile larger than the window takes (5 MiB, in a TIFF and in a PNG) costs the
// picture nothing: it opens, without the profile.
TEST(Open, AnOversizedProfileIsDroppedNotThePicture) {
    QByteArray icc = QColorSpace(QColorSpace::SRgb).iccProfile();
    ASSERT_FALSE(icc.isEmpty());
    icc += QByteArray((5 << 20) - icc.size(), '\0');
    qToBigEndian<quint32>(quint32(icc.size()), icc.data());
    QImage picture = PatternImage(16, 12, QImage::Format_RGB32);
    picture.setColorSpace(QColorSpace::fromIccProfile(icc));
    ASSERT_TRUE(picture.colorSpace().isValid());
    QTemporaryDir dir;
    for (const char* name : {"large-profile.tif", "large-profile.png"}) {
        SCOPED_TRACE(name);
        const QString path = dir.filePath(name);
        SaveInChild(picture, path);
        const QImage back = LoadInChild(path);
        EXPECT_TRUE(SamePixels(back, picture));
        EXPECT_LE(imageio::ProfileBytes(back).size(), 4 << 20);
    }
}

// Every refused open says why under the decoding message, in the window's language: what
// the file is when it is no picture read here, where it is damaged or cut, the sizes when it
// is too large, and what the decoder reads when it is a JPEG it cannot.
TEST(Open, EachRefusalSaysWhy) {
    QTemporaryDir dir;
    const QByteArray photo = HalfAPhoto();
    QByteArray jpeg = SmallJpeg(false);
    const qsizetype sof = jpeg.indexOf(QByteArray("\xFF\xC0", 2));
    ASSERT_GT(sof, 0);
    QByteArray twelve = jpeg, lossless = jpeg;
    twelve[sof + 4] = 12;
    lossless[sof + 1] = char(0xC3);
    // The header with its checksum right, and the start of the data after it.
    QByteArray huge = PngHeader(100000, 100000);
    qToBigEndian<quint32>(
        quint32(crc32(0, reinterpret_cast<const Bytef*>(huge.constData()) + 12, 17)),
        huge.data() + 29);
    huge += QByteArray("\0\0\0\0IDAT\x35\xAF\x06\x1E", 12);
    const QString fifo = dir.filePath("fifo.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct Case {
        const char* name;
        QByteArray bytes;
        QStringList says;
    };
    const Case cases[] = {
        {"notes.png", "A shopping list, not a picture.\n", {"テキストで、画像ではありません"}},
        {"layers.psd", QByteArray("8BPS\0\1", 6) + QByteArray(40, '\0'), {"Photoshop (PSD)"}},
        {"phone.avif",
         QByteArray("\0\0\0\x1C"
                    "ftypavif",
                    12) +
             QByteArray(20, '\0'),
         {"AVIF"}},
        {"empty.jpg", {}, {"空のファイル"}},
        {"cut.jpg", photo.left(photo.size() / 2), {"JPEG", "途中で切れています", "バイト"}},
        {"huge.png", huge, {"大きすぎます", "100000 × 100000"}},
        {"twelve-bits.jpg", twelve, {"12 ビットの JPEG", "libjpeg-turbo"}},
        {"lossless.jpg", lossless, {"ロスレス (SOF3)"}},
        {"501-scans.jpg", ManyScansJpeg(501), {"スキャンが多すぎます"}},
        {"drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'/>", {"SVG"}},
        {"cut.icns", IconSet(true), {"ICNS"}},
        {"fifo.png", {}, {"通常のファイルではありません"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.name);
        if (path != fifo)
            WriteBytes(path, c.bytes);
        const QString why = WhyRefusedInChild(path);
        for (const QString& part : c.says)
            EXPECT_TRUE(why.contains(part)) << why.toStdString();
    }
}

// HEIC, AVIF and JPEG XL made by Debian's encoders open, through the decoder program, as the
// libraries' own tools decode them (to 16-bit PNG where the source is deeper than 8 bits):
// 8 bits exactly, deeper within one step of the stored depth. An AVIF turned a quarter
// anticlockwise opens turned (its tool leaves the turn to the viewer), a grid of tiles opens
// whole, and an animation at its first frame. A lossy JPEG XL, coded in floating point, is
// kept at 16 bits.
TEST(Open, TodaysKindsAsTheirToolsDecodeThem) {
    KADREL_REQUIRE_TOOL("heif-enc");
    KADREL_REQUIRE_TOOL("heif-convert");
    KADREL_REQUIRE_TOOL("avifenc");
    KADREL_REQUIRE_TOOL("avifdec");
    KADREL_REQUIRE_TOOL("cjxl");
    KADREL_REQUIRE_TOOL("djxl");
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    auto at = [&](const char* name) { return dir.filePath(name); };
    Magick({"-size", "64x48", "gradient:red-blue", "-depth", "8", at("rgb8.png")});
    Magick({"-size", "64x48", "gradient:red-blue", "-depth", "16", at("rgb16.png")});
    Magick({"-size", "64x48", "gradient:red-blue", "(", "-size", "64x48", "gradient:white-black",
            ")", "-alpha", "off", "-compose", "copy_opacity", "-composite", "-depth", "8",
            at("alpha8.png")});
    Magick({"-size", "128x128", "plasma:fractal", "-depth", "8", at("square.png")});
    Magick({"-size", "128x128", "plasma:fractal", "-depth", "16", at("square16.png")});
    Magick({"-size", "64x48", "xc:green", "-depth", "8", at("green.png")});
    Magick({"-delay", "10", at("rgb8.png"), at("green.png"), at("moving.gif")});
    struct Case {
        const char* name;
        QStringList encode, decode;
        int bits;          // as opened
        int quarterTurns;  // anticlockwise, that the reference leaves undone
        int reference = 0; // bits of the reference's output, where fewer
    };
    const Case cases[] = {
        {"8-bit.heic",
         {"heif-enc", "-L", at("rgb8.png"), "-o", at("8-bit.heic")},
         {"heif-convert", at("8-bit.heic"), at("8-bit.png")},
         8,
         0},
        {"10-bit.heic",
         {"heif-enc", "-L", "-b", "10", at("rgb16.png"), "-o", at("10-bit.heic")},
         {"heif-convert", at("10-bit.heic"), at("10-bit.png")},
         10,
         0},
        {"8-bit-420.heic",
         {"heif-enc", "-q", "90", at("square.png"), "-o", at("8-bit-420.heic")},
         {"heif-convert", at("8-bit-420.heic"), at("8-bit-420.png")},
         8,
         0},
        {"10-bit-420.heic",
         {"heif-enc", "-q", "90", "-b", "10", at("square16.png"), "-o", at("10-bit-420.heic")},
         {"heif-convert", at("10-bit-420.heic"), at("10-bit-420.png")},
         10,
         0},
        {"alpha.heic",
         {"heif-enc", "-L", at("alpha8.png"), "-o", at("alpha.heic")},
         {"heif-convert", at("alpha.heic"), at("alpha.png")},
         8,
         0},
        {"8-bit.avif",
         {"avifenc", "-l", "-d", "8", at("rgb8.png"), at("8-bit.avif")},
         {"avifdec", at("8-bit.avif"), at("8-bit-avif.png")},
         8,
         0},
        {"10-bit.avif",
         {"avifenc", "-l", "-d", "10", at("rgb16.png"), at("10-bit.avif")},
         {"avifdec", at("10-bit.avif"), at("10-bit-avif.png")},
         10,
         0},
        {"turned.avif",
         {"avifenc", "-l", "-d", "8", "--irot", "1", at("rgb8.png"), at("turned.avif")},
         {"avifdec", at("turned.avif"), at("turned.png")},
         8,
         1},
        {"grid.avif",
         {"avifenc", "-l", "-d", "8", "-g", "2x2", at("square.png"), at("grid.avif")},
         {"avifdec", at("grid.avif"), at("grid.png")},
         8,
         0},
        {"animated.avif",
         {"avifenc", "-l", "-d", "8", at("rgb8.png"), at("green.png"), at("animated.avif")},
         {"avifdec", "--index", "0", at("animated.avif"), at("animated.png")},
         8,
         0},
        // JPEG XL is kept at its own depth: 8 bits exactly as djxl writes them, 16 within
        // a step.
        {"lossless.jxl",
         {"cjxl", at("rgb8.png"), at("lossless.jxl"), "-d", "0"},
         {"djxl", at("lossless.jxl"), at("lossless-jxl.png")},
         8,
         0},
        {"16-bit.jxl",
         {"cjxl", at("rgb16.png"), at("16-bit.jxl"), "-d", "0"},
         {"djxl", at("16-bit.jxl"), at("16-bit-jxl.png")},
         16,
         0},
        {"alpha.jxl",
         {"cjxl", at("alpha8.png"), at("alpha.jxl"), "-d", "0"},
         {"djxl", at("alpha.jxl"), at("alpha-jxl.png")},
         8,
         0},
        {"lossy.jxl",
         {"cjxl", at("rgb8.png"), at("lossy.jxl"), "-d", "1"},
         {"djxl", at("lossy.jxl"), at("lossy-jxl.png")},
         8,
         0},
        {"animated.jxl",
         {"cjxl", at("moving.gif"), at("animated.jxl"), "-d", "0"},
         {"djxl", at("animated.jxl"), at("animated-jxl.png")},
         8,
         0},
        // WebP through libwebp, as ImageMagick (over the same library) decodes it.
        {"lossy.webp",
         {"convert", at("square.png"), "-quality", "80", at("lossy.webp")},
         {"convert", at("lossy.webp"), at("lossy-webp.png")},
         8,
         0},
        {"lossless.webp",
         {"convert", at("square.png"), "-define", "webp:lossless=true", at("lossless.webp")},
         {"convert", at("lossless.webp"), at("lossless-webp.png")},
         8,
         0},
        {"alpha.webp",
         {"convert", at("alpha8.png"), "-quality", "80", at("alpha.webp")},
         {"convert", at("alpha.webp"), at("alpha-webp.png")},
         8,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RunTool(c.encode), 0) << c.encode.join(' ').toStdString();
        ASSERT_EQ(RunTool(c.decode), 0) << c.decode.join(' ').toStdString();
        const QString decoded = *std::find_if(c.decode.begin(), c.decode.end(),
                                              [](const QString& a) { return a.endsWith(".png"); });
        QImage theirs = QImage(decoded).convertToFormat(QImage::Format_RGBA64);
        ASSERT_FALSE(theirs.isNull());
        if (c.quarterTurns)
            theirs = theirs.transformed(QTransform().rotate(-90.0 * c.quarterTurns));
        const QImage opened = LoadInChild(at(c.name));
        EXPECT_EQ(imageio::IsDeepFormat(opened.format()), c.bits > 8);
        ASSERT_EQ(opened.size(), theirs.size());
        // One step of the stored depth: none for 8 bits, where both are exact.
        const int bits = c.reference ? c.reference : c.bits;
        const int step = bits == 8 && !c.reference ? 0 : 65535 / ((1 << bits) - 1);
        EXPECT_LE(WorstWordGap(opened, theirs), step) << "in 16 bits";
    }
}

// An icon whose entry points inside its own directory, or past the end, is refused, the
// first entry or a later one, whatever the name: Qt's reader would show the directory's
// bytes as pixels. The same icons unchanged open.
TEST(Open, IconEntriesMustLieInTheFile) {
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    ASSERT_TRUE(PatternImage(32, 32).save(dir.filePath("in.png")));
    Magick({dir.filePath("in.png"), "-define", "icon:auto-resize=32,16", dir.filePath("two.ico")});
    const QByteArray two = ReadBytes(dir.filePath("two.ico"));
    ASSERT_EQ(qFromLittleEndian<quint16>(two.constData() + 4), 2) << "two entries";
    const auto withOffset = [&](int entry, quint32 offset) {
        QByteArray b = two;
        qToLittleEndian<quint32>(offset, b.data() + 6 + 16 * entry + 12);
        return b;
    };
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"first-in-directory.ico", withOffset(0, 6)},
        {"second-in-directory.ico", withOffset(1, 6 + 16)},
        {"second-past-the-end.ico", withOffset(1, quint32(two.size()))},
        {"first-in-directory", withOffset(0, 6)}, // no name to go by
    };
    WriteBytes(dir.filePath("whole.ico"), two);
    EXPECT_FALSE(Load(dir.filePath("whole.ico")).isNull());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.name);
        WriteBytes(path, c.bytes);
        EXPECT_THROW(Load(path), base::Exception);
    }
}

// A file padded far past its picture (2 GiB, sparse, after an 8 x 8 PNG) costs the decoder
// program only the picture: it reads what the decoder asks for, not the whole file.
TEST(Open, APaddedFileCostsOnlyItsPicture) {
    QTemporaryDir dir;
    const QString path = dir.filePath("padded.png");
    ASSERT_TRUE(PatternImage(8, 8).save(path));
    ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), (off_t{2} << 30) - 1), 0);
    const QStringList out = Probe(path, 60000, QStringLiteral(KADREL_DECODER));
    ASSERT_EQ(out.size(), 2) << out.join('|').toStdString();
    EXPECT_EQ(out[0], "OK 8x8");
    // What the program needs to start and decode 8 x 8; 2 GiB read in would be far above.
    EXPECT_LT(out[1].mid(5).toLongLong(), 200 * 1024) << "kB at the child's peak";
}

// A large picture whose rows are handed over as they are made (a baseline JPEG, a 4:2:0
// AVIF, a TIFF in strips) never sits whole in the decoder program beside what its decoder
// holds: the program's peak, its start included, stays within one and a half pictures. A
// JPEG XL, whose library holds planes of its own, within two and a half.
TEST(Open, ALargePictureCostsLittleMoreThanItself) {
    KADREL_REQUIRE_TOOL("avifenc");
    KADREL_REQUIRE_TOOL("cjxl");
    QTemporaryDir dir;
    const int w = 6000, h = 4000;
    QImage source(w, h, QImage::Format_RGB32); // gradients and grain, as a photo
    uint32_t seed = 7;
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(source.scanLine(y));
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = int(seed >> 28) - 8;
            line[x] = qRgb(std::clamp(x * 255 / w + grain, 0, 255),
                           std::clamp(y * 255 / h + grain, 0, 255), 128 + grain);
        }
    }
    const auto at = [&](const char* name) { return dir.filePath(name); };
    ASSERT_TRUE(source.save(at("large.jpg"), "JPG", 90));
    ASSERT_TRUE(source.save(at("large.png"), "PNG", 100)); // stored: quick to write
    ASSERT_EQ(RunTool({"avifenc", "-s", "10", "-j", "all", "-y", "420", at("large.png"),
                       at("large.avif")}),
              0);
    ASSERT_EQ(RunTool({"cjxl", at("large.png"), at("large.jxl"), "-d", "0", "-e", "1"}), 0);
    SaveInChild(source, at("large.tif")); // deflated strips, as trims are saved
    struct Case {
        const char* name;
        int halves; // the bound, in halves of the picture
    };
    for (const Case c : {Case{"large.jpg", 3}, Case{"large.avif", 3}, Case{"large.tif", 3},
                         Case{"large.jxl", 5}}) {
        SCOPED_TRACE(c.name);
        const QStringList out = Probe(at(c.name), 60000, QStringLiteral(KADREL_DECODER));
        ASSERT_EQ(out.size(), 2) << out.join('|').toStdString();
        EXPECT_EQ(out[0], "OK 6000x4000");
#if !KADREL_UNDER_ASAN // its shadow and quarantine are memory no decoder asked for
        const qint64 pictureKb = qint64{w} * h * 4 / 1024;
        EXPECT_LE(out[1].mid(5).toLongLong(), pictureKb * c.halves / 2) << "kB at the child's peak";
#endif
    }
}

// A PNG larger than the largest side is shrunk as its rows come: each pixel the mean of the
// area it covers, as ImageMagick's -scale makes it, 8 and 16 bits, at a whole ratio and at
// 8/3; and the decoder program never holds it whole (8000 x 4000 is 128 MB whole).
TEST(Open, PngTooLargeIsShrunkAsItsRowsCome) {
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    for (const int depth : {8, 16}) {
        const QString path = dir.filePath(QStringLiteral("plasma-%1.png").arg(depth));
        Magick({"-size", "400x200", "plasma:fractal", "-depth", QString::number(depth), path});
        for (const int largest : {100, 150}) {
            SCOPED_TRACE(QStringLiteral("%1 bits, to %2").arg(depth).arg(largest).toStdString());
            const QSize fit(largest, largest / 2);
            const QImage theirs = QImage::fromData(
                Magick({path, "-scale", QStringLiteral("%1x%2!").arg(fit.width()).arg(fit.height()),
                        "-depth", QString::number(depth), "png:-"}),
                "PNG"); // Qt's reader: 16 bits kept, where its PPM reader keeps 8
            const QImage ours = decoder::LoadImageFile(path, largest);
            ASSERT_EQ(ours.size(), fit);
            ASSERT_EQ(theirs.size(), fit);
            const int worst = WorstWordGap(ours, theirs);
            // One step of the stored depth, for rounding: 257 in 16 bits is one 8-bit step.
            EXPECT_LE(worst, depth == 8 ? 257 : 1);
        }
    }
    const QString large = dir.filePath("large.png");
    Magick({"-size", "8000x4000", "gradient:red-blue", "-depth", "8", large});
    const QStringList out = Probe(large, 60000, QStringLiteral(KADREL_DECODER), 1000);
    ASSERT_EQ(out.size(), 2) << out.join('|').toStdString();
    EXPECT_EQ(out[0], "OK 1000x500");
    EXPECT_LT(out[1].mid(5).toLongLong(), 64 * 1024) << "kB at the child's peak";
}

// A FIFO would block the open until a writer came; a device may never end. Both are refused
// at once with the decoding message (the probe is a child, so a hang shows as a timeout).
TEST(Open, OnlyRegularFilesAreRead) {
    QTemporaryDir dir;
    const QString fifo = dir.filePath("pipe.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    for (const QString& path : {fifo, QStringLiteral("/dev/zero")}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(Probe(path, 10000).value(0), "ERR " + kUndecodable.arg(path)) << "or blocked";
    }
}

TEST(Open, LargerThanTheLargestBitmapIsShrunkToFit) {
    QTemporaryDir dir;
    QImage wide(20000, 50, QImage::Format_RGB32);
    wide.fill(Qt::darkCyan);
    ASSERT_TRUE(wide.save(dir.filePath("wide.png")));
    EXPECT_EQ(Load(dir.filePath("wide.png")).size(), QSize(kLargest, 41));
    // A JPEG is decoded at the largest scale the decoder offers that fits, never in full.
    ASSERT_TRUE(wide.save(dir.filePath("wide.jpg")));
    const QImage jpeg = Load(dir.filePath("wide.jpg"));
    EXPECT_EQ(jpeg.size(), QSize(15000, 38)); // 3/4: the largest of its eighths that fits
}

// A picture over the largest side opens through the decoder program shrunk to fit, for
// every kind whose decoder writes into the program's buffer: each row of it a likeness of
// the source as ImageMagick shrinks it, not made from rows that buffer has let go of (which
// read as black, or refuse the picture). 12 MB whole, so rows fill whole huge pages.
TEST(Open, TooLargeIsShrunkThroughTheDecoderProgram) {
    KADREL_REQUIRE_TOOL("convert");
    KADREL_REQUIRE_TOOL("avifenc");
    KADREL_REQUIRE_TOOL("heif-enc");
    KADREL_REQUIRE_TOOL("cjxl");
    QTemporaryDir dir;
    auto at = [&](const char* name) { return dir.filePath(name); };
    Magick({"-size", "2400x1200", "plasma:fractal", "-depth", "8", at("in.png")});
    const QStringList made[] = {
        {"convert", at("in.png"), "-quality", "90", at("big.jpg")},
        {"convert", at("in.png"), "-compress", "zip", at("big.tif")},
        {"avifenc", "-s", "10", at("in.png"), at("big.avif")},
        {"heif-enc", "-q", "80", at("in.png"), "-o", at("big.heic")},
        {"cjxl", at("in.png"), at("big.jxl"), "-e", "3"},
    };
    for (const QStringList& tool : made)
        ASSERT_EQ(RunTool(tool), 0) << tool.join(' ').toStdString();
    struct Case {
        const char* name;
        QSize size; // a JPEG at the largest of its eighths that fits
    };
    for (const Case& c : {Case{"in.png", {1000, 500}}, Case{"big.jpg", {900, 450}},
                          Case{"big.tif", {1000, 500}}, Case{"big.avif", {1000, 500}},
                          Case{"big.heic", {1000, 500}}, Case{"big.jxl", {1000, 500}}}) {
        SCOPED_TRACE(c.name);
        const QImage opened = LoadInChild(at(c.name), 1000).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(opened.size(), c.size);
        const QImage theirs =
            QImage::fromData(
                Magick({at("in.png"), "-resize",
                        QStringLiteral("%1x%2!").arg(c.size.width()).arg(c.size.height()),
                        "png:-"}))
                .convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(theirs.size(), c.size);
        // The worst row's mean difference, in levels of a channel: the coding's loss and two
        // filters' rounding (up to 3 here, for JPEG XL), far below a black row's.
        double worst = 0;
        for (int y = 0; y < c.size.height(); ++y) {
            const auto* a = reinterpret_cast<const QRgb*>(opened.constScanLine(y));
            const auto* b = reinterpret_cast<const QRgb*>(theirs.constScanLine(y));
            int64_t sum = 0;
            for (int x = 0; x < c.size.width(); ++x)
                sum += std::abs(qRed(a[x]) - qRed(b[x])) + std::abs(qGreen(a[x]) - qGreen(b[x])) +
                       std::abs(qBlue(a[x]) - qBlue(b[x]));
            worst = std::max(worst, double(sum) / (3.0 * c.size.width()));
        }
        EXPECT_LT(worst, 8.0);
    }
}

class CorpusTest : public testing::TestWithParam<CorpusEntry> {};

// Each file in a process of its own: a crash, a hang or running out of memory shows as
// such instead of taking the suite down.
TEST_P(CorpusTest, OpensOrRefusesCleanly) {
    const CorpusEntry& e = GetParam();
    const QString path = Corpus(e.path);
    QProcess probe;
#if !defined(__SANITIZE_ADDRESS__)
    // 4 GiB of address space: twice the decode budget, far below what a bomb would take.
    // (AddressSanitizer reserves terabytes of shadow memory, so not under it.)
    probe.setChildProcessModifier([] {
        const rlimit limit{rlim_t{4} << 30, rlim_t{4} << 30};
        setrlimit(RLIMIT_AS, &limit);
    });
#endif
    probe.start(QStringLiteral(KADREL_PROBE), {path});
    ASSERT_TRUE(probe.waitForStarted());
    if (!probe.waitForFinished(60000)) {
        probe.kill();
        FAIL() << "hangs";
    }
    const QString out =
        QString::fromUtf8(probe.readAllStandardOutput()).trimmed().split('\n').value(0);
    ASSERT_EQ(probe.exitStatus(), QProcess::NormalExit)
        << "crashed: " << probe.readAllStandardError().toStdString();
    ASSERT_EQ(probe.exitCode(), 0) << out.toStdString();
    if (out.startsWith("ERR ")) {
        EXPECT_EQ(out.mid(4), kUndecodable.arg(path));
        EXPECT_TRUE(!e.valid || e.either) << "refused a valid file";
        return;
    }
    ASSERT_TRUE(out.startsWith("OK ")) << out.toStdString();
    const QStringList wh = out.mid(3).split('x');
    const QSize size(wh.value(0).toInt(), wh.value(1).toInt());
    EXPECT_TRUE(e.valid || e.either)
        << "opened a broken file at " << size.width() << "x" << size.height();
    if (e.valid && !e.either && e.size.isValid()) {
        EXPECT_EQ(size, e.size);
    }
}

// Without the corpus beside the checkout the table above is empty: a skip, and in CI a
// failure.
TEST(Corpus, IsPresent) {
    if (!HaveCorpus())
        KADREL_CANNOT_RUN("no corpus at " + Corpus("").toStdString());
    EXPECT_FALSE(CorpusEntries().empty());
}

INSTANTIATE_TEST_SUITE_P(Shared, CorpusTest, testing::ValuesIn(CorpusEntries()),
                         [](const testing::TestParamInfo<CorpusEntry>& i) {
                             QString n = i.param.path;
                             n.replace(QRegularExpression("[^A-Za-z0-9]"), "_");
                             return n.toStdString();
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusTest);

// Qt 6.4's reader scrambles exactly this layout. The pixel equal to the tRNS colour is
// transparent, every other one opaque, all 16 bits kept.
TEST(Open, Png16BitWithTransparentColourExactly) {
    const std::vector<uint16_t> rgb{0, 0, 0, 197, 0, 101, 65535, 1234, 7};
    QTemporaryDir dir;
    const QString path = dir.filePath("trns16.png");
    WriteBytes(path, Png16WithTransparentColour(rgb, png_color_16{0, 0, 0, 0, 0}));
    const QImage img = Load(path);
    ASSERT_EQ(img.size(), QSize(3, 1));
    const QRgba64 want[] = {QRgba64::fromRgba64(0, 0, 0, 0),
                            QRgba64::fromRgba64(197, 0, 101, 65535),
                            QRgba64::fromRgba64(65535, 1234, 7, 65535)};
    for (int x = 0; x < 3; ++x) {
        const QRgba64 got = img.pixelColor(x, 0).rgba64();
        EXPECT_EQ(got.red(), want[x].red()) << x;
        EXPECT_EQ(got.green(), want[x].green()) << x;
        EXPECT_EQ(got.blue(), want[x].blue()) << x;
        EXPECT_EQ(got.alpha(), want[x].alpha()) << x;
    }
}

// Deep pictures keep their depth and alpha, in this process and through the decoder program
// alike: 16-bit grey, grey with alpha, RGB and RGBA, in PNG and TIFF, every channel of every
// pixel as ImageMagick reads it.
TEST(Open, DeepPicturesKeepTheirDepthInEitherProcess) {
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    const QStringList colour{"-size", "7x5", "gradient:#1234ab-#fedc01"};
    const QStringList alpha{"(",       "-size",    "7x5",         "gradient:#f0f0f0-#303030",
                            "-rotate", "0",        ")",           "-alpha",
                            "off",     "-compose", "CopyOpacity", "-composite"};
    struct Layout {
        const char* name;
        QStringList make;
    };
    const Layout layouts[] = {
        {"grey", colour + QStringList{"-type", "Grayscale"}},
        {"grey-alpha", colour + alpha + QStringList{"-type", "GrayscaleAlpha"}},
        {"rgb", colour + QStringList{"-type", "TrueColor"}},
        {"rgba", colour + alpha + QStringList{"-type", "TrueColorAlpha"}},
    };
    for (const Layout& l : layouts)
        for (const char* kind : {"png", "tif"}) {
            const QString path = dir.filePath(QStringLiteral("%1.%2").arg(l.name, kind));
            SCOPED_TRACE(path.toStdString());
            Magick(l.make + QStringList{"-depth", "16", path});
            // ImageMagick's reading: RGBA, 16 bits a channel, little-endian.
            const QByteArray want = Magick({path, "-depth", "16", "-endian", "LSB", "rgba:-"});
            ASSERT_EQ(want.size(), 7 * 5 * 8);
            for (const bool inChild : {false, true}) {
                SCOPED_TRACE(inChild ? "decoder program" : "in-process");
                const QImage got = inChild ? LoadInChild(path) : Load(path);
                ASSERT_EQ(got.size(), QSize(7, 5));
                EXPECT_TRUE(imageio::IsDeepFormat(got.format())) << got.format();
                const QImage deep = got.convertToFormat(QImage::Format_RGBA64);
                int wrong = 0;
                for (int y = 0; y < 5; ++y)
                    for (int x = 0; x < 7; ++x) {
                        const QRgba64 p = deep.pixelColor(x, y).rgba64();
                        const uint16_t channel[4] = {p.red(), p.green(), p.blue(), p.alpha()};
                        for (int c = 0; c < 4; ++c)
                            wrong +=
                                channel[c] != qFromLittleEndian<quint16>(want.constData() +
                                                                         ((y * 7 + x) * 4 + c) * 2);
                    }
                EXPECT_EQ(wrong, 0);
            }
        }
}

// Through the decoder program, as the window opens files: what decodes comes back exactly,
// profile and all; a file on which jxrlib crashes ends the child, and reaches us as the
// decoding message. This test's own process goes on.
TEST(Open, InTheDecoderProgram) {
    KADREL_REQUIRE_TOOL("JxrEncApp");
    opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
    const auto reset =
        qScopeGuard([] { opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER)); });
    QTemporaryDir dir;

    QImage photo = PatternImage(40, 30);
    photo.setColorSpace(QColorSpace::AdobeRgb);
    ASSERT_TRUE(photo.save(dir.filePath("photo.png")));
    const QImage back = LoadInChild(dir.filePath("photo.png"));
    EXPECT_TRUE(SamePixels(back, photo));
    EXPECT_EQ(ColoursOf(back), QColorSpace(QColorSpace::AdobeRgb));

    // 200 x 200 claimed over the data of 40 x 30: enough data for that many macroblocks, so
    // no header check can tell, and jxrlib reads far outside its buffers (SIGSEGV
    // in-process).
    const QString path = dir.filePath("claims-200.jxr");
    WriteBytes(path, MadeJxr(PatternImage(40, 30, QImage::Format_RGB32), Claim(200, 200)));
    const QString why = WhyRefusedInChild(path);
#if !KADREL_UNDER_ASAN // AddressSanitizer takes the fault and exits 1, as a refusal does
    EXPECT_TRUE(why.contains(QStringLiteral("異常終了")) &&
                why.contains(QStringLiteral("シグナル")))
        << why.toStdString();
#endif
}
