#include "BoxScale.h"

#include "Bands.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ui {

BoxScaler::BoxScaler(QSize source, QSize target) : source_(source), target_(target) {}

namespace {

// Below this many pixels read or made (half a millisecond's work), another thread costs
// more than it saves.
constexpr int64_t kPixelsPerBand = 500'000;

// Rounded means of cells, premultiplied. A division per channel and pixel cost more than
// the summing: the quotients come from the count's reciprocal instead, kept while the count
// stays (across a row a cell's count takes two values).
class Means {
public:
    QRgb Of(uint64_t a, uint64_t r, uint64_t g, uint64_t b, uint64_t count, bool opaque) {
        if (opaque) { // every pixel's alpha is 255
            a = count * 255;
            r *= 255;
            g *= 255;
            b *= 255;
        }
        const uint64_t d = count * 255; // premultiplied result: channel * alpha / 255
        if (count >= kExactBelow)
            return qRgba(int((r + d / 2) / d), int((g + d / 2) / d), int((b + d / 2) / d),
                         int((a + count / 2) / count));
        if (count != kept_[0].count)
            std::swap(kept_[0], kept_[1]);
        if (count != kept_[0].count)
            kept_[0] = {count, 1.0 / double(int64_t(d)), 1.0 / double(int64_t(count))};
        const Reciprocals& k = kept_[0];
        // Signed, which converts in one instruction: every sum here is below 2^53.
        auto real = [](uint64_t v) { return double(int64_t(v)); };
        const double half = real(d / 2);
        return qRgba(Floor(real(r) + half, k.channel), Floor(real(g) + half, k.channel),
                     Floor(real(b) + half, k.channel), Floor(real(a + count / 2), k.alpha));
    }

private:
    // floor(n / d) for n / d below 257: the product is off by less than 2^-43, and a quotient
    // that is not whole lies at least 1 / d from the next integer, more than 2^-36 + 2^-43
    // for every d below 2^35, so a nudge of 2^-36 lands a whole one on itself and no other
    // on the next.
    static int Floor(double n, double perDivisor) { return int(n * perDivisor + 0x1p-36); }
    // Counts from here on take the integer division (d = 255 count stays below 2^35).
    static constexpr uint64_t kExactBelow = uint64_t{1} << 27;

    struct Reciprocals {
        uint64_t count = 0;
        double channel = 0, alpha = 0;
    };
    Reciprocals kept_[2]; // the last count's first
};

} // namespace

// The first source pixel of cell i, multiplied in 64 bits so that the product cannot overflow. 10
// pixels to 4 give starts 0, 2, 5, 7 and, for i = dstLen, 10: neighbouring cells meet without gap
// or overlap. When enlarging, starts repeat, and callers put each end at start + 1 or later so
// that no cell is empty.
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
        // The division is a guess that rounding down can leave beside the right cell, so the loops
        // walk to the exact one. For 10 pixels to 4 and lo = 7 the guess is 28 / 10 = 2, but cell
        // 2 is [5, 7) and ends too soon, so `first` becomes 3.
        first = std::clamp(static_cast<int>(int64_t{lo} * dstLen / srcLen), 0, dstLen - 1);
        while (first > 0 && end(first - 1) > lo)
            --first;
        while (first < dstLen - 1 && end(first) <= lo)
            ++first;
        // `hi` is itself one of the pixels, as QRect's right() and bottom() are. Enlarging 2
        // pixels to 4, pixel 1 fills cells 2 and 3: the guess is 2, and the next loop moves `last`
        // to 3 because start(3) is 1.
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
                          const QRect& targetRect, const std::atomic<bool>* cancel) const {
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
    // Enlarged across (a preview on a large screen): every cell a pixel wide.
    bool narrow = true;
    for (int c = 0; c < cols && narrow; ++c)
        narrow = xb[c] - xa[c] == 1;
    Means means;
    int lastA = -1, lastB = -1;
    for (int j = tr.top(); j <= tr.bottom(); ++j) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return;
        int ya, yb;
        cell(j, sh, dh, ya, yb);
        auto* out = reinterpret_cast<QRgb*>(bits + j * bytesPerLine);
        // Enlarged down: a row of the same cells as the one above is that row again.
        if (ya == lastA && yb == lastB) {
            std::memcpy(out + tr.left(),
                        reinterpret_cast<const QRgb*>(bits + (j - 1) * bytesPerLine) + tr.left(),
                        size_t(cols) * sizeof(QRgb));
            continue;
        }
        lastA = ya;
        lastB = yb;
        if (narrow && yb - ya == 1) { // each cell one pixel: its own mean
            const auto* line = reinterpret_cast<const QRgb*>(src->constScanLine(ya - oy));
            for (int c = 0; c < cols; ++c) {
                const QRgb p = line[xa[c] - ox];
                const uint64_t pa = opaque ? 1 : p >> 24;
                out[tr.left() + c] = means.Of(pa, ((p >> 16) & 0xFF) * pa, ((p >> 8) & 0xFF) * pa,
                                              (p & 0xFF) * pa, 1, opaque);
            }
            continue;
        }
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
            out[tr.left() + c] = means.Of(a, r, g, b, count, opaque);
        }
    }
}

