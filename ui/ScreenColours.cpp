#include "ScreenColours.h"

#include "pixels/ScreenConversion.h"
#include "raster/Bands.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <lcms2.h>
#include <utility>
#include <vector>

namespace ui {

namespace {

// Fewer pixels than this are converted on the calling thread alone.
constexpr int64_t kBandPixels = 64 * 1024;

struct CloseProfile {
    void operator()(cmsHPROFILE p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, CloseProfile>;

// An RGB profile of the conversion's colorants and curves: Little CMS converts it as it
// would the file's, through its matrix.
cmsHPROFILE MatrixProfile(const imageio::ScreenConversion& c) {
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    if (!p)
        return nullptr;
    cmsSetDeviceClass(p, cmsSigDisplayClass);
    cmsSetColorSpace(p, cmsSigRgbData);
    cmsSetPCS(p, cmsSigXYZData);
    const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                          cmsSigBlueColorantTag};
    const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    bool written = cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    for (size_t i = 0; i < 3; ++i) {
        const cmsCIEXYZ xyz{c.colorants[i], c.colorants[3 + i], c.colorants[6 + i]};
        cmsToneCurve* curve = cmsBuildTabulatedToneCurveFloat(nullptr, 256, c.curves[i].data());
        written = written && curve && cmsWriteTag(p, colorants[i], &xyz) &&
                  cmsWriteTag(p, curves[i], curve);
        if (curve)
            cmsFreeToneCurve(curve);
    }
    if (!written) {
        cmsCloseProfile(p);
        return nullptr;
    }
    return p;
}

// A device link of the conversion's grid, straight to sRGB's values.
cmsHPROFILE GridProfile(const imageio::ScreenConversion& c) {
    cmsPipeline* pipe = cmsPipelineAlloc(nullptr, 3, 3);
    cmsStage* grid = cmsStageAllocCLut16bit(nullptr, imageio::ScreenConversion::kGridPoints, 3, 3,
                                            c.grid.data());
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    const bool made = pipe && grid && p && cmsPipelineInsertStage(pipe, cmsAT_END, grid);
    if (made) {
        cmsSetProfileVersion(p, 2.1);
        cmsSetDeviceClass(p, cmsSigLinkClass);
        cmsSetColorSpace(p, cmsSigRgbData);
        cmsSetPCS(p, cmsSigRgbData);
    }
    const bool written = made && cmsWriteTag(p, cmsSigAToB0Tag, pipe);
    if (pipe)
        cmsPipelineFree(pipe); // with the grid, once inserted
    else if (grid)
        cmsStageFree(grid);
    if (!written && p) {
        cmsCloseProfile(p);
        return nullptr;
    }
    return p;
}

} // namespace

// Each channel's value to linear light, the picture's primaries to sRGB's (both as Little
// CMS has them, adapted to D50), and linear light back to sRGB's 8-bit values through sRGB's
// own curve, sampled finely enough (a 65536th) that the result is the rounded value's but for
// a level at most.
struct ScreenColours::Shaper {
    std::array<std::array<float, 256>, 3> linear{};
    std::array<float, 9> toSrgb{};
    std::shared_ptr<const std::vector<uint8_t>> encode; // the same for every profile

    // sRGB's curve from linear light, at 65536 points; null where Little CMS gives none.
    static std::shared_ptr<const std::vector<uint8_t>> SrgbEncoding(cmsHPROFILE srgb) {
        static std::shared_ptr<const std::vector<uint8_t>> made;
        if (made)
            return made;
        const auto* trc = static_cast<const cmsToneCurve*>(cmsReadTag(srgb, cmsSigRedTRCTag));
        cmsToneCurve* back = trc ? cmsReverseToneCurve(trc) : nullptr;
        if (!back)
            return nullptr;
        auto table = std::make_shared<std::vector<uint8_t>>(65536);
        for (size_t i = 0; i < table->size(); ++i) {
            const float v = cmsEvalToneCurveFloat(back, float(i) / 65535.0f);
            (*table)[i] = uint8_t(std::clamp(std::lround(v * 255.0f), 0L, 255L));
        }
        cmsFreeToneCurve(back);
        made = std::move(table);
        return made;
    }

