/*
 * Writes a 32-bit BMP with straight alpha: a 138-byte header built in memory, then the rows one at
 * a time, giving up at the first short write.
 */
#include "Encoders.h"

#include <QtEndian>
#include <vector>

namespace encoder {

namespace {

void Put16(std::vector<uchar>& b, uint16_t v) {
    b.push_back(uchar(v));
    b.push_back(uchar(v >> 8));
}
// Low byte first on any host: 138 becomes 8A 00 00 00.
void Put32(std::vector<uchar>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uchar(v >> (8 * i)));
}

} // namespace

// BITMAPV5HEADER with BI_BITFIELDS masks, rows bottom-up: the layout readers take alpha from.
bool WriteBmpWithAlpha(const QImage& source, QIODevice& out) {
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const uint32_t w = uint32_t(image.width()), h = uint32_t(image.height());
    // Widened before multiplying: 65536 by 65536 pixels would wrap to 0 in 32 bits and pass the
    // check below, which keeps the whole file's size within its 32-bit header field.
    const uint64_t pixels = uint64_t(w) * h * 4;
    if (pixels > 0xFFFFFFFFull - 138)
        return false;
    std::vector<uchar> hdr;
    hdr.reserve(138);
    hdr.push_back('B');
    hdr.push_back('M');
    Put32(hdr, uint32_t(138 + pixels));
    Put32(hdr, 0);
    // The pixels start after the 14-byte file header and the 124-byte one that follows it.
    Put32(hdr, 138);
    Put32(hdr, 124); // header size
    Put32(hdr, w);
    Put32(hdr, h);
    Put16(hdr, 1);
    Put16(hdr, 32);
    Put32(hdr, 3); // BI_BITFIELDS
    Put32(hdr, uint32_t(pixels));
    Put32(hdr, 2835); // 72 dpi
    Put32(hdr, 2835);
    Put32(hdr, 0);
    Put32(hdr, 0);
    Put32(hdr, 0x00FF0000u);
    Put32(hdr, 0x0000FF00u);
    Put32(hdr, 0x000000FFu);
    Put32(hdr, 0xFF000000u);
    Put32(hdr, 0x73524742u);             // 'sRGB'
    hdr.resize(hdr.size() + 36 + 12, 0); // endpoints and gamma, unused for sRGB
    Put32(hdr, 4);                       // LCS_GM_IMAGES
    Put32(hdr, 0);
    Put32(hdr, 0);
    Put32(hdr, 0);
    if (out.write(reinterpret_cast<const char*>(hdr.data()), qint64(hdr.size())) != 138)
        return false;
    std::vector<uchar> row(size_t(w) * 4);
    for (int y = int(h) - 1; y >= 0; --y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        // Little-endian order matches the masks: 0x80FF0000, a half-clear red, goes out as 00 00
        // FF 80. Four-byte pixels need no row padding.
        for (uint32_t x = 0; x < w; ++x)
            qToLittleEndian<uint32_t>(line[x], row.data() + x * 4);
        if (out.write(reinterpret_cast<const char*>(row.data()), qint64(row.size())) !=
            qint64(row.size()))
            return false;
    }
    return true;
}

} // namespace encoder
