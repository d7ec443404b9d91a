#include "Formats.h"
#include "Reader.h"
#include "handover/HandOver.h"

#include <QColorSpace>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#include <memory>
#include <mutex>
#include <vector>

namespace imageio {

namespace {

struct FreeDecoder {
    void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};
struct FreeRunner {
    void operator()(void* r) const { JxlThreadParallelRunnerDestroy(r); }
};

// Rows come from the decoder as it renders them, straight into the picture, in pieces and
// from its threads at once. Where someone hears of rows, the rows complete from the top
// are told as they come; the decoder writes no pixel twice, so their memory may go.
class Rows {
public:
    Rows(QImage& image, bool deep, const RowsDecoded& rowsDone)
        : image_(image), deep_(deep), rowsDone_(rowsDone),
          filled_(rowsDone ? size_t(image.height()) : 0) {}

    static void Take(void* opaque, size_t x, size_t y, size_t count, const void* pixels) {
        static_cast<Rows*>(opaque)->Put(x, y, count, pixels);
    }

    // Whether no pixel came twice, nor outside the picture.
    bool Once() {
        const std::lock_guard<std::mutex> hold(lock_);
        return !overrun_;
    }

private:
    void Put(size_t x, size_t y, size_t count, const void* pixels) {
        const auto width = size_t(image_.width());
        if (y >= size_t(image_.height()) || x > width || count > width - x) {
            Overrun();
            return;
        }
        uchar* line = image_.scanLine(int(y));
        if (deep_) {
            std::memcpy(line + x * 8, pixels, count * 8);
        } else {
            const auto* in = static_cast<const uchar*>(pixels);
            auto* out = reinterpret_cast<QRgb*>(line) + x;
            for (size_t i = 0; i < count; ++i, in += 4)
                out[i] = qRgba(in[0], in[1], in[2], in[3]);
        }
        if (!rowsDone_)
            return;
        const size_t filled = filled_[y].fetch_add(uint32_t(count)) + count;
        if (filled > width)
            Overrun();
        else if (filled == width)
            RowFilled();
    }

    void RowFilled() {
        const std::lock_guard<std::mutex> hold(lock_);
        const int from = top_;
        while (top_ < image_.height() && filled_[size_t(top_)] == uint32_t(image_.width()))
            ++top_;
        if (top_ > from && !overrun_)
            rowsDone_(top_, RowsAre::Released);
    }

    void Overrun() {
        const std::lock_guard<std::mutex> hold(lock_);
        overrun_ = true;
    }

    QImage& image_;
    const bool deep_;
    const RowsDecoded& rowsDone_;
    std::vector<std::atomic<uint32_t>> filled_; // pixels come, a row
    std::mutex lock_;
    int top_ = 0; // rows filled from the top
    bool overrun_ = false;
};

// JPEG XL with libjxl, bare or in its container, the first frame of an animation, turned
// as the file says (by the library).
class JxlReading : public Reading {
public:
    explicit JxlReading(const Source& s) : s_(s) {}

    std::optional<Header> ReadHeader(Budget& budget) override {
        d_.reset(JxlDecoderCreate(nullptr));
        runner_.reset(JxlThreadParallelRunnerCreate(nullptr, size_t(DecodeThreads())));
        if (!d_ || !runner_ ||
            Failed(JxlDecoderSetParallelRunner(d_.get(), JxlThreadParallelRunner, runner_.get()),
                   budget) ||
            Failed(JxlDecoderSubscribeEvents(d_.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING |
                                                           JXL_DEC_FULL_IMAGE),
                   budget) ||
            Failed(JxlDecoderSetInput(d_.get(), s_.data, s_.size), budget))
            return std::nullopt;
        JxlDecoderCloseInput(d_.get());
        JxlBasicInfo info{};
        Header h;
        // The basic information, then the colour encoding, which come before any pixels.
        for (bool colours = false; !colours;) {
            const JxlDecoderStatus s = JxlDecoderProcessInput(d_.get());
            if (Failed(s, budget))
                return std::nullopt;
            if (s == JXL_DEC_BASIC_INFO) {
                if (Failed(JxlDecoderGetBasicInfo(d_.get(), &info), budget))
                    return std::nullopt;
                // Turned as the file says, by the decoder: a quarter turn swaps the sides.
                const bool turned = info.orientation >= JXL_ORIENT_TRANSPOSE;
                h.size = QSize(int(std::min<uint32_t>(turned ? info.ysize : info.xsize, 1u << 30)),
                               int(std::min<uint32_t>(turned ? info.xsize : info.ysize, 1u << 30)));
                h.out = FitSize(h.size, budget.MaxSide());
                h.alpha = info.alpha_bits > 0;
                // Kept at the depth it stores: 8 bits as 8, more (or floating point) as 16.
                h.deep = info.bits_per_sample > 8 || info.exponent_bits_per_sample > 0;
                const int64_t pixels = int64_t{h.size.width()} * h.size.height();
                // Too many pixels are refused on the count, before a product can overflow.
                h.need = pixels > Budget::kMostPixels
                             ? INT64_MAX
                             : pixels * WorkingBytesPerPixel(info) + PictureBytes(h.size, h.deep) +
                                   (h.out == h.size ? 0 : 2 * PictureBytes(h.out, h.deep));
            } else if (s == JXL_DEC_COLOR_ENCODING) {
                h.profile = Profile();
                colours = true;
            } else if (s == JXL_DEC_NEED_MORE_INPUT || s == JXL_DEC_SUCCESS ||
                       s == JXL_DEC_FULL_IMAGE || s == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
                budget.Say(CutShortWhy("JPEG XL"));
                return std::nullopt;
            }
        }
        return h;
    }

