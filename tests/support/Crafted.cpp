#include "Crafted.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

namespace {

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

QByteArray PngHeader(uint32_t w, uint32_t h) {
    QByteArray ihdr("IHDR");
    for (uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8)
            ihdr.append(char((v >> s) & 0xFF));
    ihdr.append("\x08\x06\x00\x00\x00", 5);
    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    out.append("\x00\x00\x00\x0d", 4);
    out.append(ihdr);
    out.append("\x00\x00\x00\x00", 4); // CRC left wrong: the size must be refused before it
    return out;
}

// A noisy 64 x 64 JPEG, progressive or baseline, as ImageMagick writes it.
QByteArray SmallJpeg(bool progressive) {
    QTemporaryDir dir;
    const QString path = dir.filePath("small.jpg");
    QProcess im;
    QStringList args{"-size", "64x64", "xc:", "+noise", "Random", "-quality", "90"};
    if (progressive)
        args << "-interlace"
             << "JPEG";
    im.start(QStandardPaths::findExecutable("convert"), args << path);
    im.waitForFinished(30000);
    return ReadAll(path);
}

// The same bytes with the frame header claiming another size.
QByteArray WithJpegSize(QByteArray jpeg, uint16_t w, uint16_t h) {
    for (qsizetype i = 2; i + 9 < jpeg.size(); ++i)
        if (uchar(jpeg[i]) == 0xFF && (uchar(jpeg[i + 1]) == 0xC0 || uchar(jpeg[i + 1]) == 0xC2)) {
            jpeg[i + 5] = char(h >> 8);
            jpeg[i + 6] = char(h);
            jpeg[i + 7] = char(w >> 8);
            jpeg[i + 8] = char(w);
            break;
        }
    return jpeg;
}

QByteArray CutAfterFirstScanHeader(const QByteArray& jpeg) {
    const qsizetype sos = jpeg.indexOf(QByteArray("\xFF\xDA", 2));
    if (sos < 0)
        return {};
    const int length = uchar(jpeg[sos + 2]) << 8 | uchar(jpeg[sos + 3]);
    return jpeg.left(sos + 2 + length);
}

// A photo cut in half with an end marker added.
QByteArray HalfAPhoto() {
    QTemporaryDir dir;
    const QString path = dir.filePath("photo.jpg");
    QProcess im;
    im.start(QStandardPaths::findExecutable("convert"),
             {"-size", "640x480", "plasma:fractal", "-quality", "90", path});
    im.waitForFinished(30000);
    const QByteArray whole = ReadAll(path);
    return whole.left(whole.size() / 2) + QByteArray("\xFF\xD9", 2);
}

QByteArray ManyScansJpeg(int scans, int components) {
    // 8 x 8, all coefficients zero: each scan's data is a single code bit per block.
    QByteArray j("\xFF\xD8", 2);
    auto segment = [&](uchar marker, const QByteArray& body) {
        j += char(0xFF);
        j += char(marker);
        j += char((body.size() + 2) >> 8);
        j += char(body.size() + 2);
        j += body;
    };
    segment(0xDB, QByteArray(1, 0) + QByteArray(64, 1));
    QByteArray frame("\x08\x00\x08\x00\x08", 5);
    frame += char(components);
    for (int c = 1; c <= components; ++c)
        frame += QByteArray(1, char(c)) + QByteArray("\x11\x00", 2);
    segment(0xC2, frame);
    // DC and AC tables alike: one symbol, 0, with the one-bit code 0.
    const QByteArray table = QByteArray(1, 1) + QByteArray(15, 0) + QByteArray(1, 0);
    segment(0xC4, QByteArray(1, 0x00) + table + QByteArray(1, 0x10) + table);
    auto scan = [&](int ss, int se, int ah, int al) {
        // The DC band of every component in one scan, a bit each; each AC band of the first.
        const int in = ss == 0 ? components : 1;
        QByteArray head(1, char(in));
        for (int c = 1; c <= in; ++c)
            head += QByteArray(1, char(c)) + QByteArray(1, 0);
        segment(0xDA, head + char(ss) + char(se) + char(ah << 4 | al));
        j += char(0xFF >> in); // the code bits, 0, then padding of ones
    };
    // A valid progression: each band first at a shift of 10, then refined bit by bit.
    int made = 0;
    for (int k = 0; k < 64 && made < scans; ++k)
        for (int al = 10; al >= 0 && made < scans; --al, ++made)
            scan(k, k, al == 10 ? 0 : al + 1, al);
    j += QByteArray("\xFF\xD9", 2);
    return j;
}
