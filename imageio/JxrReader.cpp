#include "ByteReader.h"
#include "Formats.h"

#include <JXRGlue.h>
#include <cstring>
#include <vector>

namespace imageio {

namespace {

struct Layout {
    const PKPixelFormatGUID* guid;
    int bytesPerPixel;
    QImage::Format format;
};

// Formats whose pixels Qt takes as they are; anything else goes through jxrlib's converter
// to 32-bit BGRA, or 24-bit BGR where that is the only conversion it has.
const Layout kNative[] = {
    {&GUID_PKPixelFormat24bppBGR, 3, QImage::Format_BGR888},
    {&GUID_PKPixelFormat24bppRGB, 3, QImage::Format_RGB888},
    {&GUID_PKPixelFormat32bppBGRA, 4, QImage::Format_ARGB32},
    {&GUID_PKPixelFormat32bppBGR, 4, QImage::Format_RGB32},
    {&GUID_PKPixelFormat32bppRGBA, 4, QImage::Format_RGBA8888},
    {&GUID_PKPixelFormat8bppGray, 1, QImage::Format_Grayscale8},
    {&GUID_PKPixelFormat16bppGray, 2, QImage::Format_Grayscale16},
    {&GUID_PKPixelFormat64bppRGBA, 8, QImage::Format_RGBA64},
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

// The decoder writes whole macroblock rows of 16 lines, so the buffer is padded to them.
QImage CopyOut(PKFormatConverter* fc, int w, int h, const Layout& l) {
    const size_t stride = (size_t(w) + 16) * size_t(l.bytesPerPixel);
    const size_t rows = (size_t(h) + 15) / 16 * 16;
    if (double(stride) * double(rows) > double(DecodeBudgetBytes))
        return {};
    std::vector<uchar> buffer(stride * rows);
    PKRect rect{0, 0, w, h};
    if (Failed(fc->Copy(fc, &rect, buffer.data(), U32(stride))))
        return {};
    QImage image(w, h, l.format);
    if (image.isNull())
        return {};
    for (int y = 0; y < h; ++y)
        std::memcpy(image.scanLine(y), buffer.data() + size_t(y) * stride,
                    size_t(w) * size_t(l.bytesPerPixel));
    return image;
}

// jxrlib trusts its headers: a bogus transformation trips an assertion, an image header
// whose size disagrees with the coded data reads far outside it, a file cut short is
// decoded without complaint. So before jxrlib sees a byte: the container directory must
// name a JPEG XR pixel format, a transformation of 0 to 7, a size, and where the coded image
// lies (inside the file, as its alpha plane's start); the image header there must carry
// the signature and the same size, and no more tiles than macroblocks.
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

    // The image header, read bit by bit from the most significant.
    const size_t h = imageOff;
    if (imageLen < 16 || std::memcmp(d + h, "WMPHOTO\0", 8) != 0)
        return false;
    const bool tiling = r.U8(h + 9) & 0x80;
    const bool shortHeader = r.U8(h + 10) & 0x80;
    ByteReader big(d, n, ByteReader::Order::Big);
    uint64_t w, ht;
    size_t next;
    if (shortHeader) {
        w = uint64_t(big.U16(h + 12)) + 1;
        ht = uint64_t(big.U16(h + 14)) + 1;
        next = h + 16;
    } else {
        if (imageLen < 20)
            return false;
        w = uint64_t(big.U32(h + 12)) + 1;
        ht = uint64_t(big.U32(h + 16)) + 1;
        next = h + 20;
    }
    if (w != width || ht != height)
        return false;
    if (tiling) {
        if (!r.Has(next, 3))
            return false;
        const uint32_t bits =
            uint32_t(r.U8(next)) << 16 | uint32_t(r.U8(next + 1)) << 8 | r.U8(next + 2);
        const uint64_t across = ((bits >> 12) & 0xFFF) + 1, down = (bits & 0xFFF) + 1;
        const uint64_t mbAcross = (w + 15) / 16, mbDown = (ht + 15) / 16;
        const uint64_t most = mbAcross > mbDown ? mbAcross : mbDown; // jxrlib defines max
        if (across > most || down > most)
            return false;
    }
    return true;
}

} // namespace

QImage DecodeJxr(const uchar* data, size_t size) {
    if (!HeadersLookRight(data, size))
        return {};
    Handles hd;
    if (Failed(PKCreateFactory(&hd.factory, PK_SDK_VERSION)) ||
        Failed(PKCreateCodecFactory(&hd.codecs, WMP_SDK_VERSION)) ||
        Failed(hd.factory->CreateStreamFromMemory(&hd.stream, const_cast<uchar*>(data), size)) ||
        Failed(PKImageDecode_Create_WMP(&hd.decoder)))
        return {};
    if (Failed(hd.decoder->Initialize(hd.decoder, hd.stream)))
        return {};
    hd.decoder->fStreamOwner = 1;
    I32 w = 0, h = 0;
    PKPixelFormatGUID source;
    if (Failed(hd.decoder->GetSize(hd.decoder, &w, &h)) || w <= 0 || h <= 0 ||
        Failed(hd.decoder->GetPixelFormat(hd.decoder, &source)))
        return {};
    if (int64_t{w} * h * 8 > DecodeBudgetBytes)
        return {};
    if (Failed(hd.codecs->CreateFormatConverter(&hd.converter)))
        return {};
    for (const Layout& l : kNative)
        if (IsEqualGUID(source, *l.guid)) {
            if (Failed(hd.converter->Initialize(hd.converter, hd.decoder, nullptr, *l.guid)))
                return {};
            return CopyOut(hd.converter, w, h, l);
        }
    for (const Layout& l : kConverted)
        if (!Failed(hd.converter->Initialize(hd.converter, hd.decoder, nullptr, *l.guid)))
            return CopyOut(hd.converter, w, h, l);
    return {};
}

} // namespace imageio
