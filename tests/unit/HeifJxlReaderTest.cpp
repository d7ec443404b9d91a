// HEIF, AVIF and JPEG XL: turns, grids, colour code points, and hostile headers.
#include "Fixtures.h"
#include "HeifFiles.h"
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
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTransform>
#include <QtEndian>
#include <cstring>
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

// A lossless HEIC of flat grey at `colourBits`, with an alpha item at `alphaBits` that ramps
// from clear at the top row to opaque at the bottom, written by libheif's encoder.
QByteArray HeicWithAlphaRamp(int w, int h, int colourBits, int alphaBits) {
    QByteArray out;
    heif_context* ctx = heif_context_alloc();
    heif_image* image = nullptr;
    // Coded as it is stored, so that libheif converts nothing: it converts no mixed depths.
    heif_image_create(w, h, heif_colorspace_YCbCr, heif_chroma_444, &image);
    const auto fill = [&](heif_channel channel, int bits, auto value) {
        heif_image_add_plane(image, channel, w, h, bits);
        int stride = 0;
        uint8_t* rows = heif_image_get_plane(image, channel, &stride);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int v = value(y);
                if (bits > 8)
                    reinterpret_cast<uint16_t*>(rows + y * stride)[x] = uint16_t(v);
                else
                    rows[y * stride + x] = uint8_t(v);
            }
    };
    for (const heif_channel c : {heif_channel_Y, heif_channel_Cb, heif_channel_Cr})
        fill(c, colourBits, [&](int) { return 1 << (colourBits - 1); });
    const int top = (1 << alphaBits) - 1;
    fill(heif_channel_Alpha, alphaBits, [&](int y) { return (y * top + (h - 1) / 2) / (h - 1); });
    heif_encoder* encoder = nullptr;
    heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder);
    heif_encoder_set_lossless(encoder, 1);
    const heif_error made = heif_context_encode_image(ctx, image, encoder, nullptr, nullptr);
    if (made.code != heif_error_Ok)
        ADD_FAILURE() << "libheif: " << made.message;
    if (made.code == heif_error_Ok)
        out = Written(ctx);
    heif_encoder_release(encoder);
    heif_image_release(image);
    heif_context_free(ctx);
    return out;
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

} // namespace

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
    EXPECT_EQ(ColoursOf(LoadInChild(p3)), QColorSpace(QColorSpace::DisplayP3));
}

