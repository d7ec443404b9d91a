// The screen's conversion of a picture's values to sRGB, worked out here in the decoder
// program from the file's profile: a crafted profile (thousands of pipeline stages, tables
// claimed larger than they are) can cost only this program, and only up to the bounds
// below; past them the picture is shown as it is.
#include "Reader.h"

#include "pixels/IccProfile.h"
#include "pixels/ScreenConversion.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <lcms2.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace decoder {

using namespace imageio; // the kept formats, the hand-over

namespace {

constexpr uint32_t Sig(const char (&s)[5]) {
    return uint32_t(uchar(s[0])) << 24 | uint32_t(uchar(s[1])) << 16 | uint32_t(uchar(s[2])) << 8 |
           uint32_t(uchar(s[3]));
}

// Little CMS reads no profile of more tags.
constexpr int64_t kMostTags = 100;
// Real multi-process pipelines have three or four elements, and curves a handful of
// segments; each further one costs every sampled point.
constexpr int64_t kMostElements = 16;
constexpr int64_t kMostSegments = 64;
// The time a conversion may take in all before the picture goes without one: a real
// profile's takes a few milliseconds.
constexpr auto kMostTime = std::chrono::seconds(1);

// The product of `n` grid sizes and `times`, saturated well above any tag's length.
int64_t TableBytes(const QByteArray& icc, int64_t gridAt, int n, int64_t times) {
    int64_t bytes = times;
    for (int i = 0; i < n; ++i) {
        bytes *= uchar(icc[qsizetype(gridAt + i)]);
        bytes = std::min(bytes, int64_t{1} << 40);
    }
    return bytes;
}

// Whether a table of inputs and outputs with its grids and curves fits the bytes of its tag
// (Little CMS allocates what a header claims before it finds the data missing).
bool LutFits(const QByteArray& icc, int64_t at, int64_t length) {
    const uint32_t type = IccWord(icc, at);
    const int in = uchar(icc[qsizetype(at + 8)]), out = uchar(icc[qsizetype(at + 9)]);
    if (in < 1 || in > 15 || out < 1 || out > 15)
        return false;
    // The older tables have one grid size for every input.
    const auto cube = [&](int64_t bytesEach) {
        int64_t c = out * bytesEach;
        for (int i = 0; i < in; ++i)
            c = std::min(c * uchar(icc[qsizetype(at + 10)]), int64_t{1} << 40);
        return c;
    };
    if (type == Sig("mft1"))
        return 48 + 256 * int64_t{in + out} + cube(1) <= length;
    if (type == Sig("mft2")) {
        const int64_t inEntries = IccHalf(icc, at + 48), outEntries = IccHalf(icc, at + 50);
        return 52 + 2 * (inEntries * in + outEntries * out) + cube(2) <= length;
    }
    // lutAToBType and lutBToAType: only the table at its offset, if any, has a claimed size.
    const int64_t clut = IccWord(icc, at + 24);
    if (clut == 0)
        return true;
    if (clut + 20 > length)
        return false;
    const int precision = uchar(icc[qsizetype(at + clut + 16)]);
    return clut + 20 + TableBytes(icc, at + clut, in, int64_t{out} * precision) <= length;
}

// A multi-process pipeline: its elements counted, its curves' segments and its tables'
// claims bounded by its bytes.
bool PipelineFits(const QByteArray& icc, int64_t at, int64_t length) {
    const int64_t elements = IccWord(icc, at + 12);
    if (elements > kMostElements || 16 + 8 * elements > length)
        return false;
    for (int64_t e = 0; e < elements; ++e) {
        const int64_t offset = IccWord(icc, at + 16 + 8 * e), size = IccWord(icc, at + 20 + 8 * e);
        if (offset > length || size > length - offset || size < 12)
            return false;
        const int64_t el = at + offset;
        const int in = IccHalf(icc, el + 8), out = IccHalf(icc, el + 10);
        if (in < 1 || in > 15 || out < 1 || out > 15)
            return false;
        const uint32_t type = IccWord(icc, el);
        if (type == Sig("cvst")) {
            if (12 + 8 * in > size)
                return false;
            for (int c = 0; c < in; ++c) {
                const int64_t curve = IccWord(icc, el + 12 + 8 * c);
                if (curve + 12 > size || IccHalf(icc, el + curve + 8) > kMostSegments)
                    return false;
            }
        } else if (type == Sig("clut")) {
            if (28 > size || 28 + TableBytes(icc, el + 12, in, int64_t{out} * 4) > size)
                return false;
        }
    }
    return true;
}

// Every table and pipeline the profile holds within the bounds.
bool WithinBounds(const QByteArray& icc) {
    const int64_t tags = IccWord(icc, 128);
    if (tags > kMostTags)
        return false;
    for (int64_t i = 0; i < tags; ++i) {
        const int64_t at = IccWord(icc, 132 + 12 * i + 4), length = IccWord(icc, 132 + 12 * i + 8);
        if (length < 12)
            continue; // nothing Little CMS could build on
        const uint32_t type = IccWord(icc, at);
        if (type == Sig("mft1") || type == Sig("mft2") || type == Sig("mAB ") ||
            type == Sig("mBA ")) {
            if (length < 52 || !LutFits(icc, at, length))
                return false;
        } else if (type == Sig("mpet") && !PipelineFits(icc, at, length)) {
            return false;
        }
    }
    return true;
}

struct CloseProfile {
    void operator()(cmsHPROFILE p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, CloseProfile>;

struct Transform {
    cmsHTRANSFORM t;
    ~Transform() {
        if (t)
            cmsDeleteTransform(t);
    }
};

QByteArray Work(const QByteArray& icc) {
    if (SoundProfileSpace(icc) != IccSpace::Rgb || !WithinBounds(icc) ||
        QColorSpace::fromIccProfile(icc) == QColorSpace(QColorSpace::SRgb))
        return {};
    const Profile from(cmsOpenProfileFromMem(icc.constData(), cmsUInt32Number(icc.size())));
    if (!from.get() || cmsGetColorSpace(from.get()) != cmsSigRgbData)
        return {};
    ScreenConversion c;
    // As Little CMS itself converts: the matrix and curves of a profile that has no tables
    // for the perceptual intent, else its tables.
    if (!cmsIsTag(from.get(), cmsSigDToB0Tag) && !cmsIsTag(from.get(), cmsSigAToB0Tag) &&
        cmsIsMatrixShaper(from.get())) {
        c.kind = ScreenConversion::Kind::Matrix;
        const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                              cmsSigBlueColorantTag};
        const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
        for (int i = 0; i < 3; ++i) {
            const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(from.get(), colorants[i]));
            const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(from.get(), curves[i]));
            if (!xyz || !curve)
                return {};
            c.colorants[size_t(i)] = xyz->X;
            c.colorants[size_t(3 + i)] = xyz->Y;
            c.colorants[size_t(6 + i)] = xyz->Z;
            for (int v = 0; v < 256; ++v)
                c.curves[size_t(i)][size_t(v)] = std::clamp(
                    cmsEvalToneCurveFloat(curve, cmsFloat32Number(v / 255.0)), 0.0f, 1.0f);
        }
        return c.Bytes();
    }
    const Profile to(cmsCreate_sRGBProfile());
    // Every point through the whole pipeline, not a resampling of it.
    const Transform t{cmsCreateTransform(from.get(), TYPE_RGB_16, to.get(), TYPE_RGB_16,
                                         INTENT_PERCEPTUAL,
                                         cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE)};
    if (!t.t)
        return {};
    constexpr int n = ScreenConversion::kGridPoints;
    c.kind = ScreenConversion::Kind::Grid;
    c.grid.resize(size_t(ScreenConversion::kGridValues));
    const auto node = [](int i) { return uint16_t((i * 65535 + (n - 1) / 2) / (n - 1)); };
    for (int i = 0; i < n * n * n; ++i) {
        uint16_t* p = &c.grid[size_t(i) * 3];
        p[0] = node(i / (n * n));
        p[1] = node(i / n % n);
        p[2] = node(i % n);
    }
    cmsDoTransform(t.t, c.grid.data(), c.grid.data(), cmsUInt32Number(n * n * n));
    return c.Bytes();
}

} // namespace

