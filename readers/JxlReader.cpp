#include "Formats.h"
#include "Reader.h"
#include "handover/HandOver.h"

#include <QColorSpace>
#include <cstdint>
#include <cstring>
#include <jxl/decode.h>
#include <memory>
#include <vector>

namespace imageio {

namespace {

struct FreeDecoder {
    void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};

// Rows come from the decoder as it renders them, straight into the picture.
struct Rows {
    QImage* image;
    bool deep;
};

void TakeRow(void* opaque, size_t x, size_t y, size_t count, const void* pixels) {
    const auto& to = *static_cast<Rows*>(opaque);
    if (to.deep) {
        std::memcpy(to.image->scanLine(int(y)) + x * 8, pixels, count * 8);
        return;
    }
    const auto* in = static_cast<const uchar*>(pixels);
    auto* out = reinterpret_cast<QRgb*>(to.image->scanLine(int(y))) + x;
    for (size_t i = 0; i < count; ++i, in += 4)
        out[i] = qRgba(in[0], in[1], in[2], in[3]);
}

} // namespace

QImage DecodeJxl(const uchar* data, size_t size, Budget& budget) {
    const std::unique_ptr<JxlDecoder, FreeDecoder> d(JxlDecoderCreate(nullptr));
    if (!d)
        return {};
    auto failed = [&budget](JxlDecoderStatus s) {
        if (s != JXL_DEC_ERROR)
            return false;
        budget.Say(DamagedWhy("JPEG XL"));
        return true;
    };
    if (failed(JxlDecoderSubscribeEvents(d.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING |
                                                      JXL_DEC_FULL_IMAGE)) ||
        failed(JxlDecoderSetInput(d.get(), data, size)))
        return {};
    JxlDecoderCloseInput(d.get());
    JxlBasicInfo info{};
    QImage image;
    Rows rows{&image, false};
    QByteArray icc;
    // RGBA, 8 or 16 bits a channel, as the picture is kept.
    JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    for (;;) {
        const JxlDecoderStatus s = JxlDecoderProcessInput(d.get());
        if (failed(s))
            return {};
        if (s == JXL_DEC_NEED_MORE_INPUT) {
            budget.Say(CutShortWhy("JPEG XL"));
            return {};
        }
        if (s == JXL_DEC_BASIC_INFO) {
            if (failed(JxlDecoderGetBasicInfo(d.get(), &info)))
                return {};
            // Turned as the file says, by the decoder: a quarter turn swaps the sides.
            const bool turned = info.orientation >= JXL_ORIENT_TRANSPOSE;
            const QSize whole(int(std::min<uint32_t>(turned ? info.ysize : info.xsize, 1u << 30)),
                              int(std::min<uint32_t>(turned ? info.xsize : info.ysize, 1u << 30)));
            // Kept at 16 bits whatever it stores: the decoder works in 32-bit samples, some
            // 14 bytes a pixel as it renders, which beside an 8-bit picture would put every
            // large photo past the budget; and a lossy one is coded in floating point.
            rows.deep = true;
            format.data_type = rows.deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8;
            // The decoder's frames, four planes of 32-bit samples (as measured: libjxl holds
            // about 16 bytes a pixel), and the picture; shrunk, a premultiplied copy and the
            // result.
            const QSize fit = FitSize(whole, budget.MaxSide());
            const int64_t pixels = int64_t{whole.width()} * whole.height();
            // Too many pixels are refused on the count, before a product can overflow.
            const int64_t need = pixels > Budget::kMostPixels
                                     ? INT64_MAX
                                     : pixels * 4 * (info.alpha_bits ? 5 : 4) +
                                           PictureBytes(whole, rows.deep) +
                                           (fit == whole ? 0 : 2 * PictureBytes(fit, rows.deep));
            if (!budget.Admit(whole, rows.deep, need))
                return {};
            image = QImage(whole,
                           rows.deep
                               ? (info.alpha_bits ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                               : (info.alpha_bits ? QImage::Format_ARGB32 : QImage::Format_RGB32));
            if (image.isNull())
                return {};
        } else if (s == JXL_DEC_COLOR_ENCODING) {
            size_t bytes = 0;
            if (JxlDecoderGetICCProfileSize(d.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                            &bytes) == JXL_DEC_SUCCESS &&
                bytes > 0 && bytes <= size_t(MaxIccBytes)) {
                icc.resize(qsizetype(bytes));
                if (JxlDecoderGetColorAsICCProfile(d.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                                   reinterpret_cast<uint8_t*>(icc.data()),
                                                   bytes) != JXL_DEC_SUCCESS)
                    icc.clear();
            }
        } else if (s == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            if (failed(JxlDecoderSetImageOutCallback(d.get(), &format, TakeRow, &rows)))
                return {};
        } else if (s == JXL_DEC_FULL_IMAGE) {
            break; // an animation opens at its first frame
        } else if (s == JXL_DEC_SUCCESS) {
            budget.Say(CutShortWhy("JPEG XL"));
            return {};
        }
    }
    TakeProfile(image, icc.constData(), size_t(icc.size()));
    return image;
}

const Reader kJxlReader = {
    "JPEG XL",
    [](const uchar* d, size_t n) {
        return (n >= 2 && std::memcmp(d, "\xFF\x0A", 2) == 0) ||
               (n >= 12 && std::memcmp(d, "\0\0\0\x0CJXL \r\n\x87\n", 12) == 0);
    },
    [](const Source& s, Budget& budget) { return DecodeJxl(s.data, s.size, budget); }};

} // namespace imageio
