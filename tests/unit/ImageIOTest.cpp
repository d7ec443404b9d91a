// The image files library on its own, with no window: each kind read and written, the
// regression files, hostile headers, and every corpus file in a process of its own.
#include "Fixtures.h"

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

namespace {

const QString kUndecodable = QStringLiteral("ビットマップの読み込みに失敗しました (%1)。");
// The drawing layer's largest side.
constexpr int kLargest = 16384;

QImage Load(const QString& path) {
    return imageio::LoadImageFile(path, kLargest);
}

// The same file through the decoder program, as the window opens it.
QImage LoadInChild(const QString& path) {
    if (imageio::DecoderProgram() != QStringLiteral(KADREL_DECODER))
        imageio::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
    imageio::Decoding decoding(path, kLargest, false);
    return decoding.Result();
}

// ImageMagick's convert run with `args`: what it wrote on standard output.
QByteArray Magick(const QStringList& args) {
    QProcess im;
    im.start(QStandardPaths::findExecutable(QStringLiteral("convert")), args);
    im.waitForFinished(60000);
    return im.readAllStandardOutput();
}

// The largest difference in any colour channel between two pictures of the same size.
int WorstChannelGap(const QImage& a, const QImage& b) {
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q))});
        }
    return worst;
}

// The largest difference in any of the four 16-bit words of a pixel, alpha too, between two
// pictures of the same size, each taken to RGBA64.
int WorstWordGap(const QImage& a, const QImage& b) {
    const QImage p64 = a.convertToFormat(QImage::Format_RGBA64);
    const QImage q64 = b.convertToFormat(QImage::Format_RGBA64);
    int worst = 0;
    for (int y = 0; y < p64.height(); ++y) {
        const auto* p = reinterpret_cast<const uint16_t*>(p64.constScanLine(y));
        const auto* q = reinterpret_cast<const uint16_t*>(q64.constScanLine(y));
        for (int i = 0; i < p64.width() * 4; ++i)
            worst = std::max(worst, std::abs(int(p[i]) - int(q[i])));
    }
    return worst;
}

// Why the decoder program refused `path`: the detail under the decoding message.
QString WhyRefusedInChild(const QString& path) {
    try {
        LoadInChild(path);
        ADD_FAILURE() << "opened";
    } catch (const ui::Exception& e) {
        EXPECT_EQ(e.Message(), kUndecodable.arg(path));
        return e.Detail();
    }
    return {};
}

// Through the decoder program, `path` gives the decoding message and nothing else.
void ExpectRefusedInChild(const QString& path) {
    (void)WhyRefusedInChild(path);
}

// What the probe, a child of its own, printed for `path`: "OK w x h" or "ERR message", then
// "PEAK kB". Empty when it did not end within `ms` (it is killed then) or did not end by
// itself (a crash). `through` a decoder program, the file is opened as the window opens
// files, shrunk to fit `largest`, and the peak is that program's.
QStringList Probe(const QString& path, int ms = 60000, const QString& through = {},
                  int largest = kLargest) {
    QProcess probe;
    probe.start(QStringLiteral(KADREL_PROBE),
                through.isEmpty()
                    ? QStringList{path}
                    : QStringList{"--through", through, QString::number(largest), path});
    if (!probe.waitForFinished(ms)) {
        probe.kill();
        probe.waitForFinished();
        return {};
    }
    if (probe.exitStatus() != QProcess::NormalExit)
        return {};
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed().split('\n');
}

// A PNG written with libpng into memory: made with its header set up to write `bytes`;
// the PNG is there once the rows and the end are written.
struct PngInMemory {
    QByteArray bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    PngInMemory(png_uint_32 w, png_uint_32 h, int depth) {
        png_set_write_fn(
            png, &bytes,
            [](png_structp p, png_bytep data, png_size_t n) {
                static_cast<QByteArray*>(png_get_io_ptr(p))
                    ->append(reinterpret_cast<char*>(data), qsizetype(n));
            },
            nullptr);
        png_set_IHDR(png, info, w, h, depth, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    }
    ~PngInMemory() { png_destroy_write_struct(&png, &info); }
    PngInMemory(const PngInMemory&) = delete;
    PngInMemory& operator=(const PngInMemory&) = delete;
};

} // namespace

