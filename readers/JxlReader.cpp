#include "Reader.h"

#include "handover/HandOver.h"
#include "pixels/PhotoData.h"

#include <QColorSpace>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#include <memory>
#include <vector>

namespace decoder {

using namespace imageio; // the kept formats, the hand-over

namespace {

struct FreeDecoder {
    void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};
struct FreeRunner {
    void operator()(void* r) const { JxlThreadParallelRunnerDestroy(r); }
};

// libjxl's RGBA bytes, in place, to the words of RGB32 and ARGB32, a band of rows at a
// time, each band told as it is done where someone hears of rows: the picture is final then,
// and its memory may go.
void ToWords(QImage& image, const RowsDecoded& rowsDone) {
    constexpr int kBand = 64;
    for (int top = 0; top < image.height(); top += kBand) {
        const int rows = std::min(kBand, image.height() - top);
        for (int y = top; y < top + rows; ++y) {
            auto* line = reinterpret_cast<uint32_t*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                uchar c[4];
                std::memcpy(c, line + x, 4);
                line[x] = qRgba(c[0], c[1], c[2], c[3]);
            }
        }
        if (rowsDone)
            rowsDone(top + rows, RowsAre::Released);
    }
}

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
                                                           JXL_DEC_FULL_IMAGE | JXL_DEC_BOX),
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
            TakeBox(s);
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
                // The camera's block and the XMP packet, where their boxes come before the
                // picture (as libjxl writes them).
                h.camera = TiffAt(reinterpret_cast<const uint8_t*>(exif_.constData()),
                                  size_t(exif_.size()));
                h.xmp = xml_;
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
        // Into the allocator's picture, its rows told once final, unless it is to be shrunk,
        // when they would be rows of another picture.
        const bool told = header.out == header.size;
        QImage image =
            told ? s_.allocate(header.size.width(), header.size.height(), kept, Writers::One)
                 : QImage(header.size, kept);
        if (image.size() != header.size || image.format() != kept)
            return {};
        // libjxl renders straight into the picture, rows without padding. It holds far less
        // that way than when it hands rows to a callback (171 against 355 MiB at 24 MP, the
        // picture included), and renders no later.
        size_t bytes = 0;
        const size_t pixelBytes = header.deep ? 8 : 4;
        for (;;) {
            const JxlDecoderStatus s = JxlDecoderProcessInput(d_.get());
            if (Failed(s, budget))
                return {};
            if (s == JXL_DEC_NEED_MORE_INPUT || s == JXL_DEC_SUCCESS) {
                budget.Say(CutShortWhy("JPEG XL"));
                return {};
            }
            if (s == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
                if (Failed(JxlDecoderImageOutBufferSize(d_.get(), &format, &bytes), budget) ||
                    image.bytesPerLine() != qsizetype(pixelBytes) * image.width() ||
                    bytes != size_t(image.sizeInBytes()) ||
                    Failed(JxlDecoderSetImageOutBuffer(d_.get(), &format, image.bits(), bytes),
                           budget))
                    return {};
            }
            if (s == JXL_DEC_FULL_IMAGE) {
                if (bytes == 0)
                    return {}; // no buffer was asked for
                // 16-bit RGBA is RGBA64's and RGBX64's layout already.
                if (!header.deep)
                    ToWords(image, told ? s_.rowsDone : RowsDecoded());
                else if (told && s_.rowsDone)
                    s_.rowsDone(image.height(), RowsAre::Released);
                return image; // an animation opens at its first frame
            }
        }
    }

private:
    // The Exif and xml boxes, each read whole into a buffer of its own size; a box compressed
    // (brob) or larger than its bound is passed over.
    void TakeBox(JxlDecoderStatus s) {
        if (!boxType_.isEmpty()) {
            const size_t left = JxlDecoderReleaseBoxBuffer(d_.get());
            if (s == JXL_DEC_BOX_NEED_MORE_OUTPUT || left > size_t(box_.size()))
                box_.clear();
            else
                box_.truncate(box_.size() - qsizetype(left));
            (boxType_ == "Exif" ? exif_ : xml_) = box_;
            boxType_.clear();
            box_.clear();
        }
        if (s != JXL_DEC_BOX)
            return;
        JxlBoxType type;
        uint64_t size = 0;
        if (JxlDecoderGetBoxType(d_.get(), type, JXL_FALSE) != JXL_DEC_SUCCESS ||
            JxlDecoderGetBoxSizeRaw(d_.get(), &size) != JXL_DEC_SUCCESS)
            return;
        const QByteArray kind(type, 4);
        const bool wanted =
            (kind == "Exif" && exif_.isEmpty()) || (kind == "xml " && xml_.isEmpty());
        if (!wanted || size > uint64_t(kMostXmpBytes))
            return;
        box_ = QByteArray(qsizetype(size), '\0');
        if (JxlDecoderSetBoxBuffer(d_.get(), reinterpret_cast<uint8_t*>(box_.data()),
                                   size_t(size)) == JXL_DEC_SUCCESS)
            boxType_ = kind;
    }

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
    QByteArray boxType_, box_, exif_, xml_;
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

} // namespace decoder
