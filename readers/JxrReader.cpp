#include "ByteReader.h"
#include "Reader.h"

#include <JXRGlue.h>
#include <QFloat16>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace decoder {

using namespace imageio; // the kept formats, the hand-over

namespace {

// One row of `w` pixels as jxrlib stores them, into a row of the kept format.
using RowConversion = void (*)(const uchar* in, uchar* out, int w);

struct Layout {
    const PKPixelFormatGUID* guid;
    int bytesPerPixel;
    QImage::Format format;
    RowConversion convert = nullptr; // none: the bytes are the kept format's
};

uint16_t Clamped16(float v) {
    // Half and float pixels hold light on a scale of 0 to 1, and beyond it for highlights;
    // what a 16-bit picture cannot hold is clamped. NaN reads as 0.
    if (!(v > 0.0f))
        return 0;
    return v >= 1.0f ? 0xFFFF : uint16_t(std::lround(v * 65535.0f));
}

template <class T> float Sample(const uchar* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return float(v);
}

// `channels` samples of T a pixel, `stride` samples apart, to RGBA64 or RGBX64 (the last
// word opaque where there is no alpha) or Grayscale16.
template <class T, int channels, int stride, bool grey = false>
void ToDeep(const uchar* in, uchar* out, int w) {
    auto* o = reinterpret_cast<uint16_t*>(out);
    for (int x = 0; x < w; ++x, in += stride * sizeof(T)) {
        if (grey) {
            *o++ = Clamped16(Sample<T>(in));
            continue;
        }
        for (int c = 0; c < 3; ++c)
            *o++ = Clamped16(Sample<T>(in + c * sizeof(T)));
        *o++ = channels == 4 ? Clamped16(Sample<T>(in + 3 * sizeof(T))) : 0xFFFF;
    }
}

// 16-bit words as stored, three a pixel, to RGBX64.
void Rgb48(const uchar* in, uchar* out, int w) {
    const auto* i = reinterpret_cast<const uint16_t*>(in);
    auto* o = reinterpret_cast<uint16_t*>(out);
    for (int x = 0; x < w; ++x, i += 3, o += 4) {
        o[0] = i[0], o[1] = i[1], o[2] = i[2];
        o[3] = 0xFFFF;
    }
}

// A channel of `bits` widened to `to` bits by repeating its top bits: full scale stays full.
template <int to> unsigned Widened(unsigned v, int bits) {
    unsigned out = 0;
    for (int filled = 0; filled < to; filled += bits)
        out = out << bits | v;
    return out >> (((to + bits - 1) / bits) * bits - to);
}

// 16-bit words, blue in the lowest 5 bits, then green in `green` bits, then red in 5, to
// RGB32.
template <int green> void Packed16(const uchar* in, uchar* out, int w) {
    auto* o = reinterpret_cast<QRgb*>(out);
    for (int x = 0; x < w; ++x, in += 2) {
        const unsigned v = unsigned(in[0]) | unsigned(in[1]) << 8;
        o[x] =
            qRgb(int(Widened<8>(v >> (5 + green) & 31, 5)),
                 int(Widened<8>(v >> 5 & ((1u << green) - 1), green)), int(Widened<8>(v & 31, 5)));
    }
}

// 32-bit words of 10 bits a channel, red highest, to RGBX64.
void Packed30(const uchar* in, uchar* out, int w) {
    auto* o = reinterpret_cast<uint16_t*>(out);
    for (int x = 0; x < w; ++x, in += 4, o += 4) {
        uint32_t v;
        std::memcpy(&v, in, 4);
        o[0] = uint16_t(Widened<16>(v >> 20 & 1023, 10));
        o[1] = uint16_t(Widened<16>(v >> 10 & 1023, 10));
        o[2] = uint16_t(Widened<16>(v & 1023, 10));
        o[3] = 0xFFFF;
    }
}

// Formats whose pixels are kept as they are, or turned into a kept format here; anything
// else goes through jxrlib's converter to 32-bit BGRA, or 24-bit BGR where that is the only
// conversion it has.
const Layout kNative[] = {
    {&GUID_PKPixelFormat24bppBGR, 3, QImage::Format_BGR888},
    {&GUID_PKPixelFormat24bppRGB, 3, QImage::Format_RGB888},
    {&GUID_PKPixelFormat32bppBGRA, 4, QImage::Format_ARGB32},
    {&GUID_PKPixelFormat32bppBGR, 4, QImage::Format_RGB32},
    {&GUID_PKPixelFormat32bppRGBA, 4, QImage::Format_RGBA8888},
    {&GUID_PKPixelFormat8bppGray, 1, QImage::Format_Grayscale8},
    {&GUID_PKPixelFormat16bppGray, 2, QImage::Format_Grayscale16},
    {&GUID_PKPixelFormat64bppRGBA, 8, QImage::Format_RGBA64},
    {&GUID_PKPixelFormat48bppRGB, 6, QImage::Format_RGBX64, Rgb48},
    {&GUID_PKPixelFormat16bppGrayHalf, 2, QImage::Format_Grayscale16, ToDeep<qfloat16, 1, 1, true>},
    {&GUID_PKPixelFormat32bppGrayFloat, 4, QImage::Format_Grayscale16, ToDeep<float, 1, 1, true>},
    {&GUID_PKPixelFormat48bppRGBHalf, 6, QImage::Format_RGBX64, ToDeep<qfloat16, 3, 3>},
    {&GUID_PKPixelFormat64bppRGBAHalf, 8, QImage::Format_RGBA64, ToDeep<qfloat16, 4, 4>},
    {&GUID_PKPixelFormat64bppRGBHalf, 8, QImage::Format_RGBX64, ToDeep<qfloat16, 3, 4>},
    {&GUID_PKPixelFormat96bppRGBFloat, 12, QImage::Format_RGBX64, ToDeep<float, 3, 3>},
    {&GUID_PKPixelFormat128bppRGBFloat, 16, QImage::Format_RGBX64, ToDeep<float, 3, 4>},
    {&GUID_PKPixelFormat128bppRGBAFloat, 16, QImage::Format_RGBA64, ToDeep<float, 4, 4>},
    {&GUID_PKPixelFormat16bppRGB555, 2, QImage::Format_RGB32, Packed16<5>},
    {&GUID_PKPixelFormat16bppRGB565, 2, QImage::Format_RGB32, Packed16<6>},
    {&GUID_PKPixelFormat32bppRGB101010, 4, QImage::Format_RGBX64, Packed30},
};

const Layout kConverted[] = {
    {&GUID_PKPixelFormat32bppBGRA, 4, QImage::Format_ARGB32},
    {&GUID_PKPixelFormat24bppBGR, 3, QImage::Format_BGR888},
};

struct Handles {
    PKFactory* factory = nullptr;
    PKCodecFactory* codecs = nullptr;
    WMPStream* stream = nullptr;
    PKImageDecode* decoder = nullptr;
    PKFormatConverter* converter = nullptr;
    ~Handles() {
        if (converter)
            converter->Release(&converter);
        if (decoder)
            decoder->Release(&decoder); // also closes the stream it owns
        else if (stream)
            stream->Close(&stream);
        if (codecs)
            codecs->Release(&codecs);
        if (factory)
            factory->Release(&factory);
    }
};

// Bits from the most significant, as jxrlib reads its headers. Reading past the end gives
// zeros and is remembered, so one check at the end covers every field.
class BitReader {
public:
    BitReader(const uchar* data, size_t size) : data_(data), size_(size) {}
    uint64_t Get(unsigned count) {
        uint64_t value = 0;
        for (unsigned i = 0; i < count; ++i) {
            const size_t at = bit_++;
            const unsigned bit = at / 8 < size_ ? (data_[at / 8] >> (7 - at % 8)) & 1 : 0;
            value = value << 1 | bit;
        }
        return value;
    }
    void Skip(uint64_t count) { bit_ = count > size_ * 8 ? size_ * 8 + 1 : bit_ + count; }
    void Align() { bit_ = (bit_ + 7) / 8 * 8; }
    size_t Byte() const { return (bit_ + 7) / 8; }
    bool Overran() const { return bit_ > size_ * 8; }

private:
    const uchar* data_;
    size_t size_;
    size_t bit_ = 0;
};

// jxrlib's variable-length word: 16 bits, or an escape to 32 or 64.
uint64_t VarWord(BitReader& b) {
    const uint64_t s = b.Get(8);
    if (s >= 0xFD)
        return 0;
    if (s < 0xFB)
        return s << 8 | b.Get(8);
    return b.Get(s == 0xFB ? 32 : 64);
}

constexpr unsigned kBandsOf[] = {4, 3, 2, 1, 4}; // by subband setting: all, no flexbits, ...

// An image plane's header (colour format, depth parameters, quantisers); returns the number
// of bands its data holds, or 0 for a header jxrlib would refuse.
unsigned ReadPlaneHeader(BitReader& b, unsigned bitDepth) {
    const unsigned colour = unsigned(b.Get(3));
    b.Get(1); // lossless arithmetic
    const unsigned subband = unsigned(b.Get(4));
    unsigned channels = 1;
    switch (colour) {
    case 0: // grey
        break;
    case 1: // 4:2:0
        channels = 3, b.Get(8);
        break;
    case 2: // 4:2:2
    case 3: // 4:4:4
        channels = 3, b.Get(8);
        break;
    case 4: // CMYK
        channels = 4;
        break;
    case 6: // n components
        channels = unsigned(b.Get(4)) + 1, b.Get(4);
        break;
    default:
        return 0;
    }
    if (bitDepth == 2 || bitDepth == 3 || bitDepth == 5 || bitDepth == 6)
        b.Get(8); // mantissa or shift
    else if (bitDepth == 7)
        b.Get(16); // float mantissa and exponent bias
    auto quantiser = [&] {
        if (channels >= 16) // jxrlib reads nothing then
            return;
        const uint64_t mode = channels > 1 ? b.Get(2) : 0;
        b.Get(8);
        if (mode == 1)
            b.Get(8);
        else if (mode > 1)
            b.Get(8 * (channels - 1));
    };
    if (b.Get(1))
        quantiser(); // DC
    if (subband != 3) {
        if (!b.Get(1) && b.Get(1))
            quantiser(); // LP
        if (subband != 2 && !b.Get(1) && b.Get(1))
            quantiser(); // HP
    }
    b.Align();
    return subband < 5 ? kBandsOf[subband] : 0;
}

// The coded image at `d` (`n` bytes), from its image header on, must describe a picture of
// `width` x `height` whose tiles lie inside it, and its data must be large enough for them:
// every tile's first stream (the DC band, or the whole tile in spatial order) opens with a
// 4-byte packet header and spends at least one bit on each of its macroblocks. jxrlib
// decodes past the end of short data without noticing, into a wild read or write; a
// picture claimed larger than its data is caught here.
bool CodedImageLooksRight(const uchar* d, size_t n, uint64_t width, uint64_t height) {
    if (n < 16 || std::memcmp(d, "WMPHOTO\0", 8) != 0)
        return false;
    BitReader b(d + 8, n - 8);
    b.Get(8); // version
    const bool tiling = b.Get(1), frequency = b.Get(1);
    b.Get(3); // orientation
    const bool indexTable = b.Get(1);
    b.Get(2); // overlap
    const bool shortHeader = b.Get(1);
    b.Get(1);
    const bool inscribed = b.Get(1);
    b.Get(1);
    const bool tileStretch = b.Get(1);
    b.Get(2);
    const bool alphaPlane = b.Get(1);
    b.Get(4); // colour format of the source
    unsigned bitDepth = unsigned(b.Get(4));
    if (bitDepth == 15)
        bitDepth = 0; // black and white, the other way round
    uint64_t w = b.Get(shortHeader ? 16 : 32) + 1, h = b.Get(shortHeader ? 16 : 32) + 1;
    const uint64_t across = tiling ? b.Get(12) : 0, down = tiling ? b.Get(12) : 0;
    if (!indexTable && (frequency || across + down > 0))
        return false;
    std::vector<uint64_t> tileX{0}, tileY{0};
    for (uint64_t i = 0; i < across; ++i)
        tileX.push_back(tileX.back() + b.Get(shortHeader ? 8 : 16));
    for (uint64_t i = 0; i < down; ++i)
        tileY.push_back(tileY.back() + b.Get(shortHeader ? 8 : 16));
    if (tileStretch)
        b.Skip(8 * (across + 1) * (down + 1));
    uint64_t top = 0, left = 0, bottom = 0, right = 0;
    if (inscribed) {
        top = b.Get(6), left = b.Get(6), bottom = b.Get(6), right = b.Get(6);
    } else {
        right = (16 - w % 16) % 16;
        bottom = (16 - h % 16) % 16;
    }
    // A window that does not end on a macroblock is cut from the right and bottom only.
    if ((w + left + right) % 16 != 0 || (h + top + bottom) % 16 != 0) {
        if (w % 16 + h % 16 + left + top != 0 || w <= right || h <= bottom)
            return false;
        w -= right, h -= bottom;
    }
    if (w != width || h != height)
        return false;
    const uint64_t mbAcross = (w + 15) / 16, mbDown = (h + 15) / 16;
    if (tileX.back() >= mbAcross || tileY.back() >= mbDown)
        return false;
    b.Align();

    const unsigned bands = ReadPlaneHeader(b, bitDepth);
    if (bands == 0 || (alphaPlane && ReadPlaneHeader(b, bitDepth) == 0))
        return false;
    const uint64_t streamsPerRow = frequency ? (across + 1) * bands : across + 1;
    const uint64_t streams = indexTable ? streamsPerRow * (down + 1) : 0;
    if (streams > n) // an entry takes a byte at least
        return false;
    std::vector<uint64_t> starts;
    if (indexTable) {
        if (b.Get(16) != 1)
            return false;
        for (uint64_t i = 0; i < streams; ++i)
            starts.push_back(VarWord(b));
    } else {
        starts.push_back(0);
    }
    const uint64_t skip = VarWord(b);
    b.Align();
    if (b.Overran() || skip > n - 8 - b.Byte())
        return false;
    const uint64_t data = n - 8 - b.Byte() - skip;

    // A stream runs at most to the next stream's start, whatever order they are stored in.
    std::vector<uint64_t> sorted = starts;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.back() > data)
        return false;
    for (uint64_t row = 0; row <= down; ++row)
        for (uint64_t column = 0; column <= across; ++column) {
            const uint64_t start = starts[row * streamsPerRow + column * (frequency ? bands : 1)];
            const auto next = std::upper_bound(sorted.begin(), sorted.end(), start);
            const uint64_t size = (next == sorted.end() ? data : *next) - start;
            const uint64_t mbWide =
                (column < across ? tileX[column + 1] : mbAcross) - tileX[column];
            const uint64_t mbHigh = (row < down ? tileY[row + 1] : mbDown) - tileY[row];
            if (size < 4 || (size - 4) * 8 < mbWide * mbHigh)
                return false;
        }
    return true;
}

