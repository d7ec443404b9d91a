/*
 * Recognises TGA files by their header fields and decodes them into a 32-bit picture, raw or
 * run-length, from grey, true-colour or mapped pixels. The recognition test also proves that the
 * header, the id field and the colour map lie inside the file, and the decoder reads them on the
 * strength of that without checking again. Decoding is one pass over the bytes: packets give runs,
 * each stored pixel becomes a colour, and each colour goes either straight to its place in the
 * picture or into a line that feeds the shrinker.
 */
#include "ByteReader.h"
#include "Reader.h"
#include "RowShrinker.h"

#include <cstring>
#include <optional>
#include <vector>

namespace decoder {

using namespace imageio; // the kept formats, the hand-over

namespace {

// The fixed header; TGA has no signature, so its fields are all there is to recognise it by.
struct TgaHeader {
    uint8_t idLength, mapType, type;
    uint16_t mapFirst, mapLength;
    uint8_t mapBits;
    uint16_t width, height;
    uint8_t bits, descriptor;
};

constexpr size_t kHeaderBytes = 18;

// Needs at least 18 bytes, which TgaLooksRight checks first. Bytes 8 to 11 are passed over.
TgaHeader Read(const ByteReader& r) {
    return {r.U8(0), r.U8(1),   r.U8(2),   r.U16(3), r.U16(5),
            r.U8(7), r.U16(12), r.U16(14), r.U8(16), r.U8(17)};
}

bool Mapped(const TgaHeader& h) {
    return (h.type & 7) == 1;
}
bool Grey(const TgaHeader& h) {
    return (h.type & 7) == 3;
}
bool Rle(const TgaHeader& h) {
    return h.type & 8;
}

int AlphaBits(const TgaHeader& h) {
    return h.descriptor & 0x0F;
}

// A colour from `bytes` little-endian bytes of 15/16, 24 or 32 bits.
QRgb Colour(const uchar* p, int bits, bool alpha) {
    switch (bits) {
    case 15:
    case 16: {
        const unsigned v = unsigned(p[0]) | unsigned(p[1]) << 8;
        // Spreads 0 to 31 over 0 to 255, rounding down: 31 gives 255 and 16 gives 131.
        const auto c5 = [](unsigned x) { return int((x & 31) * 255 / 31); };
        return qRgba(c5(v >> 10), c5(v >> 5), c5(v),
                     alpha && bits == 16 && !(v & 0x8000) ? 0 : 255);
    }
    case 24:
        return qRgb(p[2], p[1], p[0]);
    default:
        return qRgba(p[2], p[1], p[0], alpha ? p[3] : 255);
    }
}

} // namespace

bool TgaLooksRight(const uchar* d, size_t n) {
    if (n < kHeaderBytes)
        return false;
    const TgaHeader h = Read(ByteReader(d, n));
    const uint8_t kind = h.type & ~8;
    // Leaves types 1, 2 and 3 and their run-length forms 9, 10 and 11.
    if (h.mapType > 1 || (kind != 1 && kind != 2 && kind != 3) || (h.type & ~11) != 0)
        return false;
    if (h.width == 0 || h.height == 0 || (h.descriptor & 0xC0) != 0)
        return false;
    if (Mapped(h)) {
        if (h.mapType != 1 || h.mapLength == 0 || (h.bits != 8 && h.bits != 16) ||
            (h.mapBits != 15 && h.mapBits != 16 && h.mapBits != 24 && h.mapBits != 32))
            return false;
    } else if (h.mapType != 0 || h.mapLength != 0) {
        return false;
    } else if (Grey(h) ? h.bits != 8
                       : (h.bits != 15 && h.bits != 16 && h.bits != 24 && h.bits != 32)) {
        return false;
    }
    // Entry bits round up to whole bytes, so 15 bits take two. With no id and 256 entries of 24
    // bits, the pixels start at 18 + 768 = 786.
    const size_t dataStart =
        kHeaderBytes + h.idLength + size_t(h.mapLength) * ((h.mapBits + 7) / 8);
    // Must come before the subtraction below, which is unsigned and would wrap to a huge
    // remainder.
    if (dataStart > n)
        return false;
    // Uncompressed pixels have a size to check; run-length data is checked as it is read.
    return Rle(h) || n - dataStart >= size_t(h.width) * h.height * ((h.bits + 7) / 8);
}

namespace {

class TgaReading : public Reading {
public:
    explicit TgaReading(const Source& s) : s_(s) {}
    std::optional<Header> ReadHeader(Budget& budget) override {
        // Decode indexes the header and the colour map unchecked, so nothing may be admitted
        // without this test.
        if (!TgaLooksRight(s_.data, s_.size))
            return std::nullopt;
        const TgaHeader h = Read(ByteReader(s_.data, s_.size));
        Header header;
        header.size = QSize(h.width, h.height);
        header.out = FitSize(header.size, budget.MaxSide());
        // The picture; shrunk, a row and its sums on the way and a copy turned upright.
        const int64_t out = PictureBytes(header.out, false);
        header.need = header.out == header.size ? out
                                                : 2 * out + int64_t{h.width} * 4 +
                                                      RowShrinker<uint8_t>::HeldBytes(header.out);
        return header;
    }
    QImage Decode(const Header& header, Budget& budget) override;

private:
    const Source& s_;
};

QImage TgaReading::Decode(const Header& header, Budget& budget) {
    const uchar* const d = s_.data;
    const size_t n = s_.size;
    const TgaHeader h = Read(ByteReader(d, n));
    const int w = h.width, ht = h.height;
    const QSize whole = header.size, fit = header.out;
    // The descriptor must claim alpha bits and the stored colours must have room for them; in a
    // mapped file those colours are the map's entries, not the pixels.
    const bool alpha = AlphaBits(h) > 0 && (h.bits == 32 || h.bits == 16 ||
                                            (Mapped(h) && (h.mapBits == 32 || h.mapBits == 16)));
    const int pixelBytes = (h.bits + 7) / 8;
    // Right for unmapped files as it stands, since one with a map length was refused; for mapped
    // ones the palette loop moves it on to the pixels.
    size_t at = kHeaderBytes + h.idLength;

    std::vector<QRgb> palette;
    if (Mapped(h)) {
        const int entryBytes = (h.mapBits + 7) / 8;
        for (int i = 0; i < h.mapLength; ++i, at += size_t(entryBytes))
            palette.push_back(Colour(d + at, h.mapBits, alpha));
    }
    auto pixel = [&](const uchar* p) -> std::optional<QRgb> {
        if (Grey(h))
            return qRgb(p[0], p[0], p[0]);
        if (!Mapped(h))
            return Colour(p, h.bits, alpha);
        // The palette's first entry stands for index mapFirst: with mapFirst 16, a stored 18 is
        // palette entry 2. An index outside the map gives nothing, which ends the decode.
        const int index = (pixelBytes == 1 ? p[0] : p[0] | p[1] << 8) - h.mapFirst;
        if (index < 0 || size_t(index) >= palette.size())
            return std::nullopt;
        return palette[size_t(index)];
    };

    const QImage::Format format = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    const bool topDown = h.descriptor & 0x20, rightToLeft = h.descriptor & 0x10;
    // Too large a picture is shrunk as its rows come, never held whole; rows stored bottom
    // up are shrunk so, and the small picture turned the right way up at the end.
    QImage image(fit, format);
    if (image.isNull())
        return {};
    std::optional<RowShrinker<uint8_t>> shrinker;
    if (fit != whole)
        shrinker.emplace(whole, fit, alpha, image);
    std::vector<QRgb> line(shrinker ? size_t(w) : 0);
    const size_t total = size_t(w) * size_t(ht);
    size_t done = 0;
    // Takes pixels in stored order and works out the place from the count so far, so a run may
    // cross from one row to the next.
    auto put = [&](QRgb c) {
        const int x = int(done % size_t(w)), y = int(done / size_t(w));
        const int column = rightToLeft ? w - 1 - x : x;
        if (!shrinker) {
            reinterpret_cast<QRgb*>(image.scanLine(topDown ? y : ht - 1 - y))[column] = c;
        } else {
            line[size_t(column)] = c;
            if (x == w - 1)
                shrinker->Take(reinterpret_cast<const uint8_t*>(line.data()));
        }
        ++done;
    };
    while (done < total) {
        size_t run = 1;
        bool repeat = false;
        if (Rle(h)) {
            if (at >= n) {
                budget.Say(CutShortWhy("TGA"));
                return {};
            }
            const uchar packet = d[at++];
            // The low seven bits hold the run less one: 0x83 repeats one pixel 4 times, 0x02 is
            // followed by 3 separate pixels.
            run = size_t(packet & 0x7F) + 1;
            repeat = packet & 0x80;
            // Keeps put from ever writing past the last row.
            if (run > total - done)
                return {}; // a run across the end of the picture: damaged
        }
        for (size_t i = 0; i < run; ++i) {
            if (n - at < size_t(pixelBytes))
                return {};
            const auto c = pixel(d + at);
            if (!c)
                return {};
            // A repeated pixel is stored once, so the position stays on it until the run's last
            // turn.
            if (!repeat || i + 1 == run)
                at += size_t(pixelBytes);
            put(*c);
        }
    }
    // Only after the last row, because the shrinker writes into this image by reference.
    // ReadHeader counts the second copy this makes.
    if (shrinker && !topDown)
        image = image.mirrored(false, true);
    return image;
}

} // namespace

// No signature: the last row, after every kind that has one.
const Reader kTgaReader = {"TGA", &TgaLooksRight, &Open<TgaReading>};

} // namespace decoder
