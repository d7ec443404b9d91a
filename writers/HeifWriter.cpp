/*
 * Encodes an image as HEVC in a HEIF file through libheif. The pixels are copied into a libheif
 * picture whose layout and bit depth follow the source, the colour profile goes on that picture,
 * and the encode then gives a handle to which Exif and XMP are tied. Nothing reaches the device
 * until the last step, when libheif passes the finished file to a callback. The library's objects
 * sit in owning pointers, so an early return frees what exists so far, the context last.
 */
#include "Encoders.h"
#include "Writers.h"

#include <algorithm>
#include <cstring>
#include <libheif/heif.h>
#include <memory>
#include <thread>
#include <vector>

namespace encoder {

namespace {

struct FreeContext {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct FreeImage {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct FreeEncoder {
    void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
struct FreeHandle {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};

// Hands libheif's bytes to the device passed as `to`. The error returned on a short write makes
// `heif_context_write` fail, and with it `WriteHeif`.
heif_error Send(heif_context*, const void* bytes, size_t n, void* to) {
    auto* out = static_cast<QIODevice*>(to);
    if (out->write(static_cast<const char*>(bytes), qint64(n)) == qint64(n))
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
    return heif_error{heif_error_Encoding_error, heif_suberror_Cannot_write_output_data,
                      "short write"};
}

// The trim's rows in libheif's interleaved layout: RGB(A) bytes, or 10-bit words; in bands on
// every core, as the encoder's own threads would otherwise wait for it.
void CopyRows(const QImage& image, bool deep, bool alpha, uint8_t* to, int stride) {
    const int w = image.width(), h = image.height();
    const auto band = [&](int from, int end) {
        for (int y = from; y < end; ++y) {
            // libheif chooses the stride, which may exceed the pixel bytes of a row, so each row's
            // start is reckoned from it.
            uint8_t* row = to + size_t(stride) * size_t(y);
            if (deep) {
                const auto* in = reinterpret_cast<const uint16_t*>(image.constScanLine(y));
                auto* words = reinterpret_cast<uint16_t*>(row);
                // The source has four words a pixel even without alpha, the target only `n`; the
                // shift takes 65535 to 1023 and 32768 to 512.
                const int n = alpha ? 4 : 3;
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < n; ++c)
                        words[x * n + c] = uint16_t(in[x * 4 + c] >> 6); // 16 bits to 10
            } else {
                const auto* in = reinterpret_cast<const QRgb*>(image.constScanLine(y));
                for (int x = 0; x < w; ++x) {
                    const QRgb p = in[x];
                    *row++ = uint8_t(qRed(p));
                    *row++ = uint8_t(qGreen(p));
                    *row++ = uint8_t(qBlue(p));
                    if (alpha)
                        *row++ = uint8_t(qAlpha(p));
                }
            }
        }
    };
    // One thread for each full 64 rows, within the limit: 100 rows stay on this thread, 200 rows
    // use up to three.
    const int threads = std::clamp(h / 64, 1, EncodeThreads());
    std::vector<std::thread> bands;
    // Neighbouring bands share their limit, so no row is missed or done twice and no lock is
    // needed: 200 rows on three threads split at 66 and 133.
    for (int i = 1; i < threads; ++i)
        bands.emplace_back(band, int(int64_t{h} * i / threads),
                           int(int64_t{h} * (i + 1) / threads));
    band(0, int(int64_t{h} / threads));
    // The bands hold references to this call's locals, so they must end before it returns.
    for (std::thread& t : bands)
        t.join();
}

} // namespace

// HEVC over x265 at 4:4:4, 8 bits for an 8-bit trim and 10 for a deeper one.
bool WriteHeif(const QImage& image, const SavedData& data, QIODevice& out) {
    // `CopyRows` reads a deep image as four 16-bit words a pixel and any other as QRgb, so the
    // rows must lie in one of these layouts.
    const bool deep = image.depth() > 32;
    const bool alpha = image.hasAlphaChannel();
    const std::unique_ptr<heif_context, FreeContext> ctx(heif_context_alloc());
    if (!ctx)
        return false;
    heif_encoder* rawEncoder = nullptr;
    if (heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &rawEncoder).code !=
        heif_error_Ok)
        return false;
    const std::unique_ptr<heif_encoder, FreeEncoder> enc(rawEncoder);
    heif_encoder_set_lossy_quality(enc.get(), kHeifQuality);
    heif_encoder_set_parameter_string(enc.get(), "chroma", "444");
    // x265 counts the cores from /sys, which the confined program cannot read: told here.
    heif_encoder_set_parameter_string(enc.get(), "x265:pools",
                                      QByteArray::number(EncodeThreads()).constData());
    // Has to agree with the samples `CopyRows` writes and with the bit depth of the plane: a deep
    // image with alpha takes four 10-bit samples in 16-bit words, 8 bytes a pixel.
    const heif_chroma chroma =
        deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
             : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image* rawImage = nullptr;
    if (heif_image_create(image.width(), image.height(), heif_colorspace_RGB, chroma, &rawImage)
            .code != heif_error_Ok)
        return false;
    const std::unique_ptr<heif_image, FreeImage> picture(rawImage);
    if (heif_image_add_plane(picture.get(), heif_channel_interleaved, image.width(), image.height(),
                             deep ? 10 : 8)
            .code != heif_error_Ok)
        return false;
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
    if (!plane)
        return false;
    CopyRows(image, deep, alpha, plane, stride);
    data.Rows(image.height() / 4); // the copy done, the encode to come
    if (!data.icc.isEmpty())
        heif_image_set_raw_color_profile(picture.get(), "prof", data.icc.constData(),
                                         size_t(data.icc.size()));
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_encode_image(ctx.get(), picture.get(), enc.get(), nullptr, &rawHandle).code !=
        heif_error_Ok)
        return false;
    const std::unique_ptr<heif_image_handle, FreeHandle> handle(rawHandle);
    if (!data.camera.isEmpty())
        heif_context_add_exif_metadata(ctx.get(), handle.get(), data.camera.constData(),
                                       int(data.camera.size()));
    if (!data.xmp.isEmpty())
        heif_context_add_XMP_metadata(ctx.get(), handle.get(), data.xmp.constData(),
                                      int(data.xmp.size()));
    heif_writer writer{1, Send};
    return heif_context_write(ctx.get(), &writer, &out).code == heif_error_Ok;
}

} // namespace encoder