// jxrlib trusts its headers: a bogus transformation trips an assertion, an image header
// whose size disagrees with the coded data reads far outside it, a file cut short is
// decoded without complaint. So before jxrlib sees a byte: the container directory must
// name a JPEG XR pixel format, a transformation of 0 to 7, a size, and where the coded image
// lies (inside the file, as its alpha plane's start); the coded image there, and a separate
// alpha image, must hold what their headers say.
bool HeadersLookRight(const uchar* d, size_t n) {
    const ByteReader r(d, n);
    if (n < 8 || r.U16(0) != 0x4949 || r.U8(2) != 0xBC)
        return false;
    const size_t ifd = r.U32(4);
    if (!r.Has(ifd, 2))
        return false;
    const size_t count = r.U16(ifd);
    uint64_t imageOff = 0, imageLen = 0, alphaOff = 0, width = 0, height = 0;
    uint64_t transformation = 0, formatAt = 0;
    bool haveFormat = false;
    for (size_t i = 0; i < count; ++i) {
        const size_t e = ifd + 2 + i * 12;
        if (!r.Has(e, 12))
            return false;
        const uint32_t tag = r.U16(e), type = r.U16(e + 2);
        const uint64_t value = type == 3 ? r.U16(e + 8) : r.U32(e + 8);
        switch (tag) {
        case 0xBC01: // pixel format: a 16-byte GUID, stored elsewhere
            haveFormat = type == 1 && r.U32(e + 4) == 16;
            formatAt = value;
            break;
        case 0xBC02:
            transformation = value;
            break;
        case 0xBC80:
            width = value;
            break;
        case 0xBC81:
            height = value;
            break;
        case 0xBCC0:
            imageOff = value;
            break;
        case 0xBCC1:
            imageLen = value;
            break;
        case 0xBCC2:
            alphaOff = value;
            break;
        default:
            break;
        }
    }
    // Every JPEG XR pixel format GUID shares its first 15 bytes (as stored, little-endian).
    static const uchar kFormatPrefix[15] = {0x24, 0xC3, 0xDD, 0x6F, 0x03, 0x4E, 0xFE, 0x4B,
                                            0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9};
    if (!haveFormat || !r.Has(formatAt, 16) || std::memcmp(d + formatAt, kFormatPrefix, 15) != 0)
        return false;
    // Some encoders write the alpha length as an end offset; the start must lie inside.
    if (transformation > 7 || width == 0 || height == 0 || imageLen == 0 || imageOff > n ||
        n - imageOff < imageLen || alphaOff > n)
        return false;

    if (!CodedImageLooksRight(d + imageOff, imageLen, width, height))
        return false;
    // A separate alpha image runs to the end of the file at most.
    return alphaOff == 0 || CodedImageLooksRight(d + alphaOff, n - alphaOff, width, height);
}

