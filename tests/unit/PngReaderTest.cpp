// The PNG reader against libpng, through ImageMagick: the same samples for every layout the
// format has, and the same files refused.
#include "Fixtures.h"

#include "base/Exception.h"
#include "open/DecoderProgram.h"
#include "open/Decoding.h"
#include "readers/Decode.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <vector>
#include <zlib.h>

namespace {

// ImageMagick's (libpng's) decode of `path` as 16-bit RGBA samples, and its size; nothing
// when it refuses the file.
struct Theirs {
    QSize size;
    QByteArray rgba16;
};
std::optional<Theirs> MagickDecode(const QString& path) {
    const QString convert = QStandardPaths::findExecutable(QStringLiteral("convert"));
    QProcess im;
    // Labelled sRGB whatever gAMA says, so that the samples come out as stored.
    im.start(convert, {QStringLiteral("PNG:") + path, "-set", "colorspace", "sRGB", "-format",
                       "%w %h\n", "-write", "info:-", "-depth", "16", "RGBA:-"});
    im.waitForFinished(60000);
    const QByteArray out = im.readAllStandardOutput();
    const qsizetype line = out.indexOf('\n');
    if (im.exitStatus() != QProcess::NormalExit || im.exitCode() != 0 || line < 0)
        return std::nullopt;
    const QList<QByteArray> wh = out.left(line).split(' ');
    Theirs t{QSize(wh.value(0).toInt(), wh.value(1).toInt()), out.mid(line + 1)};
    if (t.size.isEmpty() || t.rgba16.size() != qsizetype(t.size.width()) * t.size.height() * 8)
        return std::nullopt;
    return t;
}

std::optional<QImage> OursDecode(const QString& path) {
    try {
        return decoder::LoadImageFile(path, 16384);
    } catch (const base::Exception&) {
        return std::nullopt;
    }
}

// Where ours and theirs first differ: alpha everywhere, colour where a pixel is not wholly
// transparent (what hides under alpha 0 is nobody's to see). Empty when they agree.
QString FirstDifference(const QImage& ours, const Theirs& theirs) {
    if (ours.size() != theirs.size)
        return QStringLiteral("size %1x%2, theirs %3x%4")
            .arg(ours.width())
            .arg(ours.height())
            .arg(theirs.size.width())
            .arg(theirs.size.height());
    const QImage mine = ours.convertToFormat(QImage::Format_RGBA64);
    const auto* their = reinterpret_cast<const uchar*>(theirs.rgba16.constData());
    for (int y = 0; y < mine.height(); ++y) {
        const auto* row = reinterpret_cast<const uint16_t*>(mine.constScanLine(y));
        for (int x = 0; x < mine.width(); ++x) {
            const uchar* t = their + (qsizetype(y) * mine.width() + x) * 8;
            uint16_t want[4];
            for (int k = 0; k < 4; ++k)
                want[k] = qFromLittleEndian<uint16_t>(t + 2 * k);
            const uint16_t* got = row + 4 * x;
            const bool same =
                got[3] == want[3] &&
                (want[3] == 0 || (got[0] == want[0] && got[1] == want[1] && got[2] == want[2]));
            if (!same)
                return QStringLiteral("at %1,%2: %3 %4 %5 %6, theirs %7 %8 %9 %10")
                    .arg(x)
                    .arg(y)
                    .arg(got[0])
                    .arg(got[1])
                    .arg(got[2])
                    .arg(got[3])
                    .arg(want[0])
                    .arg(want[1])
                    .arg(want[2])
                    .arg(want[3]);
        }
    }
    return {};
}

// A PNG as its chunks, to be damaged one way or another and put together again with fresh
// checksums (unless a test breaks one).
struct PngChunk {
    QByteArray type, data;
    bool badCrc = false;
};

std::vector<PngChunk> ChunksOf(const QByteArray& png) {
    std::vector<PngChunk> chunks;
    for (qsizetype at = 8; at + 12 <= png.size();) {
        const auto length = qsizetype(qFromBigEndian<quint32>(png.constData() + at));
        chunks.push_back({png.mid(at + 4, 4), png.mid(at + 8, length)});
        at += length + 12;
    }
    return chunks;
}

QByteArray Joined(const std::vector<PngChunk>& chunks) {
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    for (const PngChunk& c : chunks) {
        char be[4];
        qToBigEndian<quint32>(quint32(c.data.size()), be);
        png.append(be, 4);
        const QByteArray body = c.type + c.data;
        png.append(body);
        quint32 crc =
            quint32(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size())));
        if (c.badCrc)
            crc ^= 1;
        qToBigEndian<quint32>(crc, be);
        png.append(be, 4);
    }
    return png;
}

