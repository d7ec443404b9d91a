#include "ScreenColours.h"

#include "pixels/ScreenConversion.h"
#include "raster/Bands.h"

#include <algorithm>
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

std::shared_ptr<const ScreenColours> ScreenColours::For(const QByteArray& conversion) {
    // The views of one picture (the original, the work view, the trim) ask for the same
    // conversion in turn: built once, for all of them, while any holds it.
    static std::vector<std::pair<QByteArray, std::weak_ptr<const ScreenColours>>> made;
    std::erase_if(made, [](const auto& m) { return m.second.expired(); });
    for (const auto& [bytes, colours] : made)
        if (bytes == conversion)
            if (std::shared_ptr<const ScreenColours> shared = colours.lock())
                return shared;
    std::shared_ptr<const ScreenColours> colours = Build(conversion);
    if (colours)
        made.emplace_back(conversion, colours);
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
