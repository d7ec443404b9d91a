/*
 * Decodes a JPEG XR picture held in memory into a QImage through jxrlib. DecodeJxr opens a stream
 * over the caller's bytes, attaches a decoder, reads size and pixel format, then picks a table row
 * that tells both jxrlib and Qt how the pixels lie. CopyOut pulls the pixels into a padded buffer
 * and copies the visible part into the image. Handles releases what was created whichever way the
 * function returns, and a failed step gives a null image.
 */
#include "CodecsInternal.h"

#include <JXRGlue.h>
#include <cstring>
#include <vector>

namespace ui::codec {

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

// Tried in order, so alpha is kept wherever jxrlib can convert to BGRA.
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
        // Users go before what they use: the converter reads from the decoder, the decoder from
        // the stream.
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
    // A 100 by 50 picture at 3 bytes a pixel gets a stride of 116 * 3 = 348 and 64 rows.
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
    // Copied line by line because QImage aligns its lines to 4 bytes: 5 pixels of 3 bytes fill 15
    // bytes of a 16-byte line.
    for (int y = 0; y < h; ++y)
        std::memcpy(image.scanLine(y), buffer.data() + size_t(y) * stride,
                    size_t(w) * size_t(l.bytesPerPixel));
    return image;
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
    // From here the decoder's Release closes the stream, which is why Handles closes it only when
    // there is no decoder.
    hd.decoder->fStreamOwner = 1;
    I32 w = 0, h = 0;
    PKPixelFormatGUID source;
    if (Failed(hd.decoder->GetSize(hd.decoder, &w, &h)) || w <= 0 || h <= 0 ||
        Failed(hd.decoder->GetPixelFormat(hd.decoder, &source)))
        return {};
    // Judged at 8 bytes a pixel, the widest in kNative; CopyOut checks again with the real width
    // and the padding.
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

} // namespace ui::codec
