#include "Formats.h"
#include "Reader.h"
#include "handover/HandOver.h"

#include <QColorSpace>
#include <QTransform>
#include <avif/avif.h>
#include <cstdint>
#include <cstring>
#include <libheif/heif.h>
#include <memory>
#include <string_view>

namespace imageio {

namespace {

// Samples of `bits` significant bits, as libheif and libavif hand them over, to 16 bits.
uint16_t To16(uint16_t v, int bits) {
    const uint32_t top = (1u << bits) - 1;
    return uint16_t((std::min<uint32_t>(v, top) * 65535u + top / 2) / top);
}

// Interleaved R, G, B (and A) rows of 8 or 16 bits to the kept formats.
QImage Interleaved(const uchar* plane, size_t stride, QSize size, bool alpha, int bits) {
    const bool deep = bits > 8;
    QImage image(size, deep ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                            : (alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32));
    if (image.isNull())
        return {};
    const int channels = alpha ? 4 : 3;
    for (int y = 0; y < size.height(); ++y) {
        const uchar* in = plane + stride * size_t(y);
        if (deep) {
            const auto* s = reinterpret_cast<const uint16_t*>(in);
            auto* o = reinterpret_cast<uint16_t*>(image.scanLine(y));
            for (int x = 0; x < size.width(); ++x, s += channels, o += 4) {
                for (int c = 0; c < 3; ++c)
                    o[c] = To16(s[c], bits);
                o[3] = alpha ? To16(s[3], bits) : 0xFFFF;
            }
        } else {
            auto* o = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < size.width(); ++x, in += channels)
                o[x] = qRgba(in[0], in[1], in[2], alpha ? in[3] : 0xFF);
        }
    }
    return image;
}

// What a decode holds: the coded planes (at most three full ones), the library's RGB, the
// picture, and shrunk, a premultiplied copy and the result.
int64_t Need(QSize whole, QSize fit, bool alpha, bool deep) {
    const int64_t pixels = int64_t{whole.width()} * whole.height(), sample = deep ? 2 : 1;
    if (pixels > Budget::kMostPixels)
        return INT64_MAX; // refused on the count, before any product can overflow
    return pixels * sample * (3 + (alpha ? 4 : 3)) + PictureBytes(whole, deep) +
           (fit == whole ? 0 : 2 * PictureBytes(fit, deep));
}

// Colour given by code points (ITU-T H.273) rather than a profile: Display P3 (primaries
// 12, the sRGB curve 13) is named, as wide-gamut phones save it. sRGB needs no name, and
// what Qt cannot describe (PQ, HLG) stays unnamed.
void TakeCodePoints(QImage& image, int primaries, int transfer) {
    if (!image.colorSpace().isValid() && primaries == 12 && transfer == 13)
        image.setColorSpace(QColorSpace::DisplayP3);
}

template <class T, void (*Free)(T*)> struct Freed {
    void operator()(T* p) const { Free(p); }
};
void FreeContext(heif_context* c) {
    heif_context_free(c);
}
void FreeHandle(heif_image_handle* h) {
    heif_image_handle_release(h);
}
void FreeImage(heif_image* i) {
    heif_image_release(i);
}
void FreeOptions(heif_decoding_options* o) {
    heif_decoding_options_free(o);
}
void FreeAvif(avifDecoder* d) {
    avifDecoderDestroy(d);
}

} // namespace

QImage DecodeHeif(const uchar* data, size_t size, Budget& budget) {
    const std::unique_ptr<heif_context, Freed<heif_context, FreeContext>> ctx(heif_context_alloc());
    if (!ctx)
        return {};
    auto failed = [&budget](const heif_error& e) {
        if (e.code == heif_error_Ok)
            return false;
        budget.Say(DamagedWhy("HEIF", QString::fromUtf8(e.message).simplified()));
        return true;
    };
    // The tiles of a grid on the decode's two cores.
    heif_context_set_max_decoding_threads(ctx.get(), 2);
    if (failed(heif_context_read_from_memory_without_copy(ctx.get(), data, size, nullptr)))
        return {};
    heif_image_handle* primary = nullptr;
    if (failed(heif_context_get_primary_image_handle(ctx.get(), &primary)))
        return {};
    const std::unique_ptr<heif_image_handle, Freed<heif_image_handle, FreeHandle>> handle(primary);
    // The size once turned and mirrored, which is how it is decoded.
    const QSize whole(heif_image_handle_get_width(handle.get()),
                      heif_image_handle_get_height(handle.get()));
    const int bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get());
    const bool deep = bits > 8;
    if (bits <= 0 || bits > 16 ||
        !budget.Admit(whole, deep, Need(whole, FitSize(whole, budget.MaxSide()), alpha, deep)))
        return {};
    const std::unique_ptr<heif_decoding_options, Freed<heif_decoding_options, FreeOptions>> options(
        heif_decoding_options_alloc());
    if (!options)
        return {};
    options->ignore_transformations = 0;
    const heif_chroma chroma =
        deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
             : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image* decoded = nullptr;
    if (failed(
            heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB, chroma, options.get())))
        return {};
    const std::unique_ptr<heif_image, Freed<heif_image, FreeImage>> image(decoded);
    int stride = 0;
    const uint8_t* plane =
        heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const QSize made(heif_image_get_width(image.get(), heif_channel_interleaved),
                     heif_image_get_height(image.get(), heif_channel_interleaved));
    if (!plane || made != whole || stride <= 0)
        return {};
    QImage out = Interleaved(plane, size_t(stride), whole, alpha, deep ? bits : 8);
    const size_t iccSize = heif_image_handle_get_raw_color_profile_size(handle.get());
    if (iccSize > 0 && iccSize <= size_t(MaxIccBytes)) {
        QByteArray icc(qsizetype(iccSize), '\0');
        if (heif_image_handle_get_raw_color_profile(handle.get(), icc.data()).code == heif_error_Ok)
            TakeProfile(out, icc.constData(), iccSize);
    }
    heif_color_profile_nclx* nclx = nullptr;
    if (heif_image_handle_get_nclx_color_profile(handle.get(), &nclx).code == heif_error_Ok &&
        nclx) {
        TakeCodePoints(out, nclx->color_primaries, nclx->transfer_characteristics);
        heif_nclx_color_profile_free(nclx);
    }
    return out;
}

