#include "Reader.h"

#include "RowShrinker.h"
#include "handover/HandOver.h"
#include "pixels/PhotoData.h"

#include <QColorSpace>
#include <algorithm>
#include <array>
#include <cstring>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <optional>
#include <vector>

// PNG read here rather than through libpng: inflated with ISA-L (several times zlib's speed
// on a photo's worth of rows) and unfiltered straight into the picture, each row told as it
// is done. The rules are libpng's: a damaged critical chunk, a chunk out of order, a broken
// deflate stream or too little image data refuses the file; a damaged or misplaced
// ancillary chunk is passed over, as libpng passes it with a warning.
namespace decoder {

using namespace imageio; // the kept formats, the hand-over

namespace {

uint32_t Be32(const uchar* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint16_t Be16(const uchar* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
constexpr uint32_t Tag(const char (&t)[5]) {
    return uint32_t(uchar(t[0])) << 24 | uint32_t(uchar(t[1])) << 16 | uint32_t(uchar(t[2])) << 8 |
           uint32_t(uchar(t[3]));
}

enum Colour { Grey = 0, Rgb = 2, Indexed = 3, GreyAlpha = 4, Rgba = 6 };

struct Chunk {
    uint32_t type;
    const uchar* data;
    uint32_t length;
    bool critical() const { return (type & 0x20000000) == 0; }
};

// Walks the chunks, each checked for its length and checksum before anything reads it.
class Chunks {
public:
    Chunks(const uchar* data, size_t size, Budget& budget)
        : data_(data), size_(size), budget_(budget) {}
    // Why the file does not decode.
    void Say(const QString& why) { budget_.Say(why); }
    // The next chunk whose checksum holds; nothing at the file's end or on a fault, with the
    // reason said. An ancillary chunk whose checksum fails is passed over.
    std::optional<Chunk> Next() {
        for (;;) {
            if (size_ - pos_ < 12) {
                Say(CutShortWhy("PNG"));
                return std::nullopt;
            }
            const uchar* p = data_ + pos_;
            const uint32_t length = Be32(p), type = Be32(p + 4);
            if (length > 0x7FFFFFFFu || !Named(p + 4)) {
                Say(DamagedWhy("PNG", QStringLiteral("%1 バイト目のチャンクが不正").arg(pos_)));
                return std::nullopt;
            }
            if (size_ - pos_ - 12 < length) {
                Say(CutShortWhy("PNG"));
                return std::nullopt;
            }
            const size_t at = pos_;
            pos_ += size_t(length) + 12;
            const uint32_t crc = crc32_gzip_refl(0, p + 4, uint64_t(length) + 4);
            const Chunk c{type, p + 8, length};
            if (crc == Be32(p + 8 + length))
                return c;
            if (c.critical()) {
                Say(DamagedWhy(
                    "PNG",
                    QStringLiteral("%1 バイト目のチャンクのチェックサムが合いません").arg(at)));
                return std::nullopt;
            }
        }
    }

private:
    static bool Named(const uchar* t) {
        for (int i = 0; i < 4; ++i)
            if (!((t[i] >= 'A' && t[i] <= 'Z') || (t[i] >= 'a' && t[i] <= 'z')))
                return false;
        return true;
    }

    const uchar* data_;
    size_t size_;
    Budget& budget_;
    size_t pos_ = 8;
};

struct Ihdr {
    uint32_t width = 0, height = 0;
    int depth = 0, colour = 0;
    bool interlaced = false;
    int Channels() const {
        return colour == Rgb ? 3 : colour == GreyAlpha ? 2 : colour == Rgba ? 4 : 1;
    }
    int BitsPerPixel() const { return Channels() * depth; }
};

std::optional<Ihdr> ReadIhdr(const Chunk& c) {
    if (c.type != Tag("IHDR") || c.length != 13)
        return std::nullopt;
    Ihdr h;
    h.width = Be32(c.data);
    h.height = Be32(c.data + 4);
    h.depth = c.data[8];
    h.colour = c.data[9];
    const int d = h.depth;
    const bool depthFits =
        (h.colour == Grey && (d == 1 || d == 2 || d == 4 || d == 8 || d == 16)) ||
        (h.colour == Indexed && (d == 1 || d == 2 || d == 4 || d == 8)) ||
        ((h.colour == Rgb || h.colour == GreyAlpha || h.colour == Rgba) && (d == 8 || d == 16));
    if (h.width == 0 || h.height == 0 || h.width > 0x7FFFFFFFu || h.height > 0x7FFFFFFFu ||
        !depthFits || c.data[10] != 0 || c.data[11] != 0 || c.data[12] > 1)
        return std::nullopt;
    h.interlaced = c.data[12] == 1;
    return h;
}

// The inflated rows of one stream running over the IDAT chunks.
class Inflater {
public:
    explicit Inflater(Chunks& chunks) : chunks_(chunks) {
        isal_inflate_init(&state_);
        state_.crc_flag = ISAL_ZLIB;
    }
    void Feed(const Chunk& first) { Take(first); }
    // Fills `out` whole; false when the stream or the IDAT chunks end first, or are damaged.
    bool Fill(uchar* out, size_t n) {
        state_.next_out = out;
        state_.avail_out = uint32_t(n);
        while (state_.avail_out > 0) {
            if (!Step())
                return false;
            if (state_.avail_out > 0 && state_.block_state == ISAL_BLOCK_FINISH) {
                chunks_.Say(DamagedWhy("PNG", QStringLiteral("画像データが足りません")));
                return false;
            }
        }
        return true;
    }
    // After the rows: the stream read to its end, so that its checksum is checked, and the
    // chunk that follows the last IDAT. More data than the rows need is passed over.
    std::optional<Chunk> Finish() {
        uchar spare[4096];
        while (state_.block_state != ISAL_BLOCK_FINISH) {
            state_.next_out = spare;
            state_.avail_out = sizeof spare;
            if (!Step())
                return std::nullopt;
        }
        while (!ended_ && More()) {
        }
        if (!ended_)
            return std::nullopt;
        return after_;
    }

private:
    void Take(const Chunk& c) {
        state_.next_in = const_cast<uint8_t*>(c.data);
        state_.avail_in = c.length;
        for (uint32_t i = 0; i < c.length && headerBytes_ < 2; ++i)
            header_[headerBytes_++] = c.data[i];
    }
    // zlib's own checks of the stream's first two bytes (RFC 1950), which ISA-L leaves out:
    // deflate, a window of at most 32 KiB, no preset dictionary, and the check bits.
    bool HeaderRight() const {
        return headerBytes_ < 2 ||
               ((header_[0] & 0x0F) == 8 && (header_[0] >> 4) <= 7 && !(header_[1] & 0x20) &&
                (header_[0] * 256 + header_[1]) % 31 == 0);
    }
    // One call of the inflater, and the next IDAT's data when it has used up what it had (it
    // reads ahead, so that it may still have rows to give with none left here).
    bool Step() {
        const uint32_t in = state_.avail_in, room = state_.avail_out;
        if (!HeaderRight() || isal_inflate(&state_) < 0) {
            chunks_.Say(DamagedWhy("PNG", QStringLiteral("画像データの圧縮が壊れています")));
            return false;
        }
        const bool moved = in != state_.avail_in || room != state_.avail_out;
        if (state_.block_state == ISAL_BLOCK_FINISH || state_.avail_out == 0)
            return true;
        if (state_.avail_in == 0 && !moved) {
            if (More())
                return true;
            if (ended_)
                chunks_.Say(DamagedWhy("PNG", QStringLiteral("画像データが足りません")));
            return false;
        }
        // Many calls in a row that move nothing are a stream that goes nowhere.
        stuck_ = moved ? 0 : stuck_ + 1;
        if (stuck_ > 8) {
            chunks_.Say(DamagedWhy("PNG", QStringLiteral("画像データの圧縮が壊れています")));
            return false;
        }
        return true;
    }
    // The next IDAT's data; false at the first other chunk (kept for Finish) or a fault.
    bool More() {
        if (ended_)
            return false;
        const std::optional<Chunk> c = chunks_.Next();
        if (!c)
            return false;
        if (c->type != Tag("IDAT")) {
            ended_ = true;
            after_ = *c;
            return false;
        }
        Take(*c);
        return true;
    }

    Chunks& chunks_;
    inflate_state state_{};
    uchar header_[2] = {};
    int headerBytes_ = 0;
    int stuck_ = 0;
    bool ended_ = false;
    Chunk after_{};
};

uint8_t PaethOf(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// One row's filter undone in place, `prior` the row above unfiltered (zeros for the first).
// Instantiated for each pixel width, so that the per-pixel loops have a fixed stride.
template <int Bpp> void UnfilterAs(int filter, uchar* row, const uchar* prior, size_t n) {
    switch (filter) {
    case 1:
        for (size_t i = Bpp; i < n; ++i)
            row[i] = uint8_t(row[i] + row[i - Bpp]);
        break;
    case 2:
        for (size_t i = 0; i < n; ++i)
            row[i] = uint8_t(row[i] + prior[i]);
        break;
    case 3:
        for (size_t i = 0; i < Bpp && i < n; ++i)
            row[i] = uint8_t(row[i] + (prior[i] >> 1));
        for (size_t i = Bpp; i < n; ++i)
            row[i] = uint8_t(row[i] + ((row[i - Bpp] + prior[i]) >> 1));
        break;
    case 4:
        for (size_t i = 0; i < Bpp && i < n; ++i)
            row[i] = uint8_t(row[i] + prior[i]);
        for (size_t i = Bpp; i < n; i += Bpp)
            for (size_t k = 0; k < Bpp && i + k < n; ++k)
                row[i + k] = uint8_t(row[i + k] +
                                     PaethOf(row[i + k - Bpp], prior[i + k], prior[i + k - Bpp]));
        break;
    default:
        break;
    }
}

bool Unfilter(int bpp, int filter, uchar* row, const uchar* prior, size_t n, Budget& budget) {
    if (filter > 4) {
        budget.Say(
            DamagedWhy("PNG", QStringLiteral("行のフィルター %1 は PNG にありません").arg(filter)));
        return false;
    }
    switch (bpp) {
    case 1:
        UnfilterAs<1>(filter, row, prior, n);
        break;
    case 2:
        UnfilterAs<2>(filter, row, prior, n);
        break;
    case 3:
        UnfilterAs<3>(filter, row, prior, n);
        break;
    case 4:
        UnfilterAs<4>(filter, row, prior, n);
        break;
    case 6:
        UnfilterAs<6>(filter, row, prior, n);
        break;
    default:
        UnfilterAs<8>(filter, row, prior, n);
        break;
    }
    return true;
}

// What a row of the file's samples becomes in the picture: ARGB32 / RGB32 words for 8 bits
// and less, RGBA64 / RGBX64 for 16.
struct Pixels {
    Ihdr h;
    bool alpha = false;
    bool keyed = false; // a tRNS colour
    uint16_t key[3] = {};
    std::array<uint32_t, 256> palette{};

    void Row(const uchar* in, uchar* out, uint32_t width) const {
        if (h.depth == 16) {
            Deep(in, reinterpret_cast<uint16_t*>(out), width);
            return;
        }
        auto* o = reinterpret_cast<uint32_t*>(out);
        const uint32_t opaque = 0xFF000000u;
        switch (h.colour) {
        case Indexed:
            if (h.depth == 8)
                for (uint32_t x = 0; x < width; ++x)
                    o[x] = palette[in[x]];
            else
                for (uint32_t x = 0; x < width; ++x)
                    o[x] = palette[Low(in, x)];
            break;
        case Grey: {
            // Below 8 bits scaled to 8 (1 to 255, 3 to 255...); the key is compared first.
            const int scale = h.depth == 8 ? 1 : 255 / ((1 << h.depth) - 1);
            const unsigned mask = h.depth == 8 ? 0xFFu : (1u << h.depth) - 1;
            for (uint32_t x = 0; x < width; ++x) {
                const unsigned s = h.depth == 8 ? in[x] : Low(in, x);
                const uint32_t g = uint32_t(s * unsigned(scale));
                const uint32_t a = keyed && s == (key[0] & mask) ? 0 : opaque;
                o[x] = a | g << 16 | g << 8 | g;
            }
            break;
        }
        case Rgb:
            for (uint32_t x = 0; x < width; ++x, in += 3) {
                const uint32_t a = keyed && in[0] == (key[0] & 0xFF) && in[1] == (key[1] & 0xFF) &&
                                           in[2] == (key[2] & 0xFF)
                                       ? 0
                                       : opaque;
                o[x] = a | uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
            }
            break;
        case GreyAlpha:
            for (uint32_t x = 0; x < width; ++x, in += 2)
                o[x] = uint32_t(in[1]) << 24 | uint32_t(in[0]) << 16 | uint32_t(in[0]) << 8 | in[0];
            break;
        default: // Rgba
            for (uint32_t x = 0; x < width; ++x, in += 4)
                o[x] = uint32_t(in[3]) << 24 | uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
            break;
        }
    }

private:
    // Sample x of a row packed at 1, 2 or 4 bits, the first in the high bits.
    unsigned Low(const uchar* in, uint32_t x) const {
        const int d = h.depth;
        const uint32_t bit = x * uint32_t(d);
        return (in[bit >> 3] >> (8 - d - int(bit & 7))) & ((1u << d) - 1);
    }

    void Deep(const uchar* in, uint16_t* o, uint32_t width) const {
        for (uint32_t x = 0; x < width; ++x, o += 4) {
            uint16_t r, g, b, a = 0xFFFF;
            switch (h.colour) {
            case Grey:
                r = g = b = Be16(in);
                if (keyed && r == key[0])
                    a = 0;
                in += 2;
                break;
            case GreyAlpha:
                r = g = b = Be16(in);
                a = Be16(in + 2);
                in += 4;
                break;
            case Rgb:
                r = Be16(in);
                g = Be16(in + 2);
                b = Be16(in + 4);
                if (keyed && r == key[0] && g == key[1] && b == key[2])
                    a = 0;
                in += 6;
                break;
            default:
                r = Be16(in);
                g = Be16(in + 2);
                b = Be16(in + 4);
                a = Be16(in + 6);
                in += 8;
                break;
            }
            o[0] = r;
            o[1] = g;
            o[2] = b;
            o[3] = a;
        }
    }
};

// A profile is inflated only up to the largest handed over; a larger one is dropped.
// The XMP packet of an iTXt chunk keyed as XMP's: never compressed, as XMP says it is not.
QByteArray XmpOf(const Chunk& c) {
    static constexpr char kKey[] = "XML:com.adobe.xmp"; // with its NUL, 18 bytes
    if (c.length < sizeof kKey + 2 || std::memcmp(c.data, kKey, sizeof kKey) != 0 ||
        c.data[sizeof kKey] != 0)
        return {};
    // Then the method, the language and the translated keyword, each ended by a NUL.
    size_t at = sizeof kKey + 2;
    for (int fields = 0; fields < 2; ++fields) {
        const auto* end = static_cast<const uchar*>(std::memchr(c.data + at, 0, c.length - at));
        if (!end)
            return {};
        at = size_t(end - c.data) + 1;
    }
    if (c.length - at > size_t(kMostXmpBytes))
        return {};
    return QByteArray(reinterpret_cast<const char*>(c.data) + at, qsizetype(c.length - at));
}

QByteArray ProfileOf(const Chunk& c) {
    uint32_t name = 0;
    while (name < c.length && name < 80 && c.data[name] != 0)
        ++name;
    if (name == 0 || name >= 80 || name + 2 > c.length || c.data[name + 1] != 0)
        return {};
    inflate_state s{};
    isal_inflate_init(&s);
    s.crc_flag = ISAL_ZLIB;
    s.next_in = const_cast<uint8_t*>(c.data + name + 2);
    s.avail_in = c.length - name - 2;
    std::vector<uchar> out(size_t(64) << 10);
    size_t done = 0;
    while (s.block_state != ISAL_BLOCK_FINISH) {
        if (done == out.size()) {
            if (out.size() >= size_t(MaxIccBytes))
                return {};
            out.resize(std::min(out.size() * 2, size_t(MaxIccBytes)));
        }
        s.next_out = out.data() + done;
        s.avail_out = uint32_t(out.size() - done);
        const uint32_t before = s.avail_out, had = s.avail_in;
        if (isal_inflate(&s) < 0)
            return {};
        done += before - s.avail_out;
        if (s.block_state != ISAL_BLOCK_FINISH && s.avail_in == 0 && had == 0)
            return {}; // cut short
        if (s.block_state != ISAL_BLOCK_FINISH && before == s.avail_out && had == s.avail_in)
            return {};
    }
    return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(done));
}

// Adam7's passes: where each starts and how far apart its pixels lie.
struct Pass {
    uint32_t x0, y0, dx, dy;
};
constexpr Pass kPasses[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                             {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

constexpr size_t kBatchBytes = size_t(1) << 20;

// Pictures this large show their first pass over the whole area while the rest comes.
constexpr int64_t kLikenessPixels = 1'000'000;

// Every layout, 16 bits kept, a tRNS colour as alpha, the colour profile (or sRGB or
// gamma) taken. A picture larger than the largest side is shrunk as its rows come (an area
// average), so only the shrunk picture is ever held; an interlaced one is shrunk after. The
// pixels go where the source's allocator says when the picture is not shrunk, and its
// listener hears of them as they come.
class PngReading : public Reading {
public:
    explicit PngReading(const Source& s) : s_(s) {}

    std::optional<Header> ReadHeader(Budget& budget) override {
        const uchar* const data = s_.data;
        const size_t size = s_.size;
        static const uchar kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        if (size < 8 || std::memcmp(data, kSignature, 8) != 0)
            return std::nullopt;
        Chunks& chunks = chunks_.emplace(data, size, budget);
        std::optional<Chunk>& c = c_;
        c = chunks.Next();
        if (!c)
            return std::nullopt;
        const std::optional<Ihdr> ihdr = ReadIhdr(*c);
        if (!ihdr) {
            budget.Say(DamagedWhy("PNG", QStringLiteral("IHDR が不正")));
            return std::nullopt;
        }
        Pixels& px = px_;
        px.h = *ihdr;
        const Ihdr& h = px.h;
        bool sawPalette = false, sawTransparency = false;
        int paletteEntries = 0;
        QByteArray profile;
        QColorSpace named, gamma;
        QByteArray camera, xmp;
        std::array<uint8_t, 256> alphas;
        alphas.fill(0xFF);
        // The chunks before the image data.
        for (;;) {
            c = chunks.Next();
            if (!c)
                return std::nullopt;
            const uint32_t t = c->type;
            if (t == Tag("IDAT"))
                break;
            if (t == Tag("IEND") || t == Tag("IHDR")) {
                budget.Say(
                    DamagedWhy("PNG", QStringLiteral("画像データの前に IEND か二つ目の IHDR")));
                return std::nullopt;
            }
            if (t == Tag("PLTE")) {
                if (sawPalette) {
                    budget.Say(DamagedWhy("PNG", QStringLiteral("PLTE が二つあります")));
                    return std::nullopt;
                }
                sawPalette = true;
                if (!(h.colour & 2))
                    continue; // no colours to give a grey picture
                // An empty palette is an error to libpng in any colour type; a palette of another
                // wrong length only in an indexed one.
                if (c->length == 0 || c->length % 3 != 0 || c->length > 768) {
                    if (h.colour != Indexed && c->length != 0)
                        continue;
                    budget.Say(DamagedWhy("PNG", QStringLiteral("PLTE が不正")));
                    return std::nullopt;
                }
                paletteEntries = int(c->length / 3);
                if (h.colour == Indexed)
                    paletteEntries = std::min(paletteEntries, 1 << h.depth);
                for (int i = 0; i < paletteEntries; ++i) {
                    const uchar* e = c->data + 3 * i;
                    px.palette[size_t(i)] = uint32_t(e[0]) << 16 | uint32_t(e[1]) << 8 | e[2];
                }
            } else if (t == Tag("tRNS")) {
                // A second one is passed over, as libpng passes it.
                if (sawTransparency)
                    continue;
                sawTransparency = true;
                if (h.colour == Indexed && sawPalette && c->length > 0 &&
                    int(c->length) <= paletteEntries) {
                    std::copy(c->data, c->data + c->length, alphas.begin());
                    px.alpha = true;
                } else if (h.colour == Grey && c->length == 2) {
                    px.key[0] = Be16(c->data);
                    px.keyed = px.alpha = true;
                } else if (h.colour == Rgb && c->length == 6) {
                    for (int k = 0; k < 3; ++k)
                        px.key[k] = Be16(c->data + 2 * k);
                    px.keyed = px.alpha = true;
                }
            } else if (t == Tag("iTXt") && xmp.isEmpty()) {
                xmp = XmpOf(*c);
            } else if (t == Tag("eXIf") && camera.isEmpty()) {
                camera = QByteArray(reinterpret_cast<const char*>(c->data), qsizetype(c->length));
            } else if (t == Tag("iCCP") && !sawPalette) {
                profile = ProfileOf(*c);
            } else if (t == Tag("sRGB") && !sawPalette && c->length == 1) {
                named = QColorSpace(QColorSpace::SRgb);
            } else if (t == Tag("gAMA") && !sawPalette && c->length == 4 && Be32(c->data) > 0) {
                gamma =
                    QColorSpace(QColorSpace::Primaries::SRgb, QColorSpace::TransferFunction::Gamma,
                                float(100000.0 / Be32(c->data)));
            } else if (c->critical()) {
                budget.Say(DamagedWhy(
                    "PNG", QStringLiteral("知らない必須チャンク %1")
                               .arg(QLatin1String(reinterpret_cast<const char*>(c->data) - 4, 4))));
                return std::nullopt;
            }
        }
        if (h.colour == Indexed && paletteEntries == 0) {
            budget.Say(DamagedWhy("PNG", QStringLiteral("画像データの前に PLTE がありません")));
            return std::nullopt;
        }
        // Every entry past the palette's end black, as libpng has it.
        for (size_t i = 0; i < 256; ++i)
            px.palette[i] |= uint32_t(alphas[i]) << 24;
        if (h.colour & 4)
            px.alpha = true;

        Header header;
        const bool deep = header.deep = h.depth == 16;
        header.alpha = px.alpha;
        const QSize whole = header.size = QSize(int(h.width), int(h.height));
        const QSize fit = header.out = FitSize(whole, budget.MaxSide());
        header.profile = std::move(profile);
        header.colours = named.isValid() ? named : gamma;
        // Turned as its camera data says, as JPEG is: a photo saved losslessly keeps it.
        header.orientation = ExifOrientation(camera);
        header.camera = std::move(camera);
        header.xmp = std::move(xmp);
        const int64_t out = PictureBytes(fit, deep);
        const int64_t stride = (int64_t{h.width} * h.BitsPerPixel() + 7) / 8;
        // The rows under way, twice (the one above), beside the picture.
        const int64_t rowBytes = 2 * (stride + 1) + int64_t{h.width} * 8;
        header.need = fit == whole   ? PictureBytes(whole, deep) + rowBytes
                      : h.interlaced ? PictureBytes(whole, deep) + 2 * out + rowBytes
                                     : out + rowBytes + RowShrinker<uint8_t>::HeldBytes(fit);
        if (header.orientation != 1)
            header.need += out; // the turned copy
        return header;
    }

    QImage Decode(const Header& header, Budget& budget) override {
        const ImageAllocator& allocate = s_.allocate;
        const RowsDecoded& rowsDone = s_.rowsDone;
        const Ihdr& h = px_.h;
        const Pixels& px = px_;
        Chunks& chunks = *chunks_;
        std::optional<Chunk>& c = c_;
        const bool deep = header.deep;
        const QSize whole = header.size, fit = header.out;
        const int64_t stride = (int64_t{h.width} * h.BitsPerPixel() + 7) / 8;
        const QImage::Format format =
            deep ? (px.alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                 : (px.alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        const bool shrunk = fit != whole && !h.interlaced;
        QImage image;
        if (shrunk)
            image = QImage(fit, format);
        else if (allocate && fit == whole)
            image = allocate(whole.width(), whole.height(), format, Writers::One);
        else
            image = QImage(whole, format);
        if (image.isNull() || image.format() != format) {
            budget.Say(QStringLiteral("メモリが足りません。"));
            return {};
        }
        const int bpp = std::max(1, h.BitsPerPixel() / 8);
        // Inflated a batch of rows at a time: ISA-L keeps the last 32 KiB of what it wrote as
        // history at the end of each call, which for a row at a time would double the copying.
        const size_t batchBytes = std::max(kBatchBytes, size_t(stride) + 1);
        std::vector<uchar> batch(batchBytes);
        std::vector<uchar> prior(static_cast<size_t>(stride));
        std::vector<uchar> converted(shrunk || h.interlaced ? size_t(h.width) * 8 : 0);
        std::optional<RowShrinker<uint8_t>> shrink8;
        std::optional<RowShrinker<uint16_t>> shrink16;
        if (shrunk && deep)
            shrink16.emplace(whole, fit, px.alpha, image);
        else if (shrunk)
            shrink8.emplace(whole, fit, px.alpha, image);
        uchar* const bits = image.bits();
        const qsizetype bytesPerLine = image.bytesPerLine();
        // Whether the rows go where the allocator said, for whoever hears of them; their
        // memory may go once handed over. A picture still to be turned tells none: they
        // would show unturned, and the turn reads them again.
        const bool told =
            rowsDone && allocate && !shrunk && fit == whole && header.orientation == 1;

        Inflater inflater(chunks);
        inflater.Feed(*c);
        // Rows of `width` pixels, `count` of them, each unfiltered against the one above and
        // handed to `take` with its samples.
        const auto rows = [&](uint32_t width, uint32_t count, auto&& take) {
            const size_t n = (size_t(width) * size_t(h.BitsPerPixel()) + 7) / 8, line = n + 1;
            const auto most = uint32_t(std::min<size_t>(batchBytes / line, count));
            std::fill(prior.begin(), prior.end(), uchar{0});
            for (uint32_t y = 0; y < count;) {
                const uint32_t k = std::min(most, count - y);
                if (!inflater.Fill(batch.data(), size_t(k) * line))
                    return false;
                const uchar* above = prior.data();
                for (uint32_t i = 0; i < k; ++i) {
                    uchar* r = batch.data() + size_t(i) * line;
                    if (!Unfilter(bpp, r[0], r + 1, above, n, budget))
                        return false;
                    take(y + i, r + 1);
                    above = r + 1;
                }
                std::memcpy(prior.data(), above, n);
                y += k;
            }
            return true;
        };
        // Rows are told in batches: each tells the hand-over to copy what it has.
        constexpr uint32_t kBatch = 32;
        if (!h.interlaced) {
            const bool ok = rows(h.width, h.height, [&](uint32_t y, const uchar* samples) {
                if (shrunk) {
                    px.Row(samples, converted.data(), h.width);
                    if (deep)
                        shrink16->Take(reinterpret_cast<const uint16_t*>(converted.data()));
                    else
                        shrink8->Take(converted.data());
                    return;
                }
                px.Row(samples, bits + bytesPerLine * qsizetype(y), h.width);
                if (told && ((y + 1) % kBatch == 0 || y + 1 == h.height))
                    rowsDone(int(y + 1), RowsAre::Released);
            });
            if (!ok)
                return {};
        } else {
            const int pixelBytes = deep ? 8 : 4;
            for (int p = 0; p < 7; ++p) {
                const Pass& pass = kPasses[p];
                if (h.width <= pass.x0 || h.height <= pass.y0)
                    continue;
                const uint32_t pw = (h.width - pass.x0 + pass.dx - 1) / pass.dx;
                const uint32_t ph = (h.height - pass.y0 + pass.dy - 1) / pass.dy;
                const bool ok = rows(pw, ph, [&](uint32_t y, const uchar* samples) {
                    px.Row(samples, converted.data(), pw);
                    uchar* line = bits + bytesPerLine * qsizetype(pass.y0 + y * pass.dy);
                    for (uint32_t x = 0; x < pw; ++x)
                        std::memcpy(line + size_t(pass.x0 + x * pass.dx) * size_t(pixelBytes),
                                    converted.data() + size_t(x) * size_t(pixelBytes),
                                    size_t(pixelBytes));
                });
                if (!ok)
                    return {};
                if (p == 0 && told && int64_t{h.width} * h.height >= kLikenessPixels) {
                    // Each first-pass pixel over its 8 by 8 block, until the later passes come:
                    // along each eighth row, then that row down the seven below it.
                    const size_t step = size_t(pixelBytes), lineBytes = size_t(h.width) * step;
                    for (uint32_t y = 0; y < h.height; y += 8) {
                        uchar* line = bits + bytesPerLine * qsizetype(y);
                        for (uint32_t x = 8; x < h.width; x += 8)
                            for (uint32_t k = 1; k < 8; ++k)
                                std::memcpy(line + (x - k) * step, line + (x - 8) * step, step);
                        for (uint32_t x = (h.width - 1) & ~7u, k = x + 1; k < h.width; ++k)
                            std::memcpy(line + k * step, line + x * step, step);
                        for (uint32_t k = y + 1; k < std::min(y + 8, h.height); ++k)
                            std::memcpy(bits + bytesPerLine * qsizetype(k), line, lineBytes);
                    }
                    rowsDone(int(h.height), RowsAre::Likeness);
                }
            }
        }
        // The chunks after the image data, to the end.
        for (c = inflater.Finish(); c && c->type != Tag("IEND"); c = chunks.Next()) {
            if (c->type == Tag("IHDR") || c->type == Tag("PLTE")) {
                budget.Say(DamagedWhy("PNG", QStringLiteral("画像データの後に IHDR か PLTE")));
                return {};
            }
            if (c->critical() && c->type != Tag("IDAT")) {
                budget.Say(DamagedWhy("PNG", QStringLiteral("知らない必須チャンク")));
                return {};
            }
        }
        if (!c)
            return {};
        return image;
    }

private:
    const Source& s_;
    std::optional<Chunks> chunks_;
    std::optional<Chunk> c_; // the first image data, once the header is read
    Pixels px_;
};

} // namespace

const Reader kPngReader = {
    "PNG", [](const uchar* d, size_t n) { return n >= 4 && std::memcmp(d, "\x89PNG", 4) == 0; },
    &Open<PngReading>};

} // namespace decoder