struct ScreenConversionAhead::Slot {
    std::mutex lock;
    std::condition_variable done;
    bool ready = false;
    QByteArray out;
};

ScreenConversionAhead::ScreenConversionAhead(const QByteArray& icc)
    : start_(std::chrono::steady_clock::now()) {
    if (icc.isEmpty())
        return;
    // On a thread of its own, waited for no longer than the bound: whatever the checks above
    // missed then costs a thread that ends with this program, not the open.
    auto slot = std::make_shared<Slot>();
    try {
        thread_ = std::thread([slot, icc] {
            QByteArray out = Work(icc);
            const std::lock_guard<std::mutex> hold(slot->lock);
            slot->out = std::move(out);
            slot->ready = true;
            slot->done.notify_all();
        });
        slot_ = std::move(slot);
    } catch (const std::system_error&) {
    }
}

ScreenConversionAhead::~ScreenConversionAhead() {
    Settle();
}

bool ScreenConversionAhead::Settle() {
    if (!thread_.joinable())
        return slot_ && slot_->ready;
    bool ready;
    {
        std::unique_lock<std::mutex> hold(slot_->lock);
        ready = slot_->done.wait_until(hold, start_ + kMostTime, [&] { return slot_->ready; });
    }
    // A conversion that is done has only its return left: waited for, so that nothing of
    // it outlives this; one past the bound is left to run out.
    if (ready)
        thread_.join();
    else
        thread_.detach();
    return ready;
}

QByteArray ScreenConversionAhead::Take() {
    if (!slot_ || !Settle())
        return {};
    const std::lock_guard<std::mutex> hold(slot_->lock);
    return std::exchange(slot_->out, QByteArray());
}

} // namespace decoder