QImage DecodeAvif(const uchar* data, size_t size, Budget& budget) {
    const std::unique_ptr<avifDecoder, Freed<avifDecoder, FreeAvif>> d(avifDecoderCreate());
    if (!d)
        return {};
    d->maxThreads = 2;
    d->ignoreXMP = AVIF_TRUE;
    auto failed = [&](avifResult r) {
        if (r == AVIF_RESULT_OK)
            return false;
        const QString why = QString::fromUtf8(avifResultToString(r));
        const QString more = QString::fromUtf8(d->diag.error);
        budget.Say(DamagedWhy("AVIF", more.isEmpty() ? why : why + QStringLiteral(": ") + more));
        return true;
    };
    if (failed(avifDecoderSetIOMemory(d.get(), data, size)) || failed(avifDecoderParse(d.get())))
        return {};
    const avifImage* first = d->image;
    const QSize coded(int(first->width), int(first->height));
    const bool alpha = d->alphaPresent;
    const int bits = int(first->depth);
    const bool deep = bits > 8;
    const bool turned = (first->transformFlags & AVIF_TRANSFORM_IROT) && first->irot.angle % 2;
    const QSize whole = turned ? coded.transposed() : coded;
    // An animation opens at its first frame.
    if (!budget.Admit(whole, deep, Need(whole, FitSize(whole, budget.MaxSide()), alpha, deep)) ||
        failed(avifDecoderNextImage(d.get())))
        return {};
    const avifImage* frame = d->image;
    if (QSize(int(frame->width), int(frame->height)) != coded)
        return {};
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, frame);
    rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.depth = deep ? 16 : 8;
    avifRGBImageAllocatePixels(&rgb);
    const std::unique_ptr<avifRGBImage, void (*)(avifRGBImage*)> pixels(&rgb,
                                                                        avifRGBImageFreePixels);
    if (!rgb.pixels || failed(avifImageYUVToRGB(frame, &rgb)))
        return {};
    // libavif widens to 16 bits itself.
    QImage image = Interleaved(rgb.pixels, rgb.rowBytes, coded, alpha, deep ? 16 : 8);
    TakeProfile(image, frame->icc.data, frame->icc.size);
    TakeCodePoints(image, frame->colorPrimaries, frame->transferCharacteristics);
    // Turned a quarter anticlockwise `angle` times, then mirrored (0: top to bottom).
    if (frame->transformFlags & AVIF_TRANSFORM_IROT && frame->irot.angle % 4)
        image = image.transformed(QTransform().rotate(-90.0 * (frame->irot.angle % 4)));
    if (frame->transformFlags & AVIF_TRANSFORM_IMIR)
        image = frame->imir.mode == 0 ? image.mirrored(false, true) : image.mirrored(true, false);
    return image;
}

namespace {

enum class Brand { Heif, Avif, None };

// A HEIF container by the brands of its file-type box: AVIF where AV1 is named, HEIF where
// HEVC or the generic image brands are.
Brand BrandOf(const uchar* d, size_t n) {
    if (n < 16 || std::memcmp(d + 4, "ftyp", 4) != 0)
        return Brand::None;
    const size_t box =
        std::min<size_t>(n, size_t(d[0]) << 24 | size_t(d[1]) << 16 | size_t(d[2]) << 8 | d[3]);
    bool heif = false;
    for (size_t at = 8; at + 4 <= box; at += at == 8 ? 8 : 4) {
        const auto brand = std::string_view(reinterpret_cast<const char*>(d + at), 4);
        if (brand == "avif" || brand == "avis")
            return Brand::Avif;
        heif = heif || brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" ||
               brand == "hevc" || brand == "hevx" || brand == "mif1" || brand == "msf1";
    }
    return heif ? Brand::Heif : Brand::None;
}

} // namespace

const Reader kHeifReader = {
    "HEIF", [](const uchar* d, size_t n) { return BrandOf(d, n) == Brand::Heif; },
    [](const Source& s, Budget& budget) { return DecodeHeif(s.data, s.size, budget); }};

const Reader kAvifReader = {
    "AVIF", [](const uchar* d, size_t n) { return BrandOf(d, n) == Brand::Avif; },
    [](const Source& s, Budget& budget) { return DecodeAvif(s.data, s.size, budget); }};

} // namespace imageio
