#include "BoxScale.h"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace ui {

BoxScaler::BoxScaler(QSize source, QSize target) : source_(source), target_(target) {}

int BoxScaler::SourceStart(int i, int srcLen, int dstLen) const {
    return static_cast<int>(int64_t{i} * srcLen / dstLen);
}

QRect BoxScaler::TargetRect(const QRect& r) const {
    if (target_.isEmpty() || source_.isEmpty() || r.isEmpty())
        return {};
    // Exactly the cells [start(i), end(i)) that meet the columns (rows) lo..hi.
    auto range = [this](int lo, int hi, int srcLen, int dstLen, int& first, int& last) {
        auto start = [&](int i) { return SourceStart(i, srcLen, dstLen); };
        auto end = [&](int i) { return std::max(start(i) + 1, start(i + 1)); };
        first = std::clamp(static_cast<int>(int64_t{lo} * dstLen / srcLen), 0, dstLen - 1);
        while (first > 0 && end(first - 1) > lo)
            --first;
        while (first < dstLen - 1 && end(first) <= lo)
            ++first;
        last = std::clamp(static_cast<int>(int64_t{hi} * dstLen / srcLen), first, dstLen - 1);
        while (last < dstLen - 1 && start(last + 1) <= hi)
            ++last;
        while (last > first && start(last) > hi)
            --last;
    };
    int x0, x1, y0, y1;
    range(r.left(), r.right(), source_.width(), target_.width(), x0, x1);
    range(r.top(), r.bottom(), source_.height(), target_.height(), y0, y1);
    return QRect(QPoint(x0, y0), QPoint(x1, y1));
}

void BoxScaler::Scale(const QImage& source, QImage& target, const QRect& targetRect) const {
    if (!target.isNull())
        ScaleRows(source, target.bits(), target.bytesPerLine(), targetRect);
}

void BoxScaler::ScaleRows(const QImage& source, uchar* bits, qsizetype bytesPerLine,
                          const QRect& targetRect) const {
    const QRect tr = targetRect.intersected(QRect(QPoint(0, 0), target_));
    if (tr.isEmpty() || source.isNull())
        return;
    const int sw = source_.width(), sh = source_.height();
    const int dw = target_.width(), dh = target_.height();
    auto cell = [&](int i, int srcLen, int dstLen, int& a, int& b) {
        a = SourceStart(i, srcLen, dstLen);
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
    const bool opaque = source.format() == QImage::Format_RGB32;
    if (source.format() != QImage::Format_ARGB32 && !opaque) {
        converted =
            source.copy(sx0, sy0, sx1 - sx0, sy1 - sy0).convertToFormat(QImage::Format_ARGB32);
        src = &converted;
        ox = sx0;
        oy = sy0;
    }

    const int cols = tr.width();
    std::vector<int> xa(cols), xb(cols);
    for (int c = 0; c < cols; ++c)
        cell(tr.left() + c, sw, dw, xa[c], xb[c]);

    // Each target row: the cell rows summed column by column first (a plain loop over a
    // row, which the compiler vectorises), then the columns of each cell. Integer sums
    // throughout, so the order changes nothing: a cell's rows number at most 16384, and
    // 16384 x 255 x 255 fits in 32 bits.
    const int span = sx1 - sx0;
    const auto n = static_cast<size_t>(span);
    std::vector<uint32_t> sa(n), sr(n), sg(n), sb(n);
    for (int j = tr.top(); j <= tr.bottom(); ++j) {
        int ya, yb;
        cell(j, sh, dh, ya, yb);
        std::fill(sr.begin(), sr.end(), 0);
        std::fill(sg.begin(), sg.end(), 0);
        std::fill(sb.begin(), sb.end(), 0);
        if (!opaque)
            std::fill(sa.begin(), sa.end(), 0);
        for (int y = ya; y < yb; ++y) {
            const auto* line =
                reinterpret_cast<const QRgb*>(src->constScanLine(y - oy)) + (sx0 - ox);
            uint32_t* __restrict r = sr.data();
            uint32_t* __restrict g = sg.data();
            uint32_t* __restrict b = sb.data();
            if (opaque) {
                for (int x = 0; x < span; ++x) {
                    const QRgb p = line[x];
                    r[x] += (p >> 16) & 0xFF;
                    g[x] += (p >> 8) & 0xFF;
                    b[x] += p & 0xFF;
                }
                continue;
            }
            uint32_t* __restrict a = sa.data();
            for (int x = 0; x < span; ++x) {
                const QRgb p = line[x];
                const uint32_t pa = p >> 24;
                a[x] += pa;
                r[x] += ((p >> 16) & 0xFF) * pa;
                g[x] += ((p >> 8) & 0xFF) * pa;
                b[x] += (p & 0xFF) * pa;
            }
        }
        auto* out = reinterpret_cast<QRgb*>(bits + j * bytesPerLine);
        for (int c = 0; c < cols; ++c) {
            uint64_t a = 0, r = 0, g = 0, b = 0;
            for (int x = xa[c] - sx0; x < xb[c] - sx0; ++x) {
                r += sr[size_t(x)];
                g += sg[size_t(x)];
                b += sb[size_t(x)];
                if (!opaque)
                    a += sa[size_t(x)];
            }
            const uint64_t count = uint64_t(xb[c] - xa[c]) * uint64_t(yb - ya);
            if (opaque) { // every pixel's alpha is 255
                a = count * 255;
                r *= 255;
                g *= 255;
                b *= 255;
            }
            const uint64_t d = count * 255; // premultiplied result: channel * alpha / 255
            out[tr.left() + c] =
                qRgba(static_cast<int>((r + d / 2) / d), static_cast<int>((g + d / 2) / d),
                      static_cast<int>((b + d / 2) / d), static_cast<int>((a + count / 2) / count));
        }
    }
}

QImage BoxScaler::ScaleAll(const QImage& source) const {
    if (target_.isEmpty())
        return {};
    QImage out(target_, QImage::Format_ARGB32_Premultiplied);
    const QRect all(QPoint(0, 0), target_);
    // A large picture is read by two threads, each for half the target rows: target rows
    // depend on source rows of their own, so the halves never meet.
    const int64_t pixels = int64_t{source_.width()} * source_.height();
    if (pixels < 4'000'000 || target_.height() < 2 || std::thread::hardware_concurrency() < 2) {
        Scale(source, out, all);
        return out;
    }
    const int half = target_.height() / 2;
    uchar* bits = out.bits();
    const qsizetype bpl = out.bytesPerLine();
    std::thread other([&] {
        ScaleRows(source, bits, bpl, QRect(0, half, target_.width(), target_.height() - half));
    });
    ScaleRows(source, bits, bpl, QRect(0, 0, target_.width(), half));
    other.join();
    return out;
}

} // namespace ui
