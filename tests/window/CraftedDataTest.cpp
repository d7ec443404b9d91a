// What a file's colour profile and camera data can do to the window: nothing. Profiles made
// to cost (thousands of pipeline stages, tables claimed far larger than they are), damaged or
// of the wrong colour space open with the window answering throughout, and every trim saves,
// with a profile every reader takes or none. Orientation entries of every form leave a trim
// that shows upright.
#include "Fixtures.h"
#include "OpeningSupport.h"
#include "Support.h"

#include "selection/SelectionState.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QtEndian>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Appends in big-endian order, which both the ICC and the PNG format use, so the profile and chunk
// builders share these writers.
void Put32(QByteArray& b, uint32_t v) {
    char x[4];
    qToBigEndian(v, x);
    b.append(x, 4);
}
void Put16(QByteArray& b, uint16_t v) {
    char x[2];
    qToBigEndian(v, x);
    b.append(x, 2);
}
// Copies the float's bits into an integer, so that Put32 can write the IEEE 754 pattern big-endian
// without converting the value.
void PutFloat(QByteArray& b, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    Put32(b, v);
}
// Reads exactly four bytes, so shorter signatures need their padding spaces, as in "XYZ ". Put32
// then writes them back in the order they were typed.
uint32_t Sig(const char* s) {
    return qFromBigEndian<uint32_t>(s);
}

struct Tag {
    const char* sig;
    QByteArray data;
    int sameAs = -1; // shares another tag's data
    int64_t at = -1; // placed here rather than after the table
};

// A profile with a correct frame (header, tag table, lengths) around the tags given.
QByteArray Profile(const char* space, const char* pcs, const std::vector<Tag>& tags) {
    QByteArray head(128, '\0');
    QByteArray b;
    // Data starts after the 128-byte header, the four-byte tag count and twelve bytes for each
    // tag: 216 for the seven tags of MatrixTags.
    const int64_t tableEnd = 128 + 4 + 12 * int64_t(tags.size());
    std::vector<std::pair<int64_t, int64_t>> placed;
    QByteArray data;
    for (const Tag& t : tags) {
        // The index must name an earlier tag, since only those have a place yet. Both entries then
        // give the same offset and length.
        if (t.sameAs >= 0) {
            placed.push_back(placed[size_t(t.sameAs)]);
            continue;
        }
        // Only the length of such a tag's data counts. Its bytes are not written, and the entry
        // points at whatever the profile already holds there.
        if (t.at >= 0) {
            placed.emplace_back(t.at, t.data.size());
            continue;
        }
        // The place is noted before the data is added, and its length leaves out the padding. A
        // Gamma tag is listed as 14 bytes but takes 16, which keeps the next tag on a multiple of
        // four.
        placed.emplace_back(tableEnd + data.size(), t.data.size());
        data += t.data;
        while (data.size() % 4)
            data += '\0';
    }
    const auto size = uint32_t(tableEnd + data.size());
    QByteArray h;
    Put32(h, size);
    Put32(h, 0);
    Put32(h, 0x04300000);
    Put32(h, Sig("mntr"));
    Put32(h, Sig(space));
    Put32(h, Sig(pcs));
    // Brings the header from 24 to 36 bytes, where the format wants the "acsp" signature.
    h += QByteArray(12, '\0');
    Put32(h, Sig("acsp"));
    h += QByteArray(64 - h.size() + 4, '\0'); // to the intent's end
    // The illuminant, in 16.16 fixed point from offset 68: 0xF6D6 / 65536 is 0.9642.
    Put32(h, 0x0000F6D6);                     // D50
    Put32(h, 0x00010000);
    Put32(h, 0x0000D32D);
    h += QByteArray(128 - h.size(), '\0');
    b = h;
    Put32(b, uint32_t(tags.size()));
    for (size_t i = 0; i < tags.size(); ++i) {
        Put32(b, Sig(tags[i].sig));
        Put32(b, uint32_t(placed[i].first));
        Put32(b, uint32_t(placed[i].second));
    }
    return b + data;
}

// An XYZ tag of 20 bytes, its values in signed 16.16 fixed point and cut, not rounded. The step
// through int32_t keeps the bit pattern defined for a negative value too.
QByteArray Xyz(double x, double y, double z) {
    QByteArray b;
    Put32(b, Sig("XYZ "));
    Put32(b, 0);
    for (const double v : {x, y, z})
        Put32(b, uint32_t(int32_t(v * 65536)));
    return b;
}
// A curve with a count of one holds a single gamma in 8.8 fixed point: 2.2 * 256 is cut to 563,
// about 2.199.
QByteArray Gamma(double g) {
    QByteArray b;
    Put32(b, Sig("curv"));
    Put32(b, 0);
    Put32(b, 1);
    Put16(b, uint16_t(g * 256));
    return b;
}

