/*
 * Encodes an image as JPEG XL through libjxl, which wants its calls in order: the container and
 * boxes are switched on first, then come the basic info, the colour description, the metadata
 * boxes and the frame, and the input is closed. Only then is the output pulled a chunk at a time
 * and written to the device. A refusal by libjxl or a short write ends the call with false, and
 * the device may hold part of a file by then.
 */
#include "Encoders.h"
#include "Writers.h"

#include <jxl/encode.h>
#include <jxl/encode_cxx.h>
#include <jxl/thread_parallel_runner.h>
#include <jxl/thread_parallel_runner_cxx.h>
#include <vector>

namespace encoder {

namespace {

// The trim's rows as libjxl takes them: RGB(A) bytes, or 16-bit words.
std::vector<uint8_t> Interleaved(const QImage& image, bool deep, bool alpha, size_t& rowBytes) {
    const int n = alpha ? 4 : 3;
    const size_t w = size_t(image.width());
    // No padding: 100 pixels take 800 bytes as deep RGBA and 300 as 8-bit RGB.
    rowBytes = w * size_t(n) * (deep ? 2 : 1);
    std::vector<uint8_t> out(rowBytes * size_t(image.height()));
    for (int y = 0; y < image.height(); ++y) {
        uint8_t* row = out.data() + rowBytes * size_t(y);
        if (deep) {
            const auto* from = reinterpret_cast<const uint16_t*>(image.constScanLine(y));
            auto* words = reinterpret_cast<uint16_t*>(row);
            for (size_t x = 0; x < w; ++x)
                for (int c = 0; c < n; ++c)
                    words[x * size_t(n) + size_t(c)] = from[x * 4 + size_t(c)];
        } else {
            const auto* from = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (size_t x = 0; x < w; ++x) {
                *row++ = uint8_t(qRed(from[x]));
                *row++ = uint8_t(qGreen(from[x]));
                *row++ = uint8_t(qBlue(from[x]));
                if (alpha)
                    *row++ = uint8_t(qAlpha(from[x]));
            }
        }
    }
    return out;
}

// Adds one metadata box. An empty body counts as success, so the caller may pass both kinds
// without asking which is there.
bool AddBox(JxlEncoder* enc, const char* type, const QByteArray& body, bool offset) {
    if (body.isEmpty())
        return true;
    // An Exif box starts with the offset of the TIFF header in it: 0.
    QByteArray box = offset ? QByteArray(4, '\0') + body : body;
    JxlBoxType t;
    for (int i = 0; i < 4; ++i)
        t[i] = type[i];
    return JxlEncoderAddBox(enc, t, reinterpret_cast<const uint8_t*>(box.constData()),
                            size_t(box.size()), JXL_FALSE) == JXL_ENC_SUCCESS;
}

} // namespace

// Lossy at distance 1 (visually lossless), 16 bits kept for a deep trim, alpha exact.
bool WriteJxl(const QImage& image, const SavedData& data, QIODevice& out) {
    const bool deep = image.depth() > 32;
    const bool alpha = image.hasAlphaChannel();
    JxlEncoderPtr enc = JxlEncoderMake(nullptr);
    JxlThreadParallelRunnerPtr runner =
        JxlThreadParallelRunnerMake(nullptr, size_t(EncodeThreads()));
    if (!enc || !runner ||
        JxlEncoderSetParallelRunner(enc.get(), JxlThreadParallelRunner, runner.get()) !=
            JXL_ENC_SUCCESS)
        return false;
    const bool boxes = !data.camera.isEmpty() || !data.xmp.isEmpty();
    if (boxes && JxlEncoderUseContainer(enc.get(), JXL_TRUE) != JXL_ENC_SUCCESS)
        return false;
    if (boxes && JxlEncoderUseBoxes(enc.get()) != JXL_ENC_SUCCESS)
        return false;
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = uint32_t(image.width());
    info.ysize = uint32_t(image.height());
    info.bits_per_sample = deep ? 16 : 8;
    info.num_color_channels = 3;
    // Alpha is an extra channel to libjxl, so its bits and the channel count are set together or
    // both stay 0.
    info.alpha_bits = alpha ? info.bits_per_sample : 0;
    info.num_extra_channels = alpha ? 1 : 0;
    // Lets libjxl encode in its own XYB colour space, which its lossy coding is built on, instead
    // of the profile's.
    info.uses_original_profile = JXL_FALSE;
    if (JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS)
        return false;
    if (!data.icc.isEmpty()) {
        if (JxlEncoderSetICCProfile(enc.get(),
                                    reinterpret_cast<const uint8_t*>(data.icc.constData()),
                                    size_t(data.icc.size())) != JXL_ENC_SUCCESS)
            return false;
    } else {
        JxlColorEncoding srgb;
        JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
        if (JxlEncoderSetColorEncoding(enc.get(), &srgb) != JXL_ENC_SUCCESS)
            return false;
    }
    if (boxes && (!AddBox(enc.get(), "Exif", data.camera, true) ||
                  !AddBox(enc.get(), "xml ", data.xmp, false)))
        return false;
    if (boxes)
        JxlEncoderCloseBoxes(enc.get());
    // Belongs to the encoder, so it is not freed here.
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
    if (!settings || JxlEncoderSetFrameDistance(settings, kJxlDistance) != JXL_ENC_SUCCESS)
        return false;
    size_t rowBytes = 0;
    {
        // libjxl copies the pixels in the frame call, so this block can free them before the
        // output is made.
        const std::vector<uint8_t> pixels = Interleaved(image, deep, alpha, rowBytes);
        data.Rows(image.height() / 4);
        // The last 0 is the row alignment, none, to match `Interleaved`; the byte order is native
        // as the words are copied unchanged.
        const JxlPixelFormat format{alpha ? 4u : 3u, deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                                    JXL_NATIVE_ENDIAN, 0};
        if (JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size()) !=
            JXL_ENC_SUCCESS)
            return false;
    }
    // Without this libjxl would expect more frames and not finish the stream.
    JxlEncoderCloseInput(enc.get());
    std::vector<uint8_t> chunk(1 << 20);
    for (;;) {
        uint8_t* next = chunk.data();
        size_t left = chunk.size();
        const JxlEncoderStatus s = JxlEncoderProcessOutput(enc.get(), &next, &left);
        // What this round filled: with 48,576 bytes left of 1,048,576, a million go out. They are
        // written before the status is looked at, since the call that reports success can yield
        // bytes too.
        const qint64 n = qint64(chunk.size() - left);
        if (n > 0 && out.write(reinterpret_cast<const char*>(chunk.data()), n) != n)
            return false;
        if (s == JXL_ENC_SUCCESS)
            return true;
        if (s != JXL_ENC_NEED_MORE_OUTPUT)
            return false;
    }
}

} // namespace encoder