TEST(Open, EachKindIsRead) {
    QTemporaryDir dir;
    const QImage source = PatternImage(40, 30, QImage::Format_RGB32);
    for (const char* kind : {"bmp", "jpg", "jpeg", "png", "gif", "tif", "tiff", "ico", "webp"}) {
        const QString path = dir.filePath(QStringLiteral("a.") + kind);
        if (QString(kind) == "gif")
            imageio::SaveImageFile(source, path); // Qt writes no GIF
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
        } catch (const ui::Exception& e) {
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
        EXPECT_THROW(Load(path), ui::Exception);
        ExpectRefusedInChild(path);
    }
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
    imageio::SaveImageFile(picture, QFile::decodeName(folder + "/trim.png"));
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
        imageio::SaveImageFile(picture, path);
        const QImage back = LoadInChild(path);
        EXPECT_TRUE(SamePixels(back, picture));
        EXPECT_LE(back.colorSpace().iccProfile().size(), 4 << 20);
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

// `args` run as a tool found on the path; its exit code.
int RunTool(const QStringList& args) {
    QProcess tool;
    tool.start(QStandardPaths::findExecutable(args[0]), args.mid(1));
    if (!tool.waitForFinished(60000))
        return -1;
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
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
        // JPEG XL is kept at 16 bits, an 8-bit one exactly (each value widened); djxl
        // writes a lossy one from 8 bits at 8 only.
        {"lossless.jxl",
         {"cjxl", at("rgb8.png"), at("lossless.jxl"), "-d", "0"},
         {"djxl", at("lossless.jxl"), at("lossless-jxl.png")},
         16,
         0},
        {"16-bit.jxl",
         {"cjxl", at("rgb16.png"), at("16-bit.jxl"), "-d", "0"},
         {"djxl", at("16-bit.jxl"), at("16-bit-jxl.png")},
         16,
         0},
        {"alpha.jxl",
         {"cjxl", at("alpha8.png"), at("alpha.jxl"), "-d", "0"},
         {"djxl", at("alpha.jxl"), at("alpha-jxl.png")},
         16,
         0},
        {"lossy.jxl",
         {"cjxl", at("rgb8.png"), at("lossy.jxl"), "-d", "1"},
         {"djxl", at("lossy.jxl"), at("lossy-jxl.png")},
         16,
         0,
         8},
        {"animated.jxl",
         {"cjxl", at("moving.gif"), at("animated.jxl"), "-d", "0"},
         {"djxl", at("animated.jxl"), at("animated-jxl.png")},
         16,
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

// `picture` (RGB32) as a lossless HEIC written by libheif's own encoder, with the turn or
// mirror `orientation` (as EXIF numbers them) stored as irot/imir, and colour code points
// when `primaries` is given. A size its coding blocks of 64 do not divide comes out as a
// grid around the picture (libheif's wrapper, for macOS).
QByteArray EncodedHeic(const QImage& picture, heif_orientation orientation, int primaries = 0) {
    QByteArray out;
    heif_context* ctx = heif_context_alloc();
    heif_image* image = nullptr;
    heif_image_create(picture.width(), picture.height(), heif_colorspace_RGB,
                      heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, picture.width(), picture.height(), 8);
    int stride = 0;
    uint8_t* rows = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb p = picture.pixel(x, y);
            uint8_t* at = rows + y * stride + x * 3;
            at[0] = uint8_t(qRed(p)), at[1] = uint8_t(qGreen(p)), at[2] = uint8_t(qBlue(p));
        }
    heif_encoder* encoder = nullptr;
    heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder);
    heif_encoder_set_lossless(encoder, 1);
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->image_orientation = orientation;
    heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
    if (primaries) {
        heif_nclx_color_profile_set_color_primaries(nclx, uint16_t(primaries));
        heif_nclx_color_profile_set_transfer_characteristics(nclx, 13);
        heif_nclx_color_profile_set_matrix_coefficients(nclx, 6);
        heif_image_set_nclx_color_profile(image, nclx);
        options->output_nclx_profile = nclx;
        options->macOS_compatibility_workaround_no_nclx_profile = 0; // else it writes none
    }
    if (heif_context_encode_image(ctx, image, encoder, options, nullptr).code == heif_error_Ok) {
        heif_writer writer{};
        writer.writer_api_version = 1;
        writer.write = [](heif_context*, const void* data, size_t size, void* to) {
            static_cast<QByteArray*>(to)->append(static_cast<const char*>(data), qsizetype(size));
            return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
        };
        heif_context_write(ctx, &writer, &out);
    }
    heif_nclx_color_profile_free(nclx);
    heif_encoding_options_free(options);
    heif_encoder_release(encoder);
    heif_image_release(image);
    heif_context_free(ctx);
    return out;
}

// A HEIC opens turned and mirrored as its irot/imir say, as heif-convert shows it (and at the
// size that makes, its sides swapped by a quarter turn); a grid opens whole; Display P3 given
// by code points opens in Display P3.
TEST(Open, HeicTurnedGriddedAndInDisplayP3) {
    KADREL_REQUIRE_TOOL("heif-convert");
    QTemporaryDir dir;
    const QImage source = PatternImage(64, 48, QImage::Format_RGB32);
    struct Case {
        const char* name;
        QByteArray bytes;
        QSize size;
    };
    const Case cases[] = {
        {"turned.heic", EncodedHeic(source, heif_orientation_rotate_90_cw), {48, 64}},
        {"mirrored.heic", EncodedHeic(source, heif_orientation_flip_horizontally), {64, 48}},
        {"turned-mirrored.heic",
         EncodedHeic(source, heif_orientation_rotate_90_cw_then_flip_horizontally),
         {48, 64}},
        {"odd-grid.heic",
         EncodedHeic(source.copy(0, 0, 63, 47), heif_orientation_normal),
         {63, 47}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.isEmpty());
        const QString path = dir.filePath(c.name), shown = dir.filePath(QString(c.name) + ".png");
        WriteBytes(path, c.bytes);
        ASSERT_TRUE(c.bytes.contains("grid")) << "libheif wraps each in a grid";
        ASSERT_EQ(RunTool({"heif-convert", path, shown}), 0);
        const QImage theirs(shown);
        const QImage ours = LoadInChild(path);
        ASSERT_EQ(theirs.size(), c.size);
        ASSERT_EQ(ours.size(), c.size);
        EXPECT_EQ(WorstWordGap(ours, theirs), 0);
    }
    const QString p3 = dir.filePath("p3.heic");
    WriteBytes(p3, EncodedHeic(source, heif_orientation_normal, 12));
    EXPECT_EQ(LoadInChild(p3).colorSpace(), QColorSpace(QColorSpace::DisplayP3));
}

// `picture` (RGB32) as a lossless JPEG XL written by libjxl's encoder, with `orientation`
// (as EXIF numbers them) in its header.
QByteArray EncodedJxl(const QImage& picture, JxlOrientation orientation) {
    JxlEncoder* encoder = JxlEncoderCreate(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = uint32_t(picture.width());
    info.ysize = uint32_t(picture.height());
    info.bits_per_sample = 8;
    info.uses_original_profile = JXL_TRUE;
    info.orientation = orientation;
    JxlColorEncoding colour;
    JxlColorEncodingSetToSRGB(&colour, JXL_FALSE);
    std::vector<uint8_t> rgb;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb p = picture.pixel(x, y);
            rgb.insert(rgb.end(), {uint8_t(qRed(p)), uint8_t(qGreen(p)), uint8_t(qBlue(p))});
        }
    const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    JxlEncoderFrameSettings* frame = JxlEncoderFrameSettingsCreate(encoder, nullptr);
    QByteArray out;
    if (JxlEncoderSetBasicInfo(encoder, &info) == JXL_ENC_SUCCESS &&
        JxlEncoderSetColorEncoding(encoder, &colour) == JXL_ENC_SUCCESS &&
        JxlEncoderSetFrameLossless(frame, JXL_TRUE) == JXL_ENC_SUCCESS &&
        JxlEncoderAddImageFrame(frame, &format, rgb.data(), rgb.size()) == JXL_ENC_SUCCESS) {
        JxlEncoderCloseInput(encoder);
        JxlEncoderStatus status = JXL_ENC_NEED_MORE_OUTPUT;
        while (status == JXL_ENC_NEED_MORE_OUTPUT) {
            const qsizetype had = out.size();
            out.resize(had + 65536);
            auto* next = reinterpret_cast<uint8_t*>(out.data()) + had;
            size_t room = 65536;
            status = JxlEncoderProcessOutput(encoder, &next, &room);
            out.resize(out.size() - qsizetype(room));
        }
        if (status != JXL_ENC_SUCCESS)
            out.clear();
    }
    JxlEncoderDestroy(encoder);
    return out;
}

// A JPEG XL opens turned and mirrored as its header says, as djxl shows it.
TEST(Open, JxlTurnedAsDjxlShowsIt) {
    KADREL_REQUIRE_TOOL("djxl");
    QTemporaryDir dir;
    const QImage source = PatternImage(64, 48, QImage::Format_RGB32);
    for (const JxlOrientation o : {JXL_ORIENT_ROTATE_90_CW, JXL_ORIENT_FLIP_HORIZONTAL,
                                   JXL_ORIENT_TRANSPOSE, JXL_ORIENT_ROTATE_180}) {
        SCOPED_TRACE(int(o));
        const QString path = dir.filePath(QStringLiteral("turned-%1.jxl").arg(int(o)));
        const QString shown = path + ".png";
        const QByteArray jxl = EncodedJxl(source, o);
        ASSERT_FALSE(jxl.isEmpty());
        WriteBytes(path, jxl);
        ASSERT_EQ(RunTool({"djxl", path, shown}), 0);
        const QImage theirs(shown);
        const QImage ours = LoadInChild(path);
        const bool swapped = o >= JXL_ORIENT_TRANSPOSE;
        ASSERT_EQ(theirs.size(), swapped ? QSize(48, 64) : QSize(64, 48));
        ASSERT_EQ(ours.size(), theirs.size());
        EXPECT_EQ(WorstWordGap(ours, theirs), 0);
    }
}

// A wide-gamut AVIF described by code points, as phones save it (Display P3: primaries 12,
// the sRGB curve 13), opens in Display P3; the same described as sRGB, unnamed, as sRGB.
TEST(Open, AvifCodePointsNameTheirColourSpace) {
    KADREL_REQUIRE_TOOL("avifenc");
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    Magick({"-size", "64x48", "gradient:red-blue", "-depth", "8", dir.filePath("in.png")});
    const QString in = dir.filePath("in.png");
    struct Case {
        const char* name;
        QStringList encode;
        bool p3;
    };
    const Case cases[] = {
        {"p3.avif", {"avifenc", "--cicp", "12/13/6", in, dir.filePath("p3.avif")}, true},
        {"srgb.avif", {"avifenc", "--cicp", "1/13/6", in, dir.filePath("srgb.avif")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RunTool(c.encode), 0) << c.encode.join(' ').toStdString();
        const QImage opened = LoadInChild(dir.filePath(c.name));
        if (c.p3)
            EXPECT_EQ(opened.colorSpace(), QColorSpace(QColorSpace::DisplayP3));
        else
            EXPECT_NE(opened.colorSpace(), QColorSpace(QColorSpace::DisplayP3));
    }
}

// `file` with its image-size property (ispe) claiming `w` x `h`.
QByteArray WithClaimedSize(QByteArray file, quint32 w, quint32 h) {
    const qsizetype ispe = file.indexOf("ispe");
    if (ispe < 0)
        return {};
    qToBigEndian<quint32>(w, file.data() + ispe + 8);
    qToBigEndian<quint32>(h, file.data() + ispe + 12);
    return file;
}

// A HEIC of one grid (libheif's wrapper) whose grid claims 256 x 256 tiles of a 16128 x 12032
// picture, with the one tile it has.
QByteArray TilesClaimed(QByteArray heic) {
    const QByteArray grid("\0\0\0\0\0\x3F\0\x2F", 8); // version, flags, 1 x 1, 63 x 47
    const qsizetype at = heic.indexOf(grid);
    if (at < 0)
        return {};
    heic[at + 2] = heic[at + 3] = char(0xFF);
    qToBigEndian<quint16>(16128, heic.data() + at + 4);
    qToBigEndian<quint16>(12032, heic.data() + at + 6);
    return heic;
}

// A bare JPEG XL codestream's signature and headers alone, claiming `side` x `side`: the size
// header (height in 18 bits, width at the ratio 1:1) and default image metadata, its bits
// from the lowest of each byte.
QByteArray JxlClaiming(quint32 side) {
    std::vector<bool> bits{false, false, true}; // not small; height in the third form
    for (int i = 0; i < 18; ++i)
        bits.push_back((side - 1) >> i & 1);
    for (const bool b : {true, false, false, true}) // ratio 1, then all metadata default
        bits.push_back(b);
    QByteArray out("\xFF\x0A", 2);
    for (size_t i = 0; i < bits.size(); i += 8) {
        char byte = 0;
        for (size_t k = 0; k < 8 && i + k < bits.size(); ++k)
            byte = char(byte | (bits[i + k] ? 1 << k : 0));
        out += byte;
    }
    return out + QByteArray(64, '\0');
}

// Crafted HEIC, AVIF and JPEG XL through the decoder program: sizes claimed far past the
// limits and files cut short are refused, saying why, at no more than the program's own
// start costs.
TEST(Open, HostileHeicAvifAndJxlAreRefusedWithinTheBudget) {
    KADREL_REQUIRE_TOOL("heif-enc");
    KADREL_REQUIRE_TOOL("avifenc");
    KADREL_REQUIRE_TOOL("cjxl");
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    Magick({"-size", "64x48", "plasma:fractal", "-depth", "8", dir.filePath("in.png")});
    ASSERT_EQ(RunTool({"cjxl", dir.filePath("in.png"), dir.filePath("in.jxl")}), 0);
    const QByteArray jxl = ReadBytes(dir.filePath("in.jxl"));
    ASSERT_EQ(
        RunTool({"heif-enc", "-q", "80", dir.filePath("in.png"), "-o", dir.filePath("in.heic")}),
        0);
    ASSERT_EQ(RunTool({"avifenc", dir.filePath("in.png"), dir.filePath("in.avif")}), 0);
    const QByteArray heic = ReadBytes(dir.filePath("in.heic")),
                     avif = ReadBytes(dir.filePath("in.avif"));
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* says;
    };
    const Case cases[] = {
        {"claims-60000.heic", WithClaimedSize(heic, 60000, 60000), "HEIF"},
        {"claims-60000.avif", WithClaimedSize(avif, 60000, 60000), "AVIF"},
        {"cut.heic", heic.left(heic.size() / 2), "HEIF"},
        {"cut.avif", avif.left(avif.size() / 2), "AVIF"},
        {"grid-65536.heic",
         TilesClaimed(
             EncodedHeic(PatternImage(63, 47, QImage::Format_RGB32), heif_orientation_normal)),
         "HEIF"},
        {"claims-60000.jxl", JxlClaiming(60000), "大きすぎます"},
        {"cut.jxl", jxl.left(jxl.size() / 2), "JPEG XL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.isEmpty());
        const QString path = dir.filePath(c.name);
        WriteBytes(path, c.bytes);
        const QStringList out = Probe(path, 30000, QStringLiteral(KADREL_DECODER));
        ASSERT_EQ(out.size(), 2) << out.join('|').toStdString();
        EXPECT_EQ(out[0], "ERR " + kUndecodable.arg(path));
        EXPECT_LT(out[1].mid(5).toLongLong(), 64 * 1024) << "kB at the child's peak";
        const QString why = WhyRefusedInChild(path);
        EXPECT_TRUE(why.contains(QString::fromUtf8(c.says))) << why.toStdString();
    }
}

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
    EXPECT_THROW(Load(cut), ui::Exception);

    // Against a largest side of 330 (ImageMagick here makes nothing past 16000 wide).
    const QString wide = dir.filePath("wide.jpg");
    Magick({"-size", "400x96", "gradient:red-blue", "-colorspace", "CMYK", wide});
    EXPECT_EQ(imageio::LoadImageFile(wide, 330).size(), QSize(300, 72))
        << "six eighths: seven would be 350 wide";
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
        EXPECT_THROW(Load(path), ui::Exception);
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

// A 20 x 10 TIFF of `samples` channels of `bits` each, integers or floats (some above 1, as
// highlights are), for jxrlib's encoder to take as its source.
void WriteSourceTiff(const QString& path, int bits, int samples, bool floats) {
    TIFF* t = TIFFOpen(QFile::encodeName(path).constData(), "w");
    ASSERT_NE(t, nullptr);
    const int w = 20, h = 10;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, floats ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    if (samples == 4) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    std::vector<uchar> row(size_t(w * samples * bits / 8));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < samples; ++c) {
                uchar* at = row.data() + (x * samples + c) * bits / 8;
                const float f = float((x * 7 + y * 13 + c * 29) % 100) / 90.0f;
                if (floats && bits == 16) {
                    const qfloat16 v(f);
                    std::memcpy(at, &v, 2);
                } else if (floats) {
                    std::memcpy(at, &f, 4);
                } else {
                    const uint16_t v = uint16_t((x * 3001 + y * 977 + c * 12345) & 0xFFFF);
                    std::memcpy(at, &v, 2);
                }
            }
        TIFFWriteScanline(t, row.data(), uint32_t(y), 0);
    }
    TIFFClose(t);
}