    QImage Decode(const Header& header, Budget& budget) override {
        // RGBA, 8 or 16 bits a channel, as the picture is kept.
        const JxlPixelFormat format{4, header.deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                                    JXL_NATIVE_ENDIAN, 0};
        const QImage::Format kept =
            header.deep ? (header.alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                        : (header.alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        // Into the allocator's picture, its rows told as they come, unless it is to be
        // shrunk, when they would be rows of another picture.
        const bool told = header.out == header.size;
        QImage image = told ? s_.allocate(header.size.width(), header.size.height(), kept)
                            : QImage(header.size, kept);
        if (image.size() != header.size || image.format() != kept)
            return {};
        static const RowsDecoded none;
        Rows rows(image, header.deep, told ? s_.rowsDone : none);
        for (;;) {
            const JxlDecoderStatus s = JxlDecoderProcessInput(d_.get());
            if (Failed(s, budget))
                return {};
            if (s == JXL_DEC_NEED_MORE_INPUT || s == JXL_DEC_SUCCESS) {
                budget.Say(CutShortWhy("JPEG XL"));
                return {};
            }
            if (s == JXL_DEC_NEED_IMAGE_OUT_BUFFER &&
                Failed(JxlDecoderSetImageOutCallback(d_.get(), &format, Rows::Take, &rows), budget))
                return {};
            if (s == JXL_DEC_FULL_IMAGE) {
                if (!rows.Once()) {
                    budget.Say(DamagedWhy("JPEG XL"));
                    return {};
                }
                return image; // an animation opens at its first frame
            }
        }
    }

private:
    static bool Failed(JxlDecoderStatus s, Budget& budget) {
        if (s != JXL_DEC_ERROR)
            return false;
        budget.Say(DamagedWhy("JPEG XL"));
        return true;
    }

    QByteArray Profile() const {
        size_t bytes = 0;
        if (JxlDecoderGetICCProfileSize(d_.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &bytes) !=
                JXL_DEC_SUCCESS ||
            bytes == 0 || bytes > size_t(MaxIccBytes))
            return {};
        QByteArray icc(qsizetype(bytes), '\0');
        if (JxlDecoderGetColorAsICCProfile(d_.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                           reinterpret_cast<uint8_t*>(icc.data()),
                                           bytes) != JXL_DEC_SUCCESS)
            return {};
        return icc;
    }

    // What libjxl holds a pixel as it decodes, its output buffer aside. Measured with
    // /usr/bin/time on 24 and 50 MP photos, 8 threads: a lossless (modular) file keeps every
    // channel as 32-bit integers and again as 32-bit floats for the output, about 26 bytes a
    // pixel for RGB; a lossy (VarDCT) one its three XYB planes of floats and their
    // coefficients, about 20.
    static int64_t WorkingBytesPerPixel(const JxlBasicInfo& info) {
        const int64_t channels = 3 + (info.alpha_bits > 0 ? 1 : 0);
        return info.uses_original_profile ? channels * 9 : channels * 7;
    }

    const Source& s_;
    std::unique_ptr<JxlDecoder, FreeDecoder> d_;
    std::unique_ptr<void, FreeRunner> runner_;
};

} // namespace

const Reader kJxlReader = {"JPEG XL",
                           [](const uchar* d, size_t n) {
                               return (n >= 2 && std::memcmp(d, "\xFF\x0A", 2) == 0) ||
                                      (n >= 12 &&
                                       std::memcmp(d, "\0\0\0\x0CJXL \r\n\x87\n", 12) == 0);
                           },
                           &Open<JxlReading>};

} // namespace imageio
