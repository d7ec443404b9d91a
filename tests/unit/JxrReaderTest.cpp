// JPEG XR through jxrlib, against what jxrlib's own tools decode.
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