// What jxrlib's decoder wrote, as 16-bit RGBA: integers as they are, half and float values
// clamped to 0 to 1 and scaled to 65535, grey spread to the three colours, no alpha opaque.
std::vector<uint16_t> DecodedByJxrlib(const QString& path, bool alpha) {
    std::vector<uint16_t> out;
    TIFF* t = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!t)
        return out;
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, samples = 0, format = SAMPLEFORMAT_UINT;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    std::vector<uchar> row(size_t(TIFFScanlineSize(t)));
    const auto value = [&](const uchar* at) -> uint16_t {
        if (format != SAMPLEFORMAT_IEEEFP) {
            uint16_t v;
            std::memcpy(&v, at, 2);
            return v;
        }
        float f;
        if (bits == 16) {
            qfloat16 hf;
            std::memcpy(&hf, at, 2);
            f = float(hf);
        } else {
            std::memcpy(&f, at, 4);
        }
        return !(f > 0) ? 0 : f >= 1 ? 65535 : uint16_t(std::lround(f * 65535.0f));
    };
    for (uint32_t y = 0; y < h; ++y) {
        TIFFReadScanline(t, row.data(), y, 0);
        for (uint32_t x = 0; x < w; ++x) {
            const uchar* px = row.data() + x * samples * bits / 8;
            for (int c = 0; c < 3; ++c)
                out.push_back(value(px + (samples >= 3 ? c : 0) * bits / 8));
            out.push_back(alpha ? value(px + 3 * bits / 8) : 65535);
        }
    }
    TIFFClose(t);
    return out;
}

} // namespace