// A matrix profile (sRGB's colorants and a gamma of 2.2), with more tags after its own.
std::vector<Tag> MatrixTags() {
    // The last two entries share the curve of entry 4, "rTRC". Further tags must therefore go
    // after these, or the index would point at another tag.
    return {{"wtpt", Xyz(0.9642, 1.0, 0.8249)},
            {"rXYZ", Xyz(0.4361, 0.2225, 0.0139)},
            {"gXYZ", Xyz(0.3851, 0.7169, 0.0971)},
            {"bXYZ", Xyz(0.1431, 0.0606, 0.7141)},
            {"rTRC", Gamma(2.2)},
            {"gTRC", {}, 4},
            {"bTRC", {}, 4}};
}

// A multi-process pipeline of `n` identity matrices, or of one curve set of `segments`.
QByteArray Pipeline(int n, int segments = 0) {
    std::vector<QByteArray> elements;
    // With segments given, `n` is not used and the pipeline has one element.
    if (segments > 0) {
        QByteArray set;
        Put32(set, Sig("cvst"));
        Put32(set, 0);
        Put16(set, 3);
        Put16(set, 3);
        QByteArray curve;
        Put32(curve, Sig("curf"));
        Put32(curve, 0);
        // The count is a 16-bit field, so `segments` can be at most 65535.
        Put16(curve, uint16_t(segments));
        Put16(curve, 0);
        // There is one breakpoint fewer than there are segments, in rising order. At 28 bytes a
        // segment and 4 a breakpoint, 60000 segments make a curve of about 1.9 MB.
        for (int i = 0; i < segments - 1; ++i)
            PutFloat(curve, float(i) / float(segments));
        for (int i = 0; i < segments; ++i) { // formula segments: y = x
            Put32(curve, Sig("parf"));
            Put32(curve, 0);
            Put16(curve, 0);
            Put16(curve, 0);
            for (const float v : {1.0f, 1.0f, 0.0f, 0.0f})
                PutFloat(curve, v);
        }
        // All three channels point at one curve, which starts after the set's 12-byte head and
        // three 8-byte entries, at 36.
        for (int c = 0; c < 3; ++c) {
            Put32(set, uint32_t(12 + 24));
            Put32(set, uint32_t(curve.size()));
        }
        set += curve;
        elements.push_back(set);
    } else {
        QByteArray m;
        Put32(m, Sig("matf"));
        Put32(m, 0);
        Put16(m, 3);
        Put16(m, 3);
        // Nine matrix values, then three offsets. `i % 4 == 0` picks 0, 4 and 8, the diagonal, and
        // the offsets stay zero.
        for (int i = 0; i < 12; ++i)
            PutFloat(m, i < 9 && i % 4 == 0 ? 1.0f : 0.0f);
        elements.assign(size_t(n), m);
    }
    QByteArray b;
    Put32(b, Sig("mpet"));
    Put32(b, 0);
    Put16(b, 3);
    Put16(b, 3);
    Put32(b, uint32_t(elements.size()));
    // Positions count from the tag's own start: 16 bytes of head, then 8 for each element. With
    // 4000 matrices of 60 bytes the first lies at 32016 and the tag takes 272016 bytes.
    int64_t at = 16 + 8 * int64_t(elements.size());
    for (const QByteArray& e : elements) {
        Put32(b, uint32_t(at));
        Put32(b, uint32_t(e.size()));
        at += e.size();
    }
    for (const QByteArray& e : elements)
        b += e;
    return b;
}

