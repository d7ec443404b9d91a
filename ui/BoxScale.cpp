/*
 * Resizes an image by averaging: each target pixel is the alpha-weighted mean of the box of source
 * pixels it covers. The box edges depend only on the pixel's index and the two full lengths, so
 * scaling a part gives the same pixels there as scaling the whole. After a change in the source,
 * TargetRect gives the target region to redo and Scale redoes just that.
 */
#include "BoxScale.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ui {

BoxScaler::BoxScaler(QSize source, QSize target) : source_(source), target_(target) {}

int BoxScaler::SourceStart(int i, int srcLen, int dstLen) const {
    // Box i runs up to the start of box i + 1: 10 source pixels on 4 target ones start at 0, 2, 5
    // and 7. The product is 64-bit because it can pass the range of int.
    return static_cast<int>(int64_t{i} * srcLen / dstLen);
}

QRect BoxScaler::TargetRect(const QRect& r) const {
    if (target_.isEmpty() || source_.isEmpty())
        return {};
    // One pixel of margin on each side covers the rounding down, clamped to the target. With 10
    // source and 4 target pixels, source 5 gives 1 to 3, around target 2, which reads it.
    auto first = [](int s, int srcLen, int dstLen) {
        return std::max(0, static_cast<int>(int64_t{s} * dstLen / srcLen) - 1);
    };
    auto last = [](int s, int srcLen, int dstLen) {
        return std::min(dstLen - 1, static_cast<int>(int64_t{s + 1} * dstLen / srcLen) + 1);
    };
    const int x0 = first(r.left(), source_.width(), target_.width());
    const int x1 = last(r.right(), source_.width(), target_.width());
    const int y0 = first(r.top(), source_.height(), target_.height());
    const int y1 = last(r.bottom(), source_.height(), target_.height());
    return QRect(QPoint(x0, y0), QPoint(x1, y1));
}

void BoxScaler::Scale(const QImage& source, QImage& target, const QRect& targetRect) const {
    const QRect tr = targetRect.intersected(QRect(QPoint(0, 0), target_));
    if (tr.isEmpty() || source.isNull())
        return;
    const int sw = source_.width(), sh = source_.height();
    const int dw = target_.width(), dh = target_.height();
    auto cell = [&](int i, int srcLen, int dstLen, int& a, int& b) {
        a = SourceStart(i, srcLen, dstLen);
        // When enlarging, neighbouring starts can coincide; taking at least one source pixel keeps
        // the later division from being by zero.
        b = std::max(a + 1, SourceStart(i + 1, srcLen, dstLen));
    };
    // Source columns and rows this region reads.
    int sx0, sx1, sy0, sy1, dummy;
    cell(tr.left(), sw, dw, sx0, dummy);
    cell(tr.right(), sw, dw, dummy, sx1);
    cell(tr.top(), sh, dh, sy0, dummy);
    cell(tr.bottom(), sh, dh, dummy, sy1);

    // Work on 32-bit straight ARGB; other kept formats are converted for the region only.
    QImage converted;
    const QImage* src = &source;
    int ox = 0, oy = 0;
    // The top byte of an RGB32 pixel is not a dependable alpha, so 255 is used instead.
    const bool opaque = source.format() == QImage::Format_RGB32;
    if (source.format() != QImage::Format_ARGB32 && !opaque) {
        converted =
            source.copy(sx0, sy0, sx1 - sx0, sy1 - sy0).convertToFormat(QImage::Format_ARGB32);
        src = &converted;
        ox = sx0;
        oy = sy0;
    }

    const int cols = tr.width();
    std::vector<uint64_t> sums(static_cast<size_t>(cols) * 4);
    std::vector<int> xa(cols), xb(cols);
    for (int c = 0; c < cols; ++c)
        cell(tr.left() + c, sw, dw, xa[c], xb[c]);

    for (int j = tr.top(); j <= tr.bottom(); ++j) {
        int ya, yb;
        cell(j, sh, dh, ya, yb);
        std::fill(sums.begin(), sums.end(), 0);
        for (int y = ya; y < yb; ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(src->constScanLine(y - oy));
            for (int c = 0; c < cols; ++c) {
                uint64_t a = 0, r = 0, g = 0, b = 0;
                for (int x = xa[c]; x < xb[c]; ++x) {
                    const QRgb p = line[x - ox];
                    const uint32_t pa = opaque ? 255u : static_cast<uint32_t>(qAlpha(p));
                    a += pa;
                    // Weighting by alpha keeps the colour hidden in transparent pixels out of the
                    // result.
                    r += uint64_t{static_cast<uint32_t>(qRed(p))} * pa;
                    g += uint64_t{static_cast<uint32_t>(qGreen(p))} * pa;
                    b += uint64_t{static_cast<uint32_t>(qBlue(p))} * pa;
                }
                uint64_t* s = &sums[static_cast<size_t>(c) * 4];
                s[0] += a;
                s[1] += r;
                s[2] += g;
                s[3] += b;
            }
        }
        auto* out = reinterpret_cast<QRgb*>(target.scanLine(j));
        for (int c = 0; c < cols; ++c) {
            const uint64_t n = uint64_t(xb[c] - xa[c]) * uint64_t(yb - ya);
            const uint64_t* s = &sums[static_cast<size_t>(c) * 4];
            const uint64_t d = n * 255; // premultiplied result: channel * alpha / 255
            // Adding half the divisor rounds to nearest. Red 200 at alpha 255 beside a fully
            // transparent pixel: n is 2, d is 510, red is (51000 + 255) / 510 = 100 and alpha (255
            // + 1) / 2 = 128.
            out[tr.left() + c] =
                qRgba(static_cast<int>((s[1] + d / 2) / d), static_cast<int>((s[2] + d / 2) / d),
                      static_cast<int>((s[3] + d / 2) / d), static_cast<int>((s[0] + n / 2) / n));
        }
    }
}

QImage BoxScaler::ScaleAll(const QImage& source) const {
    if (target_.isEmpty())
        return {};
    QImage out(target_, QImage::Format_ARGB32_Premultiplied);
    Scale(source, out, QRect(QPoint(0, 0), target_));
    return out;
}

} // namespace ui
