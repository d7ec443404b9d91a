// WebP with libwebp's own decoder, on its threads, straight into the kept picture, its rows
// told as they come; an animation (which that decoder does not read) opens at its first
// frame through Qt's plugin.
#include "Reader.h"

#include "pixels/PhotoData.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <webp/decode.h>

namespace decoder {

using namespace imageio; // the kept formats, the hand-over

namespace {

bool IsWebp(const uchar* d, size_t n) {
    return n >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0;
}

struct FreeDecoder {
    void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};

class WebpReading : public Reading {
public:
    explicit WebpReading(const Source& s) : s_(s) {}

    std::optional<Header> ReadHeader(Budget& budget) override {
        // Qt's plugin makes its canvas to tell the size: it is taken from the first chunk.
        const std::optional<QSize> canvas = WebpCanvas(s_.data, s_.size);
        WebPBitstreamFeatures features{};
        if (!canvas || WebPGetFeatures(s_.data, s_.size, &features) != VP8_STATUS_OK) {
            budget.Say(DamagedWhy("WebP"));
            return std::nullopt;
        }
        if (features.has_animation) {
            qt_.emplace(s_.device, "webp", s_.path, canvas);
            return qt_->ReadHeader(budget);
        }
        Header h;
        // The camera's block (some writers keep JPEG's mark before it) and the XMP packet.
        QByteArray exif = RiffChunk(s_.data, s_.size, "EXIF");
        if (exif.startsWith(QByteArray("Exif\0\0", 6)))
            exif.remove(0, 6);
        h.camera = TiffAt(reinterpret_cast<const uint8_t*>(exif.constData()), size_t(exif.size()));
        if (const QByteArray xmp = RiffChunk(s_.data, s_.size, "XMP "); xmp.size() <= kMostXmpBytes)
            h.xmp = xmp;
        h.size = QSize(features.width, features.height);
        h.out = FitSize(h.size, budget.MaxSide());
        h.alpha = features.has_alpha;
        // The picture, and a lossless file's own pixels as the decoder holds them (a lossy
        // one holds a few rows); shrunk, a premultiplied copy and the result.
        const int64_t picture = PictureBytes(h.size, false);
        h.need = picture + (features.format == 2 ? picture : 0) +
                 (h.out == h.size ? 0 : 2 * PictureBytes(h.out, false));
        return h;
    }

    QImage Decode(const Header& header, Budget& budget) override {
        if (qt_)
            return qt_->Decode(header, budget);
        const QImage::Format format = header.alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
        QImage image = s_.allocate(header.size.width(), header.size.height(), format, Writers::One);
        if (image.isNull() || image.size() != header.size || image.format() != format)
            return {};
        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config))
            return {};
        config.options.use_threads = 1;
        // BGRA bytes are RGB32's and ARGB32's words; an opaque picture's alpha is 255.
        config.output.colorspace = MODE_BGRA;
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = image.bits();
        config.output.u.RGBA.stride = int(image.bytesPerLine());
        config.output.u.RGBA.size = size_t(image.sizeInBytes());
        const std::unique_ptr<WebPIDecoder, FreeDecoder> decoder(WebPIDecode(nullptr, 0, &config));
        if (!decoder)
            return {};
        // The file shown a piece more at a time (in place: no copy of it is made), so that
        // the rows done are told as they come.
        constexpr size_t kPiece = size_t(256) << 10;
        VP8StatusCode status = VP8_STATUS_SUSPENDED;
        for (size_t at = 0; at < s_.size && status == VP8_STATUS_SUSPENDED;) {
            at = std::min(at + kPiece, s_.size);
            status = WebPIUpdate(decoder.get(), s_.data, at);
            int rows = 0;
            if (s_.rowsDone && WebPIDecGetRGB(decoder.get(), &rows, nullptr, nullptr, nullptr) &&
                rows > 0)
                s_.rowsDone(rows, RowsAre::Decoded);
        }
        if (status == VP8_STATUS_SUSPENDED) {
            budget.Say(CutShortWhy("WebP"));
            return {};
        }
        if (status != VP8_STATUS_OK) {
            budget.Say(DamagedWhy("WebP"));
            return {};
        }
        return image;
    }

private:
    const Source& s_;
    std::optional<QtReading> qt_; // for an animation
};

} // namespace

const Reader kWebpReader = {"WebP", &IsWebp, &Open<WebpReading>};

} // namespace decoder
