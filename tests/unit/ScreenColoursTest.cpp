// The screen colours of a matrix profile, as Little CMS converts them.
#include "MatrixConversion.h"

#include "ui/ScreenColours.h"

#include <QColorSpace>
#include <gtest/gtest.h>

// Every one of the 2^24 opaque colours, converted for the screen: the quick path for opaque
// pixels against Little CMS's own transform (which the same pixels take when they are not
// known to be opaque), a level apart at most. Adobe RGB has a gamma curve, Display P3
// sRGB's piecewise one, and ProPhoto RGB colours sRGB cannot show.
TEST(ScreenColours, OpaquePixelsConvertAsLittleCmsDoes) {
    for (const auto space :
         {QColorSpace::AdobeRgb, QColorSpace::DisplayP3, QColorSpace::ProPhotoRgb}) {
        SCOPED_TRACE(int(space));
        const QByteArray conversion = MatrixConversion(QColorSpace(space).iccProfile());
        ASSERT_FALSE(conversion.isEmpty());
        const std::shared_ptr<const ui::ScreenColours> colours = ui::ScreenColours::For(conversion);
        ASSERT_NE(colours, nullptr);
        QImage quick(4096, 4096, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < 4096; ++y) {
            auto* line = reinterpret_cast<QRgb*>(quick.scanLine(y));
            for (int x = 0; x < 4096; ++x)
                line[x] = 0xFF000000u | uint32_t(y) << 12 | uint32_t(x);
        }
        QImage reference = quick.copy();
        colours->Convert(quick, quick.rect(), true);
        colours->Convert(reference, reference.rect(), false);
        int worst = 0;
        for (int y = 0; y < 4096; ++y) {
            const auto* a = reinterpret_cast<const QRgb*>(quick.constScanLine(y));
            const auto* b = reinterpret_cast<const QRgb*>(reference.constScanLine(y));
            for (int x = 0; x < 4096; ++x)
                worst = std::max({worst, std::abs(qRed(a[x]) - qRed(b[x])),
                                  std::abs(qGreen(a[x]) - qGreen(b[x])),
                                  std::abs(qBlue(a[x]) - qBlue(b[x])),
                                  std::abs(qAlpha(a[x]) - qAlpha(b[x]))});
        }
        EXPECT_LE(worst, 1);
    }
}