    static std::unique_ptr<const Shaper> From(const imageio::ScreenConversion& c) {
        const Profile srgb(cmsCreate_sRGBProfile());
        if (!srgb)
            return nullptr;
        // sRGB's colorants as columns, inverted.
        const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                         cmsSigBlueColorantTag};
        double s[9];
        for (int i = 0; i < 3; ++i) {
            const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb.get(), tags[i]));
            if (!xyz)
                return nullptr;
            s[i] = xyz->X;
            s[3 + i] = xyz->Y;
            s[6 + i] = xyz->Z;
        }
        const double det = s[0] * (s[4] * s[8] - s[5] * s[7]) - s[1] * (s[3] * s[8] - s[5] * s[6]) +
                           s[2] * (s[3] * s[7] - s[4] * s[6]);
        if (!(std::abs(det) > 1e-9))
            return nullptr;
        const double inv[9] = {(s[4] * s[8] - s[5] * s[7]) / det, (s[2] * s[7] - s[1] * s[8]) / det,
                               (s[1] * s[5] - s[2] * s[4]) / det, (s[5] * s[6] - s[3] * s[8]) / det,
                               (s[0] * s[8] - s[2] * s[6]) / det, (s[2] * s[3] - s[0] * s[5]) / det,
                               (s[3] * s[7] - s[4] * s[6]) / det, (s[1] * s[6] - s[0] * s[7]) / det,
                               (s[0] * s[4] - s[1] * s[3]) / det};
        auto shaper = std::make_unique<Shaper>();
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) {
                double sum = 0;
                for (int j = 0; j < 3; ++j)
                    sum += inv[r * 3 + j] * c.colorants[size_t(j * 3 + k)];
                shaper->toSrgb[size_t(r * 3 + k)] = float(sum);
            }
        shaper->linear = c.curves;
        shaper->encode = SrgbEncoding(srgb.get());
        if (!shaper->encode)
            return nullptr;
        return shaper;
    }

    // In chunks, each step a loop of its own: the matrix's and the indices' vectorise.
    void Row(QRgb* p, int n) const {
        constexpr int kChunk = 256;
        float r[kChunk], g[kChunk], b[kChunk];
        int32_t at[3][kChunk];
        const std::array<float, 9>& m = toSrgb;
        for (int from = 0; from < n; from += kChunk) {
            const int count = std::min(kChunk, n - from);
            QRgb* q = p + from;
            for (int x = 0; x < count; ++x) {
                r[x] = linear[0][(q[x] >> 16) & 0xFF];
                g[x] = linear[1][(q[x] >> 8) & 0xFF];
                b[x] = linear[2][q[x] & 0xFF];
            }
            for (int c = 0; c < 3; ++c) {
                const float m0 = m[size_t(c * 3)], m1 = m[size_t(c * 3 + 1)],
                            m2 = m[size_t(c * 3 + 2)];
                int32_t* out = at[c];
                for (int x = 0; x < count; ++x) {
                    const float v = (m0 * r[x] + m1 * g[x] + m2 * b[x]) * 65535.0f + 0.5f;
                    // Out of range (a colour sRGB cannot show) to its end; nothing to 0.
                    out[x] = v > 0.0f ? (v < 65535.0f ? int32_t(v) : 65535) : 0;
                }
            }
            const uint8_t* e = encode->data();
            for (int x = 0; x < count; ++x)
                q[x] = (q[x] & 0xFF000000u) | uint32_t(e[at[0][x]]) << 16 |
                       uint32_t(e[at[1][x]]) << 8 | e[at[2][x]];
        }
    }
};