// JPEG XR's deep pixel formats, as HDR screenshots and scanners write them, open with every
// channel as jxrlib's own decoder gives it (half and float clamped to 0 to 1).
TEST(Open, JxrDeepFormatsAsJxrlibDecodesThem) {
    KADREL_REQUIRE_TOOL("JxrEncApp");
    KADREL_REQUIRE_TOOL("JxrDecApp");
    struct Case {
        const char* name;
        int bits, samples;
        bool floats;
        int format; // JxrEncApp's number for it
    };
    const Case cases[] = {
        {"48bppRGB", 16, 3, false, 10},       {"16bppGrayHalf", 16, 1, true, 5},
        {"32bppGrayFloat", 32, 1, true, 8},   {"48bppRGBHalf", 16, 3, true, 12},
        {"64bppRGBAHalf", 16, 4, true, 25},   {"128bppRGBFloat", 32, 3, true, 15},
        {"128bppRGBAFloat", 32, 4, true, 28},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString source = dir.filePath(QString(c.name) + ".tif");
        const QString jxr = dir.filePath(QString(c.name) + ".jxr");
        const QString back = dir.filePath(QString(c.name) + "-back.tif");
        WriteSourceTiff(source, c.bits, c.samples, c.floats);
        for (const QStringList& run :
             {QStringList{"JxrEncApp", "-i", source, "-o", jxr, "-c", QString::number(c.format)},
              QStringList{"JxrDecApp", "-i", jxr, "-o", back}})
            ASSERT_EQ(RunTool(run), 0) << run.join(' ').toStdString();
        const std::vector<uint16_t> theirs = DecodedByJxrlib(back, c.samples == 4);
        ASSERT_EQ(theirs.size(), size_t(20 * 10 * 4));
        const QImage ours = LoadInChild(jxr).convertToFormat(QImage::Format_RGBA64);
        ASSERT_EQ(ours.size(), QSize(20, 10));
        int wrong = 0;
        for (int y = 0; y < 10; ++y) {
            const auto* line = reinterpret_cast<const uint16_t*>(ours.constScanLine(y));
            for (int i = 0; i < 20 * 4; ++i)
                if (line[i] != theirs[size_t(y * 80 + i)])
                    ++wrong;
        }
        EXPECT_EQ(wrong, 0) << "channels apart from jxrlib's decoder";
    }
}

