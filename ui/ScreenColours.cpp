#include "ScreenColours.h"

#include "raster/Bands.h"

#include <algorithm>
#include <lcms2.h>

namespace ui {

namespace {

// Fewer pixels than this are converted on the calling thread alone.
constexpr int64_t kBandPixels = 64 * 1024;

struct Profile {
    cmsHPROFILE p;
    explicit Profile(cmsHPROFILE profile) : p(profile) {}
    ~Profile() {
        if (p)
            cmsCloseProfile(p);
    }
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;
};

} // namespace

std::shared_ptr<const ScreenColours> ScreenColours::For(const QByteArray& icc) {
    if (icc.isEmpty() || QColorSpace::fromIccProfile(icc) == QColorSpace(QColorSpace::SRgb))
        return nullptr;
    const Profile from(cmsOpenProfileFromMem(icc.constData(), cmsUInt32Number(icc.size())));
    const Profile to(cmsCreate_sRGBProfile());
    if (!from.p || !to.p || cmsGetColorSpace(from.p) != cmsSigRgbData)
        return nullptr;
    std::shared_ptr<ScreenColours> colours(new ScreenColours);
    // The same rendering ImageMagick asks for by default; a matrix profile has no other.
    const cmsUInt32Number flags = cmsFLAGS_COPY_ALPHA;
    colours->premultiplied_ = cmsCreateTransform(from.p, TYPE_BGRA_8_PREMUL, to.p,
                                                 TYPE_BGRA_8_PREMUL, INTENT_PERCEPTUAL, flags);
    colours->straight_ =
        cmsCreateTransform(from.p, TYPE_BGRA_8, to.p, TYPE_BGRA_8, INTENT_PERCEPTUAL, flags);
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