namespace {

// Adds the pixels of `r` to `s` with `sign`; a row's sums fit 32 bits (16384 x 255 x 255).
template <bool Opaque>
void AddRect(const QImage& image, const QRect& r, int64_t sign, BoxScaler::Sums& s) {
    for (int y = r.top(); y <= r.bottom(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        uint32_t a = 0, red = 0, g = 0, b = 0;
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb p = line[x];
            // Weight 1 leaves plain channel sums, the form MeanOf expects for an opaque picture.
            const uint32_t pa = Opaque ? 1 : p >> 24;
            a += pa;
            red += ((p >> 16) & 0xFF) * pa;
            g += ((p >> 8) & 0xFF) * pa;
            b += (p & 0xFF) * pa;
        }
        s.a += sign * a;
        s.r += sign * red;
        s.g += sign * g;
        s.b += sign * b;
    }
}

// Adds what the pixels of `r` in `marked` have more than in `clean`; a row's difference fits
// 32 signed bits (16384 x 255 x 255 < 2^31).
template <bool Opaque>
void AddDifferenceOf(const QImage& marked, const QImage& clean, const QRect& r,
                     BoxScaler::Sums& s) {
    // Rows by pointer: a band is thousands of rows of a few pixels each.
    const qsizetype mStep = marked.bytesPerLine(), cStep = clean.bytesPerLine();
    const uchar* mRow = marked.constBits() + mStep * r.top();
    const uchar* cRow = clean.constBits() + cStep * r.top();
    for (int y = r.top(); y <= r.bottom(); ++y, mRow += mStep, cRow += cStep) {
        const auto* m = reinterpret_cast<const QRgb*>(mRow);
        const auto* c = reinterpret_cast<const QRgb*>(cRow);
        int32_t a = 0, red = 0, g = 0, b = 0;
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb p = m[x], q = c[x];
            const int32_t pa = Opaque ? 1 : int32_t(p >> 24), qa = Opaque ? 1 : int32_t(q >> 24);
            // Only the change is summed: an opaque pixel going from red 50 to red 200 adds 150,
            // and one equal in both images adds 0.
            a += pa - qa;
            red += int32_t((p >> 16) & 0xFF) * pa - int32_t((q >> 16) & 0xFF) * qa;
            g += int32_t((p >> 8) & 0xFF) * pa - int32_t((q >> 8) & 0xFF) * qa;
            b += int32_t(p & 0xFF) * pa - int32_t(q & 0xFF) * qa;
        }
        s.a += a;
        s.r += red;
        s.g += g;
        s.b += b;
    }
}

void Add(const QImage& image, const QRect& r, int64_t sign, BoxScaler::Sums& s) {
    if (image.format() == QImage::Format_RGB32)
        AddRect<true>(image, r, sign, s);
    else
        AddRect<false>(image, r, sign, s);
}

} // namespace