// A 40 x 30 BMP of 5-6-5 words, with its masks in the order jxrlib's reader takes them.
QByteArray Bmp565() {
    const int w = 40, h = 30;
    QByteArray rows;
    for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x) {
            const int r = x * 31 / (w - 1), g = y * 63 / (h - 1), b = (x + y) * 31 / (w + h - 2);
            const quint16 v = quint16(r << 11 | g << 5 | b);
            rows.append(char(v & 0xFF)).append(char(v >> 8));
        }
    }
    QByteArray bmp(14 + 40 + 12, '\0');
    bmp[0] = 'B', bmp[1] = 'M';
    qToLittleEndian<quint32>(quint32(bmp.size() + rows.size()), bmp.data() + 2);
    qToLittleEndian<quint32>(quint32(bmp.size()), bmp.data() + 10);
    qToLittleEndian<quint32>(40, bmp.data() + 14);
    qToLittleEndian<qint32>(w, bmp.data() + 18);
    qToLittleEndian<qint32>(h, bmp.data() + 22);
    qToLittleEndian<quint16>(1, bmp.data() + 26);
    qToLittleEndian<quint16>(16, bmp.data() + 28);
    qToLittleEndian<quint32>(3, bmp.data() + 30); // bit fields
    qToLittleEndian<quint32>(quint32(rows.size()), bmp.data() + 34);
    for (const auto& [at, mask] : {std::pair{54, 0x001Fu}, {58, 0x07E0u}, {62, 0xF800u}})
        qToLittleEndian<quint32>(mask, bmp.data() + at);
    return bmp + rows;
}