std::shared_ptr<const ScreenColours> ScreenColours::For(const QByteArray& conversion) {
    // The views of one picture (the original, the work view, the trim) ask for the same
    // conversion in turn: built once, for all of them. The last few are kept while no view
    // holds them: an open shows the same colours again after its rows (which carry none)
    // and the next photo from the same camera has them too.
    static std::vector<std::pair<QByteArray, std::shared_ptr<const ScreenColours>>> kept;
    constexpr size_t kKept = 4;
    if (conversion.isEmpty())
        return nullptr;
    for (auto it = kept.begin(); it != kept.end(); ++it)
        if (it->first == conversion) {
            std::rotate(kept.begin(), it, it + 1); // the most recent first
            return kept.front().second;
        }
    std::shared_ptr<const ScreenColours> colours = Build(conversion);
    if (colours) {
        kept.insert(kept.begin(), {conversion, colours});
        if (kept.size() > kKept)
            kept.pop_back();
    }
    return colours;
}

std::shared_ptr<const ScreenColours> ScreenColours::Build(const QByteArray& conversion) {
    const std::optional<imageio::ScreenConversion> c = imageio::ScreenConversion::From(conversion);
    if (!c)
        return nullptr;
    const bool matrix = c->kind == imageio::ScreenConversion::Kind::Matrix;
    const Profile from(matrix ? MatrixProfile(*c) : GridProfile(*c));
    const Profile to(matrix ? cmsCreate_sRGBProfile() : nullptr);
    if (!from.get() || (matrix && !to.get()))
        return nullptr;
    std::shared_ptr<ScreenColours> colours(new ScreenColours);
    // The same rendering ImageMagick asks for by default; a matrix profile has no other.
    const cmsUInt32Number flags = cmsFLAGS_COPY_ALPHA;
    const auto make = [&](cmsUInt32Number format) {
        return matrix ? cmsCreateTransform(from.get(), format, to.get(), format, INTENT_PERCEPTUAL,
                                           flags)
                      : cmsCreateTransform(from.get(), format, nullptr, format, INTENT_PERCEPTUAL,
                                           flags);
    };
    colours->premultiplied_ = make(TYPE_BGRA_8_PREMUL);
    colours->straight_ = make(TYPE_BGRA_8);
    if (!colours->premultiplied_ || !colours->straight_)
        return nullptr;
    if (matrix)
        colours->shaper_ = Shaper::From(*c);
    return colours;
}

ScreenColours::~ScreenColours() {
    if (premultiplied_)
        cmsDeleteTransform(premultiplied_);
    if (straight_)
        cmsDeleteTransform(straight_);
}

void ScreenColours::Convert(QImage& screen, const QRect& area, bool opaque) const {
    const QRect r = area.intersected(screen.rect());
    const QImage::Format f = screen.format();
    if (r.isEmpty() || (f != QImage::Format_ARGB32_Premultiplied && f != QImage::Format_ARGB32 &&
                        f != QImage::Format_RGB32))
        return;
    // Little-endian words of 0xAARRGGBB are the bytes B, G, R, A. Opaque pixels are the same
    // premultiplied or not, and the straight transform is three times the faster.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
    void* transform =
        f == QImage::Format_ARGB32_Premultiplied && !opaque ? premultiplied_ : straight_;
    if (shaper_ && (opaque || f == QImage::Format_RGB32)) {
        InBands(r.top(), r.height(), int64_t{r.width()} * r.height(), kBandPixels,
                [&](int top, int count) {
                    for (int y = top; y < top + count; ++y)
                        shaper_->Row(reinterpret_cast<QRgb*>(screen.scanLine(y)) + r.left(),
                                     r.width());
                });
        return;
    }
    const auto stride = cmsUInt32Number(screen.bytesPerLine());
    const auto rows = [&](int top, int count) {
        uchar* first = screen.bits() + screen.bytesPerLine() * top + r.left() * 4;
        cmsDoTransformLineStride(transform, first, first, cmsUInt32Number(r.width()),
                                 cmsUInt32Number(count), stride, stride, 0, 0);
    };
    // A whole screen copy in bands on the cores there are: a transform is only read.
    InBands(r.top(), r.height(), int64_t{r.width()} * r.height(), kBandPixels, rows);
}

} // namespace ui