void BoxScaler::ScaleMarked(const QImage& marked, const QImage& clean, const QRegion& region,
                            const QImage& cleanTarget, CellCache& cache, QImage& target,
                            const QRect& targetRect) const {
    const QRect tr = targetRect.intersected(QRect(QPoint(0, 0), target_));
    if (tr.isEmpty())
        return;
    const int sw = source_.width(), sh = source_.height();
    const int dw = target_.width(), dh = target_.height();
    std::vector<int> xa(size_t(tr.width()) + 1);
    for (int c = 0; c <= tr.width(); ++c)
        xa[size_t(c)] = SourceStart(tr.left() + c, sw, dw);
    auto colEnd = [&](int c) { return std::max(xa[size_t(c)] + 1, xa[size_t(c) + 1]); };
    const QRect area(
        QPoint(xa.front(), SourceStart(tr.top(), sh, dh)),
        QPoint(colEnd(tr.width() - 1) - 1, std::max(SourceStart(tr.bottom(), sh, dh) + 1,
                                                    SourceStart(tr.bottom() + 1, sh, dh)) -
                                               1));
    // The marked parts this region reads: usually one or two rectangles.
    const QRegion near = region.intersected(area);
    const bool opaque = clean.format() == QImage::Format_RGB32;
    // Cells of a pixel or two are summed afresh, row by row as Scale does: keeping their sums
    // would cost more than reading them. Larger ones are not: on a large photo their rows
    // are read from memory, a page each, where a kept sum needs just the marks' pixels.
    if (int64_t{sw / dw + 1} * (sh / dh + 1) <= 4) {
        ScaleSmallMarked(marked, clean, near, target, tr, area);
        return;
    }
    Means means;
    for (int j = tr.top(); j <= tr.bottom(); ++j) {
        const int ya = SourceStart(j, sh, dh);
        const int yb = std::max(ya + 1, SourceStart(j + 1, sh, dh));
        auto* out = reinterpret_cast<QRgb*>(target.scanLine(j));
        const auto* plain = reinterpret_cast<const QRgb*>(cleanTarget.constScanLine(j));
        for (int c = 0; c < tr.width(); ++c) {
            const int i = tr.left() + c;
            const QRect cell(QPoint(xa[size_t(c)], ya), QPoint(colEnd(c) - 1, yb - 1));
            Sums sums;
            bool meets = false;
            for (const QRect& m : near) {
                const QRect part = m.intersected(cell);
                if (part.isEmpty())
                    continue;
                if (!meets) {
                    meets = true;
                    {
                        const int64_t key = int64_t{j} * dw + i;
                        auto it = cache.sums_.find(key);
                        if (it == cache.sums_.end()) {
                            // Bounded: a long drag over the picture would keep every cell.
                            if (cache.sums_.size() >= 32768)
                                cache.sums_.clear();
                            Sums fresh;
                            Add(clean, cell, 1, fresh);
                            it = cache.sums_.emplace(key, fresh).first;
                        }
                        sums = it->second;
                    }
                }
                if (opaque)
                    AddDifferenceOf<true>(marked, clean, part, sums);
                else
                    AddDifferenceOf<false>(marked, clean, part, sums);
            }
            out[i] = meets ? means.Of(uint64_t(sums.a), uint64_t(sums.r), uint64_t(sums.g),
                                      uint64_t(sums.b),
                                      uint64_t(cell.width()) * uint64_t(cell.height()), opaque)
                           : plain[i];
        }
    }
}