// The packed JPEG XR formats, 5-6-5 and 10-10-10 bits, open as jxrlib's decoder gives them
// (its BMP read by ImageMagick), each within one step of the stored depth: jxrlib widens a
// channel by shifting it, ImageMagick and Kadrel so that full scale stays full.
TEST(Open, JxrPackedFormatsAsJxrlibDecodesThem) {
    KADREL_REQUIRE_TOOL("JxrEncApp");
    KADREL_REQUIRE_TOOL("JxrDecApp");
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    WriteBytes(dir.filePath("565.bmp"), Bmp565());
    WriteSourceTiff(dir.filePath("101010.tif"), 16, 3, false);
    struct Case {
        const char* name;
        const char* source;
        int format; // JxrEncApp's number for it
        QSize size;
        int step; // of the stored depth, in 16 bits
    };
    const Case cases[] = {{"565", "565.bmp", 30, {40, 30}, 65535 / 31},
                          {"101010", "101010.tif", 31, {20, 10}, 65535 / 1023}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString jxr = dir.filePath(QString(c.name) + ".jxr");
        const QString back = dir.filePath(QString(c.name) + "-back.bmp");
        for (const QStringList& run : {QStringList{"JxrEncApp", "-i", dir.filePath(c.source), "-o",
                                                   jxr, "-c", QString::number(c.format)},
                                       QStringList{"JxrDecApp", "-i", jxr, "-o", back}})
            ASSERT_EQ(RunTool(run), 0) << run.join(' ').toStdString();
        const QImage theirs = QImage::fromData(Magick({back, "-depth", "16", "png:-"}), "PNG")
                                  .convertToFormat(QImage::Format_RGBX64);
        const QImage ours = LoadInChild(jxr).convertToFormat(QImage::Format_RGBX64);
        ASSERT_EQ(theirs.size(), c.size);
        ASSERT_EQ(ours.size(), c.size);
        EXPECT_LE(WorstWordGap(ours, theirs), c.step);
        EXPECT_GT(ours.pixel(c.size.width() - 1, 0), ours.pixel(0, 0)) << "not blank";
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
            const QImage ours = imageio::LoadImageFile(path, largest);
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
        const QImage ours = imageio::LoadImageFile(path, 1000);
        ASSERT_EQ(ours.size(), QSize(1000, 500));
        ASSERT_EQ(theirs.size(), QSize(1000, 500));
        EXPECT_LE(WorstChannelGap(ours, theirs), 1);
        const QStringList out = Probe(path, 60000, QStringLiteral(KADREL_DECODER), 1000);
        ASSERT_EQ(out.size(), 2) << out.join('|').toStdString();
        EXPECT_EQ(out[0], "OK 1000x500");
        EXPECT_LT(out[1].mid(5).toLongLong(), 64 * 1024) << "kB at the child's peak";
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
            EXPECT_THROW(Load(path), ui::Exception);
        }
    }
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

TEST(Save, LosslessKindsKeepAlphaAndDepth) {
    QTemporaryDir dir;
    const QImage straight = PatternImage(64, 48); // straight alpha, every value different
    QImage deep(33, 17, QImage::Format_RGBA64);
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 33; ++x)
            deep.setPixelColor(x, y,
                               QColor::fromRgba64(quint16(x * 1999), quint16(y * 3001),
                                                  quint16(x * y * 7), quint16(60000 - x)));
    for (const char* kind : {"png", "tif", "bmp"}) {
        const QString path = dir.filePath(QStringLiteral("alpha.") + kind);
        imageio::SaveImageFile(straight, path);
        EXPECT_TRUE(SamePixels(Load(path), straight)) << kind;
    }
    for (const char* kind : {"png", "tif"}) {
        const QString path = dir.filePath(QStringLiteral("deep.") + kind);
        imageio::SaveImageFile(deep, path);
        EXPECT_TRUE(SamePixels(Load(path), deep, QImage::Format_RGBA64)) << kind;
    }
}

