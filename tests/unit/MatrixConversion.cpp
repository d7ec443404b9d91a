/*
 * Reads an ICC profile with Little CMS in two independent ways: one packs its matrix and curves
 * into bytes, the other converts a whole picture to sRGB. Either gives an empty result on failure.
 */
#include "MatrixConversion.h"

#include "pixels/ScreenConversion.h"

#include <QImage>
#include <algorithm>
#include <lcms2.h>

QByteArray MatrixConversion(const QByteArray& icc) {
    cmsHPROFILE p = cmsOpenProfileFromMem(icc.constData(), cmsUInt32Number(icc.size()));
    if (!p)
        return {};
    imageio::ScreenConversion c;
    const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                          cmsSigBlueColorantTag};
    const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    for (int i = 0; i < 3; ++i) {
        const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(p, colorants[i]));
        const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(p, curves[i]));
        if (!xyz || !curve) {
            cmsCloseProfile(p);
            return {};
        }
        // Stored by rows of X, Y and Z with a column per channel, so green's Y lands at 3 + 1 = 4.
        c.colorants[size_t(i)] = xyz->X;
        c.colorants[size_t(3 + i)] = xyz->Y;
        c.colorants[size_t(6 + i)] = xyz->Z;
        for (int v = 0; v < 256; ++v)
            c.curves[size_t(i)][size_t(v)] =
                std::clamp(cmsEvalToneCurveFloat(curve, float(v) / 255.0f), 0.0f, 1.0f);
    }
    // The tag pointers belong to the profile, so it closes only after their values are copied.
    cmsCloseProfile(p);
    return c.Bytes();
}

QImage LittleCmsToSrgb(const QImage& image, const QByteArray& icc) {
    cmsHPROFILE from = cmsOpenProfileFromMem(icc.constData(), cmsUInt32Number(icc.size()));
    cmsHPROFILE to = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = from && to ? cmsCreateTransform(from, TYPE_BGRA_8, to, TYPE_BGRA_8,
                                                      INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA)
                                 : nullptr;
    // On a little-endian machine ARGB32 lies in memory as B, G, R, A, matching TYPE_BGRA_8, so
    // rows convert in place.
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    if (t)
        for (int y = 0; y < out.height(); ++y)
            cmsDoTransform(t, out.scanLine(y), out.scanLine(y), cmsUInt32Number(out.width()));
    if (t)
        cmsDeleteTransform(t);
    if (to)
        cmsCloseProfile(to);
    if (from)
        cmsCloseProfile(from);
    // The transform is already deleted; its handle only tells whether one was made.
    return t ? out : QImage();
}