// A table from RGB to the PCS claiming 255 points an axis at 16 bits: 99 MB, in a few bytes.
QByteArray ClaimedTable() {
    QByteArray b;
    Put32(b, Sig("mAB "));
    Put32(b, 0);
    b += char(3);
    b += char(3);
    Put16(b, 0);
    // Five offsets follow, for B curves, matrix, M curves, table and A curves; zero means that
    // part is absent. The head is 32 bytes long, so the B curves start there.
    Put32(b, 32); // B curves
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, 32 + 36); // the table
    Put32(b, 0);
    // A curve with a count of zero is the identity and takes 12 bytes, hence the 36 added to find
    // the table.
    for (int i = 0; i < 3; ++i) {
        Put32(b, Sig("curv"));
        Put32(b, 0);
        Put32(b, 0);
    }
    // The table's head has 16 bytes for grid points, of which three are used, then the bytes per
    // sample. It claims 255 * 255 * 255 * 3 * 2 = 99488250 bytes, and 64 follow.
    b += QByteArray(3, char(255)) + QByteArray(13, '\0');
    b += char(2);
    b += QByteArray(3, '\0');
    b += QByteArray(64, '\x40');
    return b;
}

// The CRC-32 that PNG asks for, worked bit by bit: it starts from all ones and is inverted at the
// end. A wrong sum could make a reader drop the chunk before it looks at the profile.
uint32_t Crc(const QByteArray& bytes) {
    uint32_t c = 0xFFFFFFFF;
    for (const char ch : bytes) {
        c ^= uchar(ch);
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// The picture as a PNG with `icc` in its iCCP chunk, written here so that no library judges
// the profile on the way.
QByteArray PngWithProfile(const QImage& picture, const QByteArray& icc) {
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    picture.save(&out, "PNG");
    QByteArray body("iCCP");
    // A name ended by a zero byte, a zero for the compression method, then the zlib stream.
    // qCompress puts a four-byte length before its stream, which PNG does not have, so mid(4)
    // drops it.
    body += QByteArray("ICC profile") + '\0' + '\0' + qCompress(icc).mid(4);
    QByteArray chunk;
    // The length counts the data alone, without the chunk's four-byte type, while the CRC covers
    // both.
    Put32(chunk, uint32_t(body.size() - 4));
    chunk += body;
    Put32(chunk, Crc(body));
    // IHDR takes 25 bytes: length, type, 13 of data and CRC. The profile must come before the
    // image data, and here it does.
    return png.insert(8 + 25, chunk); // after the signature and IHDR
}

QString ToolSays(const QString& tool, const QStringList& args) {
    QProcess p;
    p.start(QStandardPaths::findExecutable(tool), args);
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Opens `path` through the dialog, and gives the longest the window's thread went without
// turning its event loop meanwhile, in milliseconds.
qint64 OpenWatching(FormFixture& fx, const QString& path) {
    // A timer due every 5 ms can fire only when the event loop turns, so the time between two
    // ticks shows how long the thread was busy.
    QElapsedTimer since;
    qint64 longest = 0;
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout,
                     [&] { longest = std::max(longest, since.restart()); });
    since.start();
    tick.start();
    OpenFromDialog(fx, path);
    // Counts a stretch in which the call itself blocked and no tick came. The clock is not
    // restarted, so a stretch that runs on into the wait is measured whole by the next tick.
    longest = std::max(longest, since.elapsed());
    WaitForOpen(fx.form());
    tick.stop();
    return longest;
}

// The whole picture trimmed and saved as `name`.
void SaveWhole(FormFixture& fx, const QString& name) {
    // Right and bottom lie one past the last pixel, so width and height select everything. The
    // selection is set directly, and the mouse release then passes through the window's own
    // handling. The dialog's answer must be queued before the click that asks for it.
    const QImage& picture = sel::WorkBitmap.Image();
    sel::SelectionState.SelLeft = 0;
    sel::SelectionState.SelTop = 0;
    sel::SelectionState.SelRight = picture.width();
    sel::SelectionState.SelBottom = picture.height();
    fx.Release(Qt::LeftButton, 0, 0);
    fx.dialogAnswers = QStringList{fx.TempPath(name)};
    QTest::mouseClick(fx.form().Button3, Qt::LeftButton);
    WaitForSave(fx.form());
}

} // namespace

TEST(CraftedData, NoProfileFreezesTheWindowOrStopsASave) {
    if (QStandardPaths::findExecutable("exiftool").isEmpty() ||
        QStandardPaths::findExecutable("convert").isEmpty())
        KADREL_CANNOT_RUN("exiftool and ImageMagick are needed");
    QByteArray random(3000, '\0');
    // A fixed seed gives the same bytes on every run. The top byte of each step is taken, because
    // the low bits of such a generator repeat after few steps.
    uint32_t seed = 12345;
    for (char& c : random)
        c = char((seed = seed * 1103515245 + 12345) >> 24);
    const auto with = [](std::vector<Tag> extra) {
        std::vector<Tag> tags = MatrixTags();
        tags.insert(tags.end(), extra.begin(), extra.end());
        return Profile("RGB ", "XYZ ", tags);
    };
    const QByteArray matrix = with({});
    struct Case {
        const char* name;
        QByteArray icc;
        bool kept; // a sound RGB profile, which saved files carry
    };
    // Sound RGB profiles must come back byte for byte, whatever their extra tag costs to read.
    // Grey and CMYK ones do not fit the RGB pixels, so nothing may be kept of them. The cut one
    // has 292 bytes while its header still says 312.
    const Case cases[] = {
        {"a matrix profile", matrix, true},
        {"4000 pipeline stages", with({{"D2B0", Pipeline(4000)}}), true},
        {"curves of 60000 segments", with({{"D2B0", Pipeline(1, 60000)}}), true},
        {"a table claimed 99 MB", with({{"A2B0", ClaimedTable()}}), true},
        {"a tag over the header", with({{"chad", QByteArray(36, '\0'), -1, 16}}), true},
        {"a grey profile",
         Profile("GRAY", "XYZ ", {{"wtpt", Xyz(0.9642, 1.0, 0.8249)}, {"kTRC", Gamma(2.2)}}),
         false},
        {"a CMYK profile", Profile("CMYK", "Lab ", {{"wtpt", Xyz(0.9642, 1.0, 0.8249)}}), false},
        {"cut short", matrix.left(matrix.size() - 20), false},
        {"random bytes", random, false},
    };
    FormFixture fx;
    TForm1& f = fx.form();
    const QImage picture = PatternImage(64, 48, QImage::Format_RGB32);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = fx.TempPath(QStringLiteral("crafted.png"));
        WriteBytes(path, PngWithProfile(picture, c.icc));
        EXPECT_LT(OpenWatching(fx, path), 1000) << "the window stopped answering";
        ASSERT_EQ(f.Label10->text(), path);
        EXPECT_TRUE(SamePixels(sel::WorkBitmap.Image(), picture, QImage::Format_RGB32));
        for (const char* name : {"trim.png", "trim.jpg", "trim.tif"}) {
            SCOPED_TRACE(name);
            // The names are used again for each profile, so a file left from the last case would
            // pass for this one's save.
            QFile::remove(fx.TempPath(name));
            fx.messages.clear();
            SaveWhole(fx, name);
            EXPECT_TRUE(fx.messages.isEmpty()) << fx.messages.join(' ').toStdString();
            const QString saved = fx.TempPath(name);
            ASSERT_TRUE(QFile::exists(saved));
            const QString checked = ToolSays("exiftool", {"-validate", "-warning", "-a", saved});
            // Only complaints that mention ICC count; exiftool may warn of other things in a file.
            EXPECT_FALSE(checked.contains("ICC", Qt::CaseInsensitive)) << checked.toStdString();
            QProcess magick;
            // Writes out just the embedded profile, so a file without one gives no bytes, which
            // matches the empty array expected below.
            magick.start(QStandardPaths::findExecutable("convert"), {saved, "icc:-"});
            magick.waitForFinished(60000);
            const QByteArray kept = magick.readAllStandardOutput();
            EXPECT_EQ(kept, c.kept ? c.icc : QByteArray());
        }
    }
}