// JPEG XR / HD Photo with jxrlib, each pixel format read as stored where a kept format has
// its layout, else converted by jxrlib to one.
class JxrReading : public Reading {
public:
    explicit JxrReading(const Source& s) : s_(s) {}

    std::optional<Header> ReadHeader(Budget& budget) override {
        if (!HeadersLookRight(s_.data, s_.size))
            return std::nullopt;
        Handles& hd = hd_;
        if (Failed(PKCreateFactory(&hd.factory, PK_SDK_VERSION)) ||
            Failed(PKCreateCodecFactory(&hd.codecs, WMP_SDK_VERSION)) ||
            Failed(hd.factory->CreateStreamFromMemory(&hd.stream, const_cast<uchar*>(s_.data),
                                                      s_.size)) ||
            Failed(PKImageDecode_Create_WMP(&hd.decoder)))
            return std::nullopt;
        if (Failed(hd.decoder->Initialize(hd.decoder, hd.stream)))
            return std::nullopt;
        hd.decoder->fStreamOwner = 1;
        I32 w = 0, h = 0;
        PKPixelFormatGUID source;
        if (Failed(hd.decoder->GetSize(hd.decoder, &w, &h)) || w <= 0 || h <= 0 ||
            Failed(hd.decoder->GetPixelFormat(hd.decoder, &source)))
            return std::nullopt;
        // jxrlib decodes an alpha plane only when asked to, as its own decoder asks for one in
        // every format that has alpha: left unasked, the alpha reads as 0, a blank picture.
        PKPixelInfo info{};
        info.pGUIDPixFmt = &source;
        if (Failed(PixelFormatLookup(&info, LOOKUP_FORWARD)))
            return std::nullopt;
        hd.decoder->WMP.wmiSCP.uAlphaMode = (info.grBit & PK_pixfmtHasAlpha) ? 2 : 0;
        if (Failed(hd.codecs->CreateFormatConverter(&hd.converter)))
            return std::nullopt;
        for (const Layout& l : kNative)
            if (IsEqualGUID(source, *l.guid)) {
                if (Failed(hd.converter->Initialize(hd.converter, hd.decoder, nullptr, *l.guid)))
                    return std::nullopt;
                layout_ = &l;
                break;
            }
        for (const Layout& l : kConverted)
            if (!layout_ &&
                !Failed(hd.converter->Initialize(hd.converter, hd.decoder, nullptr, *l.guid)))
                layout_ = &l;
        if (!layout_)
            return std::nullopt;
        Header header;
        header.size = QSize(w, h);
        header.out = FitSize(header.size, budget.MaxSide());
        header.deep = IsDeepFormat(layout_->format);
        // The decoder's buffer, padded to whole macroblock rows; the picture; and either a
        // copy in a kept format or, shrunk, a premultiplied copy and the result.
        const int64_t picture = PictureBytes(header.size, header.deep);
        const double need =
            double(Stride(w)) * double(PaddedRows(h)) + double(picture) +
            double(header.out == header.size ? picture : 2 * PictureBytes(header.out, header.deep));
        header.need = need >= 0x1p62 ? INT64_MAX : int64_t(need);
        return header;
    }