// One IDAT split in `parts` chunks.
std::vector<PngChunk> SplitIdat(std::vector<PngChunk> chunks, int parts) {
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].type != "IDAT")
            continue;
        const QByteArray all = chunks[i].data;
        chunks.erase(chunks.begin() + qsizetype(i));
        const qsizetype step = (all.size() + parts - 1) / parts;
        for (int p = parts - 1; p >= 0; --p)
            if (p * step < all.size())
                chunks.insert(chunks.begin() + qsizetype(i), {"IDAT", all.mid(p * step, step)});
        break;
    }
    return chunks;
}

qsizetype IndexOf(const std::vector<PngChunk>& chunks, const char* type, int nth = 0) {
    for (size_t i = 0; i < chunks.size(); ++i)
        if (chunks[i].type == type && nth-- == 0)
            return qsizetype(i);
    return -1;
}

// A zlib stream's first two bytes set to `cmf` and the flag bits `flags`, with the check
// bits that make the pair a multiple of 31, as RFC 1950 has it.
void SetZlibHeader(QByteArray& stream, uchar cmf, uchar flags) {
    uchar flg = uchar(flags | (uchar(stream[1]) & 0xC0));
    flg = uchar(flg + (31 - (cmf * 256 + flg) % 31) % 31);
    stream[0] = char(cmf);
    stream[1] = char(flg);
}

} // namespace

// Every layout of the PNG suite and libpng's own interlaced set: grey, colour, palette, grey
// and colour with alpha, at every depth each allows, each filter type, both interlace
// methods, odd sizes, tRNS colours, chunk orders and compression levels: the samples libpng
// gives, exactly.
TEST(PngReader, GivesLibpngsSamplesForEveryLayout) {
    if (!HaveCorpus())
        KADREL_CANNOT_RUN("the shared corpus is not here");
    KADREL_REQUIRE_TOOL("convert");
    int compared = 0;
    for (const char* folder : {"valid/png/pngsuite", "valid/png/libpng-interlaced"}) {
        QDirIterator it(Corpus(QString::fromLatin1(folder)), {"*.png"}, QDir::Files);
        while (it.hasNext()) {
            const QString path = it.next();
            SCOPED_TRACE(path.toStdString());
            const std::optional<Theirs> theirs = MagickDecode(path);
            const std::optional<QImage> ours = OursDecode(path);
            ASSERT_EQ(ours.has_value(), theirs.has_value());
            if (!ours)
                continue;
            EXPECT_EQ(FirstDifference(*ours, *theirs).toStdString(), "");
            ++compared;
        }
    }
    EXPECT_GT(compared, 150) << "the suite is not all there";
}