namespace {

// Adds (sign 1) or takes away (-1) pixels [x0, x1) of a row to the column sums, which are
// indexed alike.
template <bool Opaque>
void AddRow(const QRgb* line, int x0, int x1, int32_t sign, int32_t* __restrict a,
            int32_t* __restrict r, int32_t* __restrict g, int32_t* __restrict b) {
    for (int x = x0; x < x1; ++x) {
        const QRgb p = line[x];
        const int32_t pa = Opaque ? sign : sign * int32_t(p >> 24);
        if (!Opaque)
            a[x] += pa;
        r[x] += int32_t((p >> 16) & 0xFF) * pa;
        g[x] += int32_t((p >> 8) & 0xFF) * pa;
        b[x] += int32_t(p & 0xFF) * pa;
    }
}

} // namespace

void BoxScaler::ScaleSmallMarked(const QImage& marked, const QImage& clean, const QRegion& near,
                                 QImage& target, const QRect& tr, const QRect& area) const {
    if (clean.format() == QImage::Format_RGB32)
        ScaleSmallMarked<true>(marked, clean, near, target, tr, area);
    else
        ScaleSmallMarked<false>(marked, clean, near, target, tr, area);
}

template <bool Opaque>
void BoxScaler::ScaleSmallMarked(const QImage& marked, const QImage& clean, const QRegion& near,
                                 QImage& target, const QRect& tr, const QRect& area) const {
    const int sw = source_.width(), sh = source_.height();
    const int dw = target_.width(), dh = target_.height();
    const int sx0 = area.left(), span = area.width();
    // Column sums of a cell row: at most 4 rows of 255 x 255 each, so 32 bits hold them
    // even while a patch is taken away and added. Indexed by source column less sx0.
    const auto n = static_cast<size_t>(span);
    std::vector<int32_t> sa(Opaque ? 0 : n), sr(n), sg(n), sb(n);
    int32_t *a = sa.data(), *r = sr.data(), *g = sg.data(), *b = sb.data();
    std::vector<int> xa(size_t(tr.width()) + 1);
    for (int c = 0; c <= tr.width(); ++c)
        xa[size_t(c)] = SourceStart(tr.left() + c, sw, dw);
    const qsizetype mStep = marked.bytesPerLine(), cStep = clean.bytesPerLine();
    auto* out = target.bits() + target.bytesPerLine() * tr.top(); // detached once, not per row
    Means means;
    for (int j = tr.top(); j <= tr.bottom(); ++j, out += target.bytesPerLine()) {
        const int ya = SourceStart(j, sh, dh);
        const int yb = std::max(ya + 1, SourceStart(j + 1, sh, dh));
        std::fill(sr.begin(), sr.end(), 0);
        std::fill(sg.begin(), sg.end(), 0);
        std::fill(sb.begin(), sb.end(), 0);
        if (!Opaque)
            std::fill(sa.begin(), sa.end(), 0);
        auto lineOf = [](const QImage& image, qsizetype step, int y) {
            return reinterpret_cast<const QRgb*>(image.constBits() + step * y);
        };
        for (int y = ya; y < yb; ++y)
            AddRow<Opaque>(lineOf(clean, cStep, y) + sx0, 0, span, 1, a, r, g, b);
        for (const QRect& m : near) {
            const int y0 = std::max(ya, m.top()), y1 = std::min(yb - 1, m.bottom());
            for (int y = y0; y <= y1; ++y) {
                AddRow<Opaque>(lineOf(marked, mStep, y) + sx0, m.left() - sx0, m.right() + 1 - sx0,
                               1, a, r, g, b);
                AddRow<Opaque>(lineOf(clean, cStep, y) + sx0, m.left() - sx0, m.right() + 1 - sx0,
                               -1, a, r, g, b);
            }
        }
        auto* line = reinterpret_cast<QRgb*>(out);
        for (int c = 0; c < tr.width(); ++c) {
            const int x0 = xa[size_t(c)], x1 = std::max(x0 + 1, xa[size_t(c) + 1]);
            uint64_t sumA = 0, sumR = 0, sumG = 0, sumB = 0;
            for (int x = x0 - sx0; x < x1 - sx0; ++x) {
                if (!Opaque)
                    sumA += uint64_t(a[x]);
                sumR += uint64_t(r[x]);
                sumG += uint64_t(g[x]);
                sumB += uint64_t(b[x]);
            }
            line[tr.left() + c] =
                means.Of(sumA, sumR, sumG, sumB, uint64_t(x1 - x0) * uint64_t(yb - ya), Opaque);
        }
    }
}