    QImage Decode(const Header& header, Budget&) override {
        const int w = header.size.width(), h = header.size.height();
        const size_t stride = Stride(w);
        std::vector<uchar> buffer(stride * PaddedRows(h));
        PKRect rect{0, 0, w, h};
        if (Failed(hd_.converter->Copy(hd_.converter, &rect, buffer.data(), U32(stride))))
            return {};
        QImage image(w, h, layout_->format);
        if (image.isNull())
            return {};
        for (int y = 0; y < h; ++y) {
            const uchar* row = buffer.data() + size_t(y) * stride;
            if (layout_->convert)
                layout_->convert(row, image.scanLine(y), w);
            else
                std::memcpy(image.scanLine(y), row, size_t(w) * size_t(layout_->bytesPerPixel));
        }
        return image;
    }

private:
    // The decoder writes whole macroblock rows of 16 lines, so the buffer is padded to them.
    size_t Stride(int w) const { return (size_t(w) + 16) * size_t(layout_->bytesPerPixel); }
    static size_t PaddedRows(int h) { return (size_t(h) + 15) / 16 * 16; }

    const Source& s_;
    Handles hd_;
    const Layout* layout_ = nullptr;
};

} // namespace

const Reader kJxrReader = {
    "JPEG XR", [](const uchar* d, size_t n) { return n >= 3 && std::memcmp(d, "II\xBC", 3) == 0; },
    &Open<JxrReading>, nullptr, "jxr hdp wdp"};

} // namespace decoder