namespace {

struct Entry {
    uint16_t tag, type;
    uint32_t count;
    QByteArray value; // four bytes or fewer, in place
};

// A little-endian TIFF structure of one directory of `entries`.
QByteArray ExifBlock(const std::vector<Entry>& entries) {
    // The length is given because the mark ends in a zero byte. "II" declares little-endian order,
    // so this block has its own writers instead of Put16 and Put32.
    QByteArray b("II*\0", 4);
    const auto le32 = [&](uint32_t v) {
        char x[4];
        qToLittleEndian(v, x);
        b.append(x, 4);
    };
    const auto le16 = [&](uint16_t v) {
        char x[2];
        qToLittleEndian(v, x);
        b.append(x, 2);
    };
    // The directory starts at 8, right after the mark and this offset, counted from the block's
    // start and not the JPEG's.
    le32(8);
    le16(uint16_t(entries.size()));
    for (const Entry& e : entries) {
        le16(e.tag);
        le16(e.type);
        le32(e.count);
        // Values sit at the front of the four-byte field, filled up with zeros; longer ones are
        // cut, as nothing here writes values elsewhere.
        b += e.value.leftJustified(4, '\0', true);
    }
    // A zero offset to the next directory ends the chain.
    le32(0);
    return b;
}

QByteArray Le16s(std::initializer_list<uint16_t> values) {
    QByteArray b;
    for (const uint16_t v : values) {
        char x[2];
        qToLittleEndian(v, x);
        b.append(x, 2);
    }
    return b;
}

} // namespace