QImage BoxScaler::ScaleAll(const QImage& source, const std::atomic<bool>* cancel) const {
    if (target_.isEmpty())
        return {};
    QImage out(target_, QImage::Format_ARGB32_Premultiplied);
    // Target rows depend on source rows of their own, so the bands never meet.
    uchar* bits = out.bits();
    const qsizetype bpl = out.bytesPerLine();
    InBands(0, target_.height(),
            int64_t{source_.width()} * source_.height() +
                int64_t{target_.width()} * target_.height(),
            kPixelsPerBand, [&](int top, int rows) {
                ScaleRows(source, bits, bpl, QRect(0, top, target_.width(), rows), cancel);
            });
    if (cancel && cancel->load())
        return {};
    return out;
}

QImage BoxScaler::ScaleSampled(const QImage& source, int samples) const {
    QImage out(target_, QImage::Format_ARGB32_Premultiplied);
    const QImage::Format f = source.format();
    if (target_.isEmpty() || (f != QImage::Format_RGB32 && f != QImage::Format_ARGB32))
        return {};
    // Each sample is most likely a read from memory of its own: the cores wait in parallel.
    InBands(0, target_.height(), int64_t{target_.width()} * target_.height() * samples * samples,
            kPixelsPerBand,
            [&](int top, int rows) { ScaleSampled(source, samples, out, top, top + rows); });
    return out;
}

bool BoxScaler::ScaleSampled(const QImage& source, int samples, QImage& out, int fromRow,
                             int toRow) const {
    const QImage::Format f = source.format();
    if (target_.isEmpty() || out.size() != target_ ||
        (f != QImage::Format_RGB32 && f != QImage::Format_ARGB32))
        return false;
    const bool opaque = f == QImage::Format_RGB32;
    const int sw = source_.width(), sh = source_.height();
    const int dw = target_.width(), dh = target_.height();
    // Sample k of a cell [a, b) at a + (2k + 1)(b - a) / 2n: spread evenly, never outside.
    auto at = [samples](int a, int b, int k) {
        return a + static_cast<int>(int64_t{2 * k + 1} * (b - a) / (2 * samples));
    };
    std::vector<int> xs(size_t(dw) * size_t(samples));
    for (int i = 0; i < dw; ++i) {
        const int a = SourceStart(i, sw, dw), b = std::max(a + 1, SourceStart(i + 1, sw, dw));
        for (int k = 0; k < samples; ++k)
            xs[size_t(i) * size_t(samples) + size_t(k)] = at(a, b, k);
    }
    Means means;
    for (int j = std::max(fromRow, 0); j < std::min(toRow, dh); ++j) {
        const int a = SourceStart(j, sh, dh), b = std::max(a + 1, SourceStart(j + 1, sh, dh));
        std::vector<const QRgb*> lines(static_cast<size_t>(samples));
        for (int k = 0; k < samples; ++k)
            lines[size_t(k)] = reinterpret_cast<const QRgb*>(source.constScanLine(at(a, b, k)));
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(j));
        for (int i = 0; i < dw; ++i) {
            uint64_t sa = 0, sr = 0, sg = 0, sb = 0;
            for (const QRgb* l : lines)
                for (int k = 0; k < samples; ++k) {
                    const QRgb p = l[xs[size_t(i) * size_t(samples) + size_t(k)]];
                    const uint64_t pa = opaque ? 1 : p >> 24;
                    sa += pa;
                    sr += ((p >> 16) & 0xFF) * pa;
                    sg += ((p >> 8) & 0xFF) * pa;
                    sb += (p & 0xFF) * pa;
                }
            line[i] = means.Of(sa, sr, sg, sb, uint64_t(samples) * uint64_t(samples), opaque);
        }
    }
    return true;
}

} // namespace ui