// A file damaged or put together out of order, made from a whole one of each kind: opened
// or refused as libpng does, and where opened, with libpng's samples.
TEST(PngReader, RefusesWhatLibpngRefuses) {
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    const QImage colour = PatternImage(64, 48, QImage::Format_RGB32);
    const QImage indexed = colour.convertToFormat(QImage::Format_Indexed8);
    const auto encoded = [](const QImage& image) {
        QByteArray bytes;
        QBuffer out(&bytes);
        out.open(QIODevice::WriteOnly);
        image.save(&out, "PNG");
        return ChunksOf(bytes);
    };
    const std::vector<PngChunk> plain = SplitIdat(encoded(colour), 4);
    const std::vector<PngChunk> palette = encoded(indexed);
    using Damage = std::function<void(std::vector<PngChunk>&)>;
    struct Case {
        const char* name;
        const std::vector<PngChunk>& from;
        Damage damage;
    };
    const Case cases[] = {
        {"whole", plain, [](auto&) {}},
        {"IDAT checksum", plain, [](auto& c) { c[size_t(IndexOf(c, "IDAT", 1))].badCrc = true; }},
        {"IHDR checksum", plain, [](auto& c) { c[0].badCrc = true; }},
        {"ancillary checksum", plain,
         [](auto& c) {
             c.insert(c.begin() + 1, {"tEXt", QByteArray("Title\0x", 7), true});
         }},
        {"IDAT cut short", plain,
         [](auto& c) {
             auto& last = c[size_t(IndexOf(c, "IDAT", 3))].data;
             last.chop(last.size() / 2);
         }},
        {"an IDAT left out", plain, [](auto& c) { c.erase(c.begin() + IndexOf(c, "IDAT", 2)); }},
        {"IDATs apart", plain,
         [](auto& c) {
             c.insert(c.begin() + IndexOf(c, "IDAT", 2), {"tEXt", QByteArray("a\0b", 3)});
         }},
        {"IHDR not first", plain, [](auto& c) { std::swap(c[0], c[1]); }},
        {"two IHDR", plain, [](auto& c) { c.insert(c.begin() + 1, c[0]); }},
        {"unknown critical chunk", plain,
         [](auto& c) {
             c.insert(c.begin() + 1, {"WHAT", "x"});
         }},
        {"unknown ancillary chunk", plain,
         [](auto& c) {
             c.insert(c.begin() + 1, {"whAt", "x"});
         }},
        {"bad filter type", plain,
         [](auto& c) {
             const int i = int(IndexOf(c, "IDAT"));
             QByteArray raw(1 + 64 * 3, '\0');
             raw[0] = 7;
             QByteArray z(256, '\0');
             uLongf n = uLongf(z.size());
             compress(reinterpret_cast<Bytef*>(z.data()), &n,
                      reinterpret_cast<const Bytef*>(raw.constData()), uLong(raw.size()));
             c[size_t(i)].data = z.left(qsizetype(n));
         }},
        {"no IEND", plain, [](auto& c) { c.pop_back(); }},
        {"palette whole", palette, [](auto&) {}},
        {"no PLTE", palette, [](auto& c) { c.erase(c.begin() + IndexOf(c, "PLTE")); }},
        {"PLTE after IDAT", palette,
         [](auto& c) {
             const PngChunk plte = c[size_t(IndexOf(c, "PLTE"))];
             c.erase(c.begin() + IndexOf(c, "PLTE"));
             c.insert(c.begin() + IndexOf(c, "IEND"), plte);
         }},
        {"tRNS before PLTE", palette,
         [](auto& c) {
             c.insert(c.begin() + IndexOf(c, "PLTE"), {"tRNS", "\x10\x80"});
         }},
        {"tRNS after PLTE", palette,
         [](auto& c) {
             c.insert(c.begin() + IndexOf(c, "PLTE") + 1, {"tRNS", "\x10\x80"});
         }},
        // libpng keeps the first of two, and passes over the second.
        {"two tRNS, palette", palette,
         [](auto& c) {
             c.insert(c.begin() + IndexOf(c, "PLTE") + 1, {"tRNS", "\xFF\x00"});
             c.insert(c.begin() + IndexOf(c, "PLTE") + 1, {"tRNS", "\x10\x80"});
         }},
        {"two tRNS, colour", plain,
         [&colour](auto& c) {
             // Each makes one pixel's colour transparent: the first (1, 0), the second (2, 0).
             const auto key = [&colour](int x) {
                 const QRgb p = colour.pixel(x, 0);
                 const char k[6] = {0, char(qRed(p)), 0, char(qGreen(p)), 0, char(qBlue(p))};
                 return QByteArray(k, 6);
             };
             c.insert(c.begin() + 1, {"tRNS", key(2)});
             c.insert(c.begin() + 1, {"tRNS", key(1)});
         }},
        {"empty PLTE, colour", plain,
         [](auto& c) {
             c.insert(c.begin() + 1, {"PLTE", ""});
         }},
        // zlib's header: a window over 32 KiB, or a preset dictionary, is refused by zlib.
        {"zlib window of 64 KiB", plain,
         [](auto& c) { SetZlibHeader(c[size_t(IndexOf(c, "IDAT"))].data, 0x88, 0); }},
        {"zlib preset dictionary", plain,
         [](auto& c) { SetZlibHeader(c[size_t(IndexOf(c, "IDAT"))].data, 0x78, 0x20); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PngChunk> chunks = c.from;
        c.damage(chunks);
        const QString path = dir.filePath(QStringLiteral("damaged.png"));
        WriteBytes(path, Joined(chunks));
        const std::optional<Theirs> theirs = MagickDecode(path);
        const std::optional<QImage> ours = OursDecode(path);
        ASSERT_EQ(ours.has_value(), theirs.has_value());
        if (ours) {
            EXPECT_EQ(FirstDifference(*ours, *theirs).toStdString(), "");
        }
    }
}

// An interlaced picture large enough to show its first pass while the rest comes, through the
// decoder program (where the pass is spread over the whole picture first): at the end,
// libpng's samples exactly, 8 and 16 bits.
TEST(PngReader, AnInterlacedPictureEndsExactAfterItsFirstPass) {
    KADREL_REQUIRE_TOOL("convert");
    QTemporaryDir dir;
    opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
    for (const char* depth : {"8", "16"}) {
        SCOPED_TRACE(depth);
        const QString path = dir.filePath(QStringLiteral("interlaced-%1.png").arg(depth));
        QProcess im;
        im.start(
            QStandardPaths::findExecutable("convert"),
            {"-size", "1203x997", "plasma:fractal", "-depth", depth, "-interlace", "PNG", path});
        ASSERT_TRUE(im.waitForFinished(60000));
        const std::optional<Theirs> theirs = MagickDecode(path);
        ASSERT_TRUE(theirs.has_value());
        opening::Decoding decoding(path, 16384, false);
        EXPECT_EQ(FirstDifference(decoding.Result(), *theirs).toStdString(), "");
    }
}