// The IDAT chunks of a PNG inflate to their end with zlib's checksum matching.
bool ZlibStreamIsWhole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    QByteArray data;
    for (qsizetype at = 8; at + 12 <= bytes.size();) {
        const auto* p = reinterpret_cast<const uchar*>(bytes.constData() + at);
        const qsizetype n = qsizetype(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        if (bytes.mid(at + 4, 4) == "IDAT")
            data += bytes.mid(at + 8, n);
        at += 12 + n;
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    std::vector<unsigned char> out(1 << 20);
    z.next_in = reinterpret_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END && z.avail_in == 0;
}

// A PNG large enough to be compressed in many pieces on two threads is one valid zlib stream:
// ImageMagick reads back the same bytes, for every kind of row the writer packs.
TEST(Save, PngInManyPiecesReadsBackExactlyElsewhere) {
    const QString convert = QStandardPaths::findExecutable("convert");
    if (convert.isEmpty())
        KADREL_CANNOT_RUN("ImageMagick is not installed");
    QTemporaryDir dir;
    const int w = 1501, h = 643; // many pieces, an odd width
    std::mt19937 rng(4);
    QImage noise(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            noise.setPixel(x, y, static_cast<QRgb>(rng()));
    QImage deep(w, 211, QImage::Format_RGBA64);
    for (int y = 0; y < deep.height(); ++y) {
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
        imageio::SaveImageFile(c.image, path);
        QProcess im;
        im.start(convert, {path, "-depth", c.bytes == 8 ? "16" : "8", "-endian", "MSB",
                           QString(c.as) + ":-"});
        ASSERT_TRUE(im.waitForFinished(60000));
        ASSERT_EQ(im.exitCode(), 0) << c.name << im.readAllStandardError().toStdString();
        const QByteArray got = im.readAllStandardOutput();
        QByteArray want;
        for (int y = 0; y < c.image.height(); ++y)
            for (int x = 0; x < w; ++x) {
                if (c.bytes == 8) {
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
        EXPECT_TRUE(got == want) << c.name;
        // Readers stop at the last row; zlib itself checks the stream to its checksum.
        EXPECT_TRUE(ZlibStreamIsWhole(path)) << c.name;
    }
}

TEST(Save, GifKeepsUpTo256ColoursExactlyAndQuantisesMore) {
    QTemporaryDir dir;
    QImage few(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            few.setPixel(x, y, qRgb((x / 4) * 17, (y / 4) * 13, ((x / 4 + y / 4) % 16) * 11));
    imageio::SaveImageFile(few, dir.filePath("few.gif"));
    EXPECT_TRUE(SamePixels(Load(dir.filePath("few.gif")), few));

    QImage clear = few.convertToFormat(QImage::Format_ARGB32);
    clear.setPixel(3, 3, 0);
    imageio::SaveImageFile(clear, dir.filePath("clear.gif"));
    const QImage back = Load(dir.filePath("clear.gif"));
    EXPECT_EQ(qAlpha(back.pixel(3, 3)), 0);
    EXPECT_EQ(back.pixel(10, 10), few.pixel(10, 10));

    const QImage many = PatternImage(200, 150, QImage::Format_RGB32);
    imageio::SaveImageFile(many, dir.filePath("many.gif"));
    EXPECT_EQ(Load(dir.filePath("many.gif")).size(), QSize(200, 150));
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

// A trim saved as JPEG keeps full-resolution colour (4:4:4, as ImageMagick reads it back)
// and its colour profile.
TEST(Save, JpegKeepsFullColourAndProfile) {
    const QString identify = QStandardPaths::findExecutable("identify");
    if (identify.isEmpty())
        KADREL_CANNOT_RUN("ImageMagick's identify is not installed");
    QTemporaryDir dir;
    QImage photo = PatternImage(64, 48, QImage::Format_RGB32);
    photo.setColorSpace(QColorSpace::AdobeRgb);
    const QString path = dir.filePath("trim.jpg");
    imageio::SaveImageFile(photo, path);
    QProcess im;
    im.start(identify, {"-format", "%[jpeg:sampling-factor] %Q", path});
    ASSERT_TRUE(im.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(im.readAllStandardOutput()).trimmed(), "1x1,1x1,1x1 95");
    EXPECT_EQ(Load(path).colorSpace(), QColorSpace(QColorSpace::AdobeRgb));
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
    EXPECT_THROW(Load(dir.filePath("cut.tga")), ui::Exception);
}

namespace {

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

namespace {

// A JPEG XR file made by jxrlib's encoder from a BMP, with its `options` (spatial order,
// tiles, quality), then bytes of its container directory or of its image header changed by
// `patch` (offsets: the directory's tag values, the image header's start).
QByteArray MadeJxr(const QImage& source, const std::function<void(QByteArray&, qsizetype)>& patch,
                   const QStringList& options = {}) {
    QTemporaryDir dir;
    source.save(dir.filePath("in.bmp"));
    QProcess encoder;
    encoder.start(QStandardPaths::findExecutable("JxrEncApp"),
                  QStringList{"-i", dir.filePath("in.bmp"), "-o", dir.filePath("out.jxr")} +
                      options);
    encoder.waitForFinished(30000);
    QByteArray bytes = ReadBytes(dir.filePath("out.jxr"));
    if (bytes.size() < 8)
        return bytes;
    const auto u32 = [&](qsizetype at) {
        return qFromLittleEndian<quint32>(bytes.constData() + at);
    };
    const auto u16 = [&](qsizetype at) {
        return qFromLittleEndian<quint16>(bytes.constData() + at);
    };
    const qsizetype ifd = qsizetype(u32(4));
    qsizetype imageAt = -1;
    for (int i = 0; i < u16(ifd); ++i)
        if (u16(ifd + 2 + 12 * i) == 0xBCC0)
            imageAt = qsizetype(u32(ifd + 2 + 12 * i + 8));
    if (imageAt > 0)
        patch(bytes, imageAt);
    return bytes;
}

// The image header's size, in its short form: width and height less one, 16 bits each.
void ClaimSize(QByteArray& jxr, qsizetype image, quint16 w, quint16 h) {
    qToBigEndian<quint16>(quint16(w - 1), jxr.data() + image + 12);
    qToBigEndian<quint16>(quint16(h - 1), jxr.data() + image + 14);
}

void SetTag(QByteArray& jxr, quint16 tag, quint32 value) {
    const qsizetype ifd = qsizetype(qFromLittleEndian<quint32>(jxr.constData() + 4));
    const int count = qFromLittleEndian<quint16>(jxr.constData() + ifd);
    for (int i = 0; i < count; ++i)
        if (qFromLittleEndian<quint16>(jxr.constData() + ifd + 2 + 12 * i) == tag)
            qToLittleEndian<quint32>(value, jxr.data() + ifd + 2 + 12 * i + 8);
}

// A size claimed by the image header and the directory alike, over the coded data of the
// picture the file was made from.
std::function<void(QByteArray&, qsizetype)> Claim(quint16 w, quint16 h) {
    return [=](QByteArray& b, qsizetype image) {
        ClaimSize(b, image, w, h);
        SetTag(b, 0xBC80, w);
        SetTag(b, 0xBC81, h);
    };
}

} // namespace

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

// The shared corpus's broken JPEGs through the decoder program, which hands rows over while
// it decodes: each one is opened or refused, and the child always ends by its own choice,
// never by a crash or a sanitizer's report (given an exit code of its own here, so that the
// two cannot be mistaken for a refusal).
TEST(Open, BrokenJpegsInTheDecoderProgram) {
    if (!HaveCorpus())
        KADREL_CANNOT_RUN("the shared corpus is not here");
    const QByteArray asan = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "exitcode=66");
    imageio::SetDecoderProgram(QStringLiteral(KADREL_DECODER)); // the waiting one has it too
    const auto reset = qScopeGuard([asan] {
        imageio::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
        qputenv("ASAN_OPTIONS", asan);
    });
    int tried = 0;
    QDirIterator files(Corpus("broken/jpeg"), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        SCOPED_TRACE(path.toStdString());
        ++tried;
        try {
            imageio::Decoding decoding(path, kLargest, true);
            while (!decoding.Read(true).finished) {
            }
            EXPECT_FALSE(decoding.ChildCrashed());
        } catch (const ui::Exception&) {
        }
    }
    EXPECT_GT(tried, 50);
}

// Through the decoder program, as the window opens files: what decodes comes back exactly,
// profile and all; a file on which jxrlib crashes ends the child, and reaches us as the
// decoding message. This test's own process goes on.
TEST(Open, InTheDecoderProgram) {
    KADREL_REQUIRE_TOOL("JxrEncApp");
    imageio::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
    const auto reset =
        qScopeGuard([] { imageio::SetDecoderProgram(QStringLiteral(KADREL_DECODER)); });
    QTemporaryDir dir;

    QImage photo = PatternImage(40, 30);
    photo.setColorSpace(QColorSpace::AdobeRgb);
    ASSERT_TRUE(photo.save(dir.filePath("photo.png")));
    const QImage back = LoadInChild(dir.filePath("photo.png"));
    EXPECT_TRUE(SamePixels(back, photo));
    EXPECT_EQ(back.colorSpace(), QColorSpace(QColorSpace::AdobeRgb));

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

// Headers jxrlib would trust are checked first, in-process (the probe is a child only so that
// a crash shows as one). Each layout jxrlib's encoder writes opens; the same files refused
// where the headers or the index table cannot be right. jxrlib crashed on each of the claimed
// sizes below: too little coded data for the macroblocks claimed.
TEST(Open, JxrHeadersAreCheckedBeforeJxrlib) {
    KADREL_REQUIRE_TOOL("JxrEncApp");
    const QImage source = PatternImage(40, 30, QImage::Format_RGB32);
    const auto none = [](QByteArray&, qsizetype) {};
    QTemporaryDir dir;
    struct Layout {
        const char* name;
        QStringList options;
        bool lossless;
    };
    const Layout layouts[] = {
        {"frequency", {}, true},           {"spatial", {"-f"}, true},
        {"tiles", {"-U", "2", "2"}, true}, {"spatial-tiles", {"-f", "-U", "2", "2"}, true},
        {"overlap-2", {"-l", "2"}, true},  {"lossy", {"-q", "40"}, false},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const QString path = dir.filePath(QString(l.name) + ".jxr");
        WriteBytes(path, MadeJxr(source, none, l.options));
        const QImage image = Load(path);
        EXPECT_EQ(image.size(), source.size());
        if (l.lossless) {
            EXPECT_TRUE(SamePixels(image, source));
        }
    }

    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const QByteArray whole = MadeJxr(source, none);
    const Case cases[] = {
        // The image header disagrees with the directory.
        {"header-16384x1.jxr",
         MadeJxr(source, [](QByteArray& b, qsizetype image) { ClaimSize(b, image, 16384, 1); })},
        {"header-3000.jxr",
         MadeJxr(source, [](QByteArray& b, qsizetype image) { ClaimSize(b, image, 3000, 3000); })},
        // Both agree on a size the coded data cannot fill.
        {"claims-3000.jxr", MadeJxr(source, Claim(3000, 3000))},
        {"claims-16384x1.jxr", MadeJxr(source, Claim(16384, 1))},
        {"claims-1x16384.jxr", MadeJxr(source, Claim(1, 16384))},
        {"spatial-claims-3000.jxr", MadeJxr(source, Claim(3000, 3000), {"-f"})},
        {"tiles-claim-200.jxr", MadeJxr(source, Claim(200, 200), {"-U", "2", "2"})},
        {"lossy-claims-200.jxr", MadeJxr(source, Claim(200, 200), {"-q", "40"})},
        // The directory's image length ends before the bands the index table places.
        {"image-length-48.jxr",
         MadeJxr(source, [](QByteArray& b, qsizetype) { SetTag(b, 0xBCC1, 48); })},
        {"transformation-8.jxr",
         MadeJxr(source, [](QByteArray& b, qsizetype) { SetTag(b, 0xBC02, 8); })},
        {"four-bytes.jxr", whole.left(4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.name);
        WriteBytes(path, c.bytes);
        EXPECT_EQ(Probe(path).value(0), "ERR " + kUndecodable.arg(path)) << "or crashed";
    }
}

// The window's side of the hand-over refuses a header whose format number is no format at
// all (found by fuzz_handover: it was converted to the enumeration before it was checked),
// and maps one that describes its file exactly.
TEST(HandOver, HeaderIsCheckedBeforeItIsTrusted) {
    const QImage picture = PatternImage(8, 5, QImage::Format_RGB32);
    for (const int32_t format : {int32_t(QImage::Format_RGB32), int32_t(-8996), 9999}) {
        SCOPED_TRACE(format);
        const int fd = ::memfd_create("handover-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(imageio::DecodedWriter(fd).Write(picture));
        imageio::DecodedHeader h{};
        ASSERT_EQ(::pread(fd, &h, sizeof h, 0), ssize_t(sizeof h));
        h.format = format;
        ASSERT_EQ(::pwrite(fd, &h, sizeof h, 0), ssize_t(sizeof h));
        const QImage mapped = imageio::MapHandedOver(fd, kLargest);
        if (format == int32_t(QImage::Format_RGB32)) {
            EXPECT_TRUE(SamePixels(mapped, picture));
        } else {
            EXPECT_TRUE(mapped.isNull());
        }
        ::close(fd);
    }
}
