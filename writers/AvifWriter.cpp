/*
 * Encodes an image as AVIF through libavif: the pixels are lent without a copy, converted to YUV
 * planes, encoded into memory and then sent to the device in one write. Nothing reaches the device
 * unless both the conversion and the encode succeed. The rows must come with four channels, 32 or
 * 64 bits a pixel, since nothing here converts them.
 */
#include "Encoders.h"
#include "Writers.h"

#include <avif/avif.h>
#include <memory>

namespace encoder {

namespace {

struct FreeImage {
    void operator()(avifImage* i) const { avifImageDestroy(i); }
};
struct FreeEncoder {
    void operator()(avifEncoder* e) const { avifEncoderDestroy(e); }
};

} // namespace

// 4:4:4 over libaom, at 8 bits for an 8-bit trim and 12 for a deeper one; alpha lossless.
bool WriteAvif(const QImage& image, const SavedData& data, QIODevice& out) {
    // Depth counts bits per pixel: 32 for four 8-bit channels, 64 for four 16-bit ones.
    const bool deep = image.depth() > 32;
    const bool alpha = image.hasAlphaChannel();
    const std::unique_ptr<avifImage, FreeImage> avif(
        avifImageCreate(uint32_t(image.width()), uint32_t(image.height()), deep ? 12 : 8,
                        AVIF_PIXEL_FORMAT_YUV444));
    if (!avif)
        return false;
    // Set before the conversion, which reads the range from here to scale the samples.
    avif->yuvRange = AVIF_RANGE_FULL;
    if (!data.icc.isEmpty())
        avifImageSetProfileICC(avif.get(), reinterpret_cast<const uint8_t*>(data.icc.constData()),
                               size_t(data.icc.size()));
    if (!data.camera.isEmpty())
        avifImageSetMetadataExif(avif.get(),
                                 reinterpret_cast<const uint8_t*>(data.camera.constData()),
                                 size_t(data.camera.size()));
    if (!data.xmp.isEmpty())
        avifImageSetMetadataXMP(avif.get(), reinterpret_cast<const uint8_t*>(data.xmp.constData()),
                                size_t(data.xmp.size()));
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, avif.get());
    // The rows as they lie: BGRA bytes for the 8-bit formats, RGBA words for the deep ones.
    rgb.format = deep ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_BGRA;
    rgb.depth = deep ? 16 : 8;
    // Without alpha the fourth channel is only filler, and no alpha plane is made from it.
    rgb.ignoreAlpha = alpha ? AVIF_FALSE : AVIF_TRUE;
    // Borrowed, not copied: the conversion only reads these pixels, so the image must just outlive
    // that call.
    rgb.pixels = const_cast<uint8_t*>(image.constBits());
    rgb.rowBytes = uint32_t(image.bytesPerLine());
    if (avifImageRGBToYUV(avif.get(), &rgb) != AVIF_RESULT_OK)
        return false;
    data.Rows(image.height() / 4); // the conversion done, the encode to come
    const std::unique_ptr<avifEncoder, FreeEncoder> enc(avifEncoderCreate());
    if (!enc)
        return false;
    enc->codecChoice = AVIF_CODEC_CHOICE_AOM;
    enc->maxThreads = EncodeThreads();
    enc->speed = kAvifSpeed;
    enc->minQuantizer = kAvifMinQuantizer;
    enc->maxQuantizer = kAvifMaxQuantizer;
    enc->minQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
    enc->maxQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
    enc->autoTiling = AVIF_TRUE;
    avifRWData written = AVIF_DATA_EMPTY;
    const bool ok = avifEncoderWrite(enc.get(), avif.get(), &written) == AVIF_RESULT_OK;
    // A short write counts as failure. The buffer is read here, so it is freed only afterwards,
    // whatever the outcome.
    const bool sent = ok && out.write(reinterpret_cast<const char*>(written.data),
                                      qint64(written.size)) == qint64(written.size);
    avifRWDataFree(&written);
    return sent;
}

} // namespace encoder