TEST(CraftedData, EveryFormOfOrientationLeavesAnUprightTrim) {
    if (QStandardPaths::findExecutable("exiftool").isEmpty() ||
        QStandardPaths::findExecutable("convert").isEmpty())
        KADREL_CANNOT_RUN("exiftool and ImageMagick are needed");
    // The count includes the closing zero, so three letters just fill the field.
    const Entry makeEntry{0x010F, 2, 4, QByteArray("Acm\0", 4)};
    struct Case {
        const char* name;
        std::vector<Entry> entries;
    };
    // Orientation 6 asks for a quarter turn and 3 for a half turn. As a long, 6 is written as the
    // shorts 6 and 0, low half first. The last case gives the tag twice with different values, and
    // the test does not say which should win, only that saved files look as the window does.
    const Case cases[] = {
        {"a short", {makeEntry, {0x0112, 3, 1, Le16s({6})}}},
        {"two shorts", {makeEntry, {0x0112, 3, 2, Le16s({6, 6})}}},
        {"a long", {makeEntry, {0x0112, 4, 1, Le16s({6, 0})}}},
        {"a long, then a short",
         {makeEntry, {0x0112, 4, 1, Le16s({6, 0})}, {0x0112, 3, 1, Le16s({3})}}},
    };
    FormFixture fx;
    TForm1& f = fx.form();
    // Twice as wide as high, so that a quarter turn shows in the size: 80 x 40 becomes 40 x 80.
    QByteArray jpeg;
    {
        QBuffer out(&jpeg);
        out.open(QIODevice::WriteOnly);
        PatternImage(80, 40, QImage::Format_RGB32).save(&out, "JPEG", 95);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray exif = QByteArray("Exif\0\0", 6) + ExifBlock(c.entries);
        QByteArray app1("\xFF\xE1", 2);
        // The segment's length counts its own two bytes but not the marker. With two entries the
        // Exif data is 6 + 38 = 44 bytes, so 46 is written.
        app1 += char((exif.size() + 2) >> 8);
        app1 += char((exif.size() + 2) & 0xFF);
        const QString path = fx.TempPath("turned.jpg");
        // Goes right after the two-byte start marker, into a copy, so that each case begins from
        // the JPEG without Exif data.
        WriteBytes(path, QByteArray(jpeg).insert(2, app1 + exif));
        OpenFromDialog(fx, path);
        WaitForOpen(f);
        ASSERT_EQ(f.Label10->text(), path);
        const QImage shown = sel::WorkBitmap.Image().convertToFormat(QImage::Format_RGB32);
        for (const char* name : {"upright.jpg", "upright.png"}) {
            SCOPED_TRACE(name);
            fx.messages.clear();
            SaveWhole(fx, name);
            ASSERT_TRUE(fx.messages.isEmpty());
            const QString saved = fx.TempPath(name);
            const QString orientation = ToolSays("exiftool", {"-s3", "-n", "-Orientation", saved});
            // No entry and a value of 1 both tell a viewer not to turn the picture; -n makes
            // exiftool print the number instead of words.
            EXPECT_TRUE(orientation.isEmpty() || orientation == "1") << orientation.toStdString();
            // The maker's name must survive, so dropping all the camera data would not pass as a
            // way to get rid of the orientation.
            EXPECT_EQ(ToolSays("exiftool", {"-s3", "-Make", saved}), "Acm");
            QProcess magick;
            // Turns the picture as its tag says, like a viewer that obeys it. A tag left over on
            // pixels already turned would turn them twice and show here.
            magick.start(QStandardPaths::findExecutable("convert"),
                         {saved, "-auto-orient", "png:-"});
            magick.waitForFinished(60000);
            const QImage upright = QImage::fromData(magick.readAllStandardOutput())
                                       .convertToFormat(QImage::Format_RGB32);
            ASSERT_EQ(upright.size(), shown.size());
            // A turned picture differs in size, or where square, far more than JPEG's loss.
            EXPECT_LE(WorstChannelGap(upright, shown), QString(name).endsWith("png") ? 0 : 32);
        }
    }
}
