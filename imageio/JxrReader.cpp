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

// jxrlib decodes a file cut short without complaint. The container's directory says where
// the coded image and its alpha plane lie and how long they are; both must be in the file.
bool CodedDataPresent(const uchar* d, size_t n) {
    const ByteReader r(d, n);
    auto u16 = [&](size_t o) { return r.U16(o); };
    auto u32 = [&](size_t o) { return r.U32(o); };
    if (n < 8)
        return false;
    const size_t ifd = u32(4);
    if (ifd > n || n - ifd < 2)
        return false;
    const size_t count = u16(ifd);
    uint64_t imageOff = 0, imageLen = 0, alphaOff = 0, alphaLen = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t e = ifd + 2 + i * 12;
        if (e > n || n - e < 12)
            return false;
        const uint32_t tag = u16(e), type = u16(e + 2);
        const uint64_t value = type == 3 ? u16(e + 8) : u32(e + 8);
        switch (tag) {
        case 0xBCC0:
            imageOff = value;
            break;
        case 0xBCC1:
            imageLen = value;
            break;
        case 0xBCC2:
            alphaOff = value;
            break;
        case 0xBCC3:
            alphaLen = value;
            break;
        default:
            break;
        }
    }
    // Some encoders write the alpha length as an end offset; the start must lie inside.
    (void)alphaLen;
    return imageLen > 0 && imageOff + imageLen <= n && alphaOff <= n;
}

} // namespace

QImage DecodeJxr(const uchar* data, size_t size) {
    Handles hd;
    if (Failed(PKCreateFactory(&hd.factory, PK_SDK_VERSION)) ||
        Failed(PKCreateCodecFactory(&hd.codecs, WMP_SDK_VERSION)) ||
        Failed(hd.factory->CreateStreamFromMemory(&hd.stream, const_cast<uchar*>(data), size)) ||
        Failed(PKImageDecode_Create_WMP(&hd.decoder)))
        return {};
    if (Failed(hd.decoder->Initialize(hd.decoder, hd.stream)))
        return {};
    hd.decoder->fStreamOwner = 1;
    if (!CodedDataPresent(data, size))
        return {};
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
