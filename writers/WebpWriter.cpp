/*
 * Encodes an image as lossy WebP into memory, then writes it to the device, wrapped with its
 * metadata if there is any. libwebp calls back during the encode: Collect gathers the stream,
 * Report turns percentages into rows for the caller. Without metadata the stream goes out as it
 * is; otherwise a mux adds the chunks and assembles a new file image. The device is untouched
 * until encoding and assembly have succeeded.
 */
#include "Encoders.h"
#include "Writers.h"

#include <webp/encode.h>
#include <webp/mux.h>

namespace encoder {

namespace {

int Report(int percent, const WebPPicture* picture) {
    const auto* data = static_cast<const SavedData*>(picture->user_data);
    // In 64 bits, so the product cannot overflow: 50 percent of 3000 rows is 1500.
    data->Rows(int(int64_t{picture->height} * percent / 100));
    // Zero would abort the encode.
    return 1;
}

// Called repeatedly with pieces of the stream, so it appends.
int Collect(const uint8_t* bytes, size_t n, const WebPPicture* picture) {
    auto* into = static_cast<QByteArray*>(picture->custom_ptr);
    into->append(reinterpret_cast<const char*>(bytes), qsizetype(n));
    return 1;
}

bool SetChunk(WebPMux* mux, const char* fourcc, const QByteArray& bytes) {
    // Nothing to store counts as success, so the chain of calls goes on.
    if (bytes.isEmpty())
        return true;
    const WebPData d{reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())};
    // The 1 has the mux copy the bytes.
    return WebPMuxSetChunk(mux, fourcc, &d, 1) == WEBP_MUX_OK;
}

} // namespace

// Lossy at a photo's quality; the colour under transparent pixels kept (exact), as every
// lossless kind keeps it. Eight bits a channel: WebP has no more.
bool WriteWebp(const QImage& source, const SavedData& data, QIODevice& out) {
    if (source.width() > WEBP_MAX_DIMENSION || source.height() > WEBP_MAX_DIMENSION)
        return false;
    const bool alpha = source.hasAlphaChannel();
    const QImage image =
        source.format() == QImage::Format_RGB32 || source.format() == QImage::Format_ARGB32
            ? source
            : source.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture))
        return false;
    config.quality = float(kWebpQuality);
    config.method = 4;
    config.exact = 1;
    config.thread_level = 1;
    picture.use_argb = 1;
    picture.width = image.width();
    picture.height = image.height();
    // The rows as they lie: an ARGB32 pixel is libwebp's ARGB word. Only read with `exact`.
    picture.argb = reinterpret_cast<uint32_t*>(const_cast<uchar*>(image.constBits()));
    // libwebp counts the stride in pixels, Qt in bytes, at 4 bytes a pixel.
    picture.argb_stride = int(image.bytesPerLine() / 4);
    QByteArray stream;
    picture.writer = Collect;
    picture.custom_ptr = &stream;
    picture.progress_hook = Report;
    picture.user_data = const_cast<SavedData*>(&data);
    const bool encoded = WebPEncode(&config, &picture) != 0;
    picture.argb = nullptr; // not ours to free
    WebPPictureFree(&picture);
    if (!encoded)
        return false;
    if (data.icc.isEmpty() && data.camera.isEmpty() && data.xmp.isEmpty())
        return out.write(stream) == stream.size();
    const WebPData whole{reinterpret_cast<const uint8_t*>(stream.constData()),
                         size_t(stream.size())};
    // The 0 means no copy is made: `stream` must outlive the mux.
    WebPMux* mux = WebPMuxCreate(&whole, 0);
    if (!mux)
        return false;
    WebPData assembled{nullptr, 0};
    const bool ok = SetChunk(mux, "ICCP", data.icc) && SetChunk(mux, "EXIF", data.camera) &&
                    SetChunk(mux, "XMP ", data.xmp) &&
                    WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
    WebPMuxDelete(mux);
    const bool written = ok && out.write(reinterpret_cast<const char*>(assembled.bytes),
                                         qint64(assembled.size)) == qint64(assembled.size);
    // The assembled bytes are a separate allocation that outlives the mux, released here whether
    // or not the write succeeded.
    WebPDataClear(&assembled);
    return written;
}

} // namespace encoder