// A grid of many tiles, as cameras write them, opens through the decoder program exactly as
// heif-convert shows it: tiles clipped at the right and bottom edges, a single row and column,
// 10-bit tiles, and a grid turned and mirrored as a whole (as phones save portraits), in
// either order.
TEST(Open, HeicGridOfTilesAsHeifConvertShowsIt) {
    KADREL_REQUIRE_TOOL("heif-convert");
    QTemporaryDir dir;
    const QImage source = PatternImage(200, 150, QImage::Format_RGB32);
    // Quarter turns anticlockwise; mirrors left to right (1) or top to bottom (0), as
    // libheif 1.15 reads the axis.
    const auto irot = [](int turns) { return BmffBox("irot", QByteArray(1, char(turns))); };
    const auto imir = [](int axis) { return BmffBox("imir", QByteArray(1, char(axis))); };
    struct Case {
        const char* name;
        QByteArray bytes;
        QSize size;
    };
    const Case cases[] = {
        {"clipped.heic", GridHeic(source, {64, 64}, 80), {200, 150}},
        {"exact.heic", GridHeic(source.copy(0, 0, 192, 128), {64, 64}, 60), {192, 128}},
        {"one-row.heic", GridHeic(source.copy(0, 0, 200, 64), {64, 64}, 80), {200, 64}},
        {"one-column.heic", GridHeic(source.copy(0, 0, 64, 150), {64, 64}, 80), {64, 150}},
        {"10-bit.heic",
         GridHeic(source.convertToFormat(QImage::Format_RGBX64), {64, 64}, 80),
         {200, 150}},
        {"quarter.heic", GridHeic(source, {64, 64}, 80, {irot(1)}), {150, 200}},
        {"half.heic", GridHeic(source, {64, 64}, 80, {irot(2)}), {200, 150}},
        {"three-quarters.heic", GridHeic(source, {64, 64}, 80, {irot(3)}), {150, 200}},
        {"left-right.heic", GridHeic(source, {64, 64}, 80, {imir(1)}), {200, 150}},
        {"top-bottom.heic", GridHeic(source, {64, 64}, 80, {imir(0)}), {200, 150}},
        {"turned-mirrored.heic", GridHeic(source, {64, 64}, 80, {irot(1), imir(1)}), {150, 200}},
        {"mirrored-turned.heic", GridHeic(source, {64, 64}, 80, {imir(1), irot(1)}), {150, 200}},
        {"mirrored-turned-3.heic", GridHeic(source, {64, 64}, 80, {imir(0), irot(3)}), {150, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.isEmpty());
        const QString path = dir.filePath(c.name), shown = dir.filePath(QString(c.name) + ".png");
        WriteBytes(path, c.bytes);
        ASSERT_EQ(RunTool({"heif-convert", path, shown}), 0);
        const QImage theirs(shown);
        ASSERT_EQ(theirs.size(), c.size);
        const QImage ours = LoadInChild(path);
        ASSERT_EQ(ours.size(), c.size);
        EXPECT_EQ(imageio::IsDeepFormat(ours.format()), theirs.depth() == 64);
        // heif-convert writes 10 bits as 16: within a step of 10 bits.
        EXPECT_LE(WorstWordGap(ours, theirs), theirs.depth() == 64 ? 65535 / 1023 : 0);
    }
}

// Where a grid's boxes repeat, its properties are libheif's: the first ipco and ipma, and
// the first entry of an item listed twice. A turn the tiles took from another would show
// the picture turned where libheif shows it upright.
TEST(Open, HeicGridWithRepeatedBoxesAsHeifConvertShowsIt) {
    KADREL_REQUIRE_TOOL("heif-convert");
    QTemporaryDir dir;
    const QImage source = PatternImage(200, 150, QImage::Format_RGB32);
    const QByteArray quarter = BmffBox("irot", QByteArray(1, char(1)));
    // The grid (item 1) with one essential property at `place`.
    const auto entry = [](int place) { return QByteArray("\0\x01\x01", 3) + char(0x80 | place); };
    const auto ipma = [&](int place) {
        return BmffBox("ipma", QByteArray(4, '\0') + QByteArray("\0\0\0\x01", 4) + entry(place));
    };
    struct Case {
        const char* name;
        GridExtras extras;
    };
    const Case cases[] = {
        {"the grid listed twice", {{quarter}, entry, 1, {}, {}}},
        {"a second ipma", {{quarter}, {}, 0, {}, ipma}},
        // Its first place a turn, where the first ipco has the grid's size.
        {"a second ipco", {{}, {}, 0, BmffBox("ipco", quarter), {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = GridHeic(source, {64, 64}, 80, {}, false, c.extras);
        ASSERT_FALSE(bytes.isEmpty());
        const QString path = dir.filePath("repeated.heic"), shown = dir.filePath("shown.png");
        WriteBytes(path, bytes);
        ASSERT_EQ(RunTool({"heif-convert", path, shown}), 0);
        const QImage theirs(shown);
        ASSERT_EQ(theirs.size(), QSize(200, 150)) << "libheif turned it";
        const QImage ours = LoadInChild(path);
        EXPECT_EQ(ours.size(), theirs.size()) << "turned";
        if (ours.size() == theirs.size()) {
            EXPECT_EQ(WorstWordGap(ours, theirs), 0);
        }
    }
}

// Deep pictures with alpha are read in planes, the alpha scaled by its own depth: the ramp
// comes out as made. (Debian's libheif 1.15 writes an alpha item only at the colour's depth,
// so these are the depths it can make.)
TEST(Open, HeicAlphaAtItsOwnDepth) {
    QTemporaryDir dir;
    const int h = 64;
    for (const int bits : {8, 10, 12}) {
        const int colour = bits, alpha = bits;
        SCOPED_TRACE(QStringLiteral("colour %1, alpha %2").arg(colour).arg(alpha).toStdString());
        const QByteArray heic = HeicWithAlphaRamp(16, h, colour, alpha);
        ASSERT_FALSE(heic.isEmpty());
        const QString path = dir.filePath("ramp.heic");
        WriteBytes(path, heic);
        const QImage opened = LoadInChild(path).convertToFormat(QImage::Format_RGBA64);
        ASSERT_EQ(opened.size(), QSize(16, h));
        int worst = 0;
        for (int y = 0; y < h; ++y) {
            const double want = 65535.0 * y / (h - 1);
            const int got = reinterpret_cast<const QRgba64*>(opened.constScanLine(y))[8].alpha();
            worst = std::max(worst, int(std::abs(got - want)));
        }
        // One step of the ramp, 1/63 of the range.
        EXPECT_LE(worst, 65535 / (h - 1)) << "alpha off by at most";
    }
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
            EXPECT_EQ(ColoursOf(opened), QColorSpace(QColorSpace::DisplayP3));
        else
            EXPECT_NE(ColoursOf(opened), QColorSpace(QColorSpace::DisplayP3));
    }
}

// An AVIF is converted a band of rows at a time: every row, at a band's edge too, is as
// avifdec converts the whole, at each subsampling and depth, with alpha, the height no
// multiple of a band. Stripes a few rows high make chroma change from one row to the next.
TEST(Open, AvifRowsAsAvifdecConvertsThem) {
    KADREL_REQUIRE_TOOL("avifenc");
    KADREL_REQUIRE_TOOL("avifdec");
    QTemporaryDir dir;
    QImage source(150, 203, QImage::Format_RGBA64);
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x)
            source.setPixelColor(x, y,
                                 QColor::fromHsv((y / 3 * 47) % 360, 200, 80 + x, 255 - x / 2));
    ASSERT_TRUE(source.save(dir.filePath("in.png")));
    struct Case {
        const char* depth;
        const char* subsampling;
    };
    const Case cases[] = {{"8", "420"}, {"10", "420"}, {"10", "422"}, {"8", "444"}, {"12", "420"}};
    for (const Case& c : cases) {
        const QString name = QStringLiteral("%1-%2").arg(c.subsampling, c.depth);
        SCOPED_TRACE(name.toStdString());
        const QString path = dir.filePath(name + ".avif"), shown = dir.filePath(name + ".png");
        ASSERT_EQ(RunTool({"avifenc", "-s", "10", "-d", c.depth, "-y", c.subsampling,
                           dir.filePath("in.png"), path}),
                  0);
        ASSERT_EQ(RunTool({"avifdec", path, shown}), 0);
        const QImage theirs(shown), ours = LoadInChild(path);
        ASSERT_EQ(ours.size(), source.size());
        ASSERT_EQ(theirs.size(), source.size());
        EXPECT_EQ(WorstWordGap(ours, theirs), 0);
    }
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

// A lossless JPEG XL of 50 MP and more opens through the decoder program, its 8 bits kept:
// libjxl's working set is counted, not guessed from the picture's.
TEST(Open, LargeLosslessJxlOpensAtItsDepth) {
    KADREL_REQUIRE_TOOL("cjxl");
    QTemporaryDir dir;
    const int w = 8700, h = 5800; // 50.5 MP
    QImage source(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(source.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgb(x * 255 / w, y * 255 / h, (x + y) & 255);
    }
    const QString png = dir.filePath("large.png");
    ASSERT_TRUE(source.save(png, "PNG", 0)); // fastest, least compressed
    const QString jxl = dir.filePath("large.jxl");
    ASSERT_EQ(RunTool({"cjxl", png, jxl, "-d", "0", "-e", "1"}), 0);
    const QImage opened = LoadInChild(jxl);
    ASSERT_EQ(opened.size(), QSize(w, h));
    EXPECT_FALSE(imageio::IsDeepFormat(opened.format()));
    EXPECT_TRUE(SamePixels(opened, source, QImage::Format_RGB32));
}
