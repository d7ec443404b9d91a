#include "RoundedFrame.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <vector>

namespace ui {

double RoundedFrame::HalfBand() const {
    return width / 2 + 2; // antialiasing reaches about a pixel past the stroke
}

double RoundedFrame::CornerReach() const {
    return std::max(rx, ry) + HalfBand();
}

bool RoundedFrame::HasStraightEdges() const {
    const double cr = CornerReach();
    return rect.width() > 2 * cr && rect.height() > 2 * cr;
}

std::vector<QRect> RoundedFrame::Bands(const QRect& bounds) const {
    std::vector<QRect> bands;
    auto add = [&](double x0, double y0, double x1, double y1) {
        const QRect r =
            QRect(QPoint(static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0))),
                  QPoint(static_cast<int>(std::ceil(x1)), static_cast<int>(std::ceil(y1))))
                .intersected(bounds);
        if (!r.isEmpty())
            bands.push_back(r);
    };
    const double hw = HalfBand(), cr = CornerReach();
    const double L = rect.left(), T = rect.top(), R = rect.right(), B = rect.bottom();
    if (!HasStraightEdges()) {
        add(L - hw, T - hw, R + hw, B + hw);
        return bands;
    }
    add(L - hw, T - hw, R + hw, T + hw);
    add(L - hw, B - hw, R + hw, B + hw);
    add(L - hw, T - hw, L + hw, B + hw);
    add(R - hw, T - hw, R + hw, B + hw);
    add(L - hw, T - hw, L + cr, T + cr);
    add(R - cr, T - hw, R + hw, T + cr);
    add(L - hw, B - cr, L + cr, B + hw);
    add(R - cr, B - cr, R + hw, B + hw);
    return bands;
}

double RoundedFrame::StretchMargin() const {
    return CornerReach() + 2; // two pixels clear of the corner squares, where the arcs end
}

bool RoundedFrame::Roomy() const {
    const double span = 2 * StretchMargin() + 2 * HalfBand();
    return rect.width() > span && rect.height() > span;
}

std::vector<QRect> RoundedFrame::SameAs(const RoundedFrame& o) const {
    std::vector<QRect> same;
    const double hw = HalfBand(), cr = StretchMargin();
    if (rx != o.rx || ry != o.ry || width != o.width || opacity != o.opacity || color != o.color ||
        !Roomy() || !o.Roomy())
        return same;
    auto lo = [](double v) { return static_cast<int>(std::ceil(v)); };
    auto hi = [](double v) { return static_cast<int>(std::floor(v)); };
    auto band = [hw](double at) {
        return std::pair{static_cast<int>(std::floor(at - hw)),
                         static_cast<int>(std::ceil(at + hw))};
    };
    const int y0 = lo(std::max(rect.top(), o.rect.top()) + cr);
    const int y1 = hi(std::min(rect.bottom(), o.rect.bottom()) - cr);
    const int x0 = lo(std::max(rect.left(), o.rect.left()) + cr);
    const int x1 = hi(std::min(rect.right(), o.rect.right()) - cr);
    auto vertical = [&](double at) {
        const auto [a, b] = band(at);
        if (y0 <= y1)
            same.emplace_back(QPoint(a, y0), QPoint(b, y1));
    };
    auto horizontal = [&](double at) {
        const auto [a, b] = band(at);
        if (x0 <= x1)
            same.emplace_back(QPoint(x0, a), QPoint(x1, b));
    };
    if (rect.left() == o.rect.left())
        vertical(rect.left());
    if (rect.right() == o.rect.right())
        vertical(rect.right());
    if (rect.top() == o.rect.top())
        horizontal(rect.top());
    if (rect.bottom() == o.rect.bottom())
        horizontal(rect.bottom());
    return same;
}

bool RoundedFrame::PaintStraight(QImage& image, const QRect& area) const {
    // Worth it on a long stretch only; opaque pictures and frames only, where each channel
    // of a stroked pixel depends on that channel alone.
    constexpr int kLevels = 256;
    if (area.height() <= 2 * kLevels || image.format() != QImage::Format_RGB32 || opacity != 1.0 ||
        qAlpha(color) != 255 || !Roomy())
        return false;
    const double hw = HalfBand(), cr = StretchMargin();
    const bool nearLeft = area.right() < rect.left() + hw + 2 && area.left() > rect.left() - hw - 2;
    const bool nearRight =
        area.right() < rect.right() + hw + 2 && area.left() > rect.right() - hw - 2;
    if (!nearLeft && !nearRight)
        return false;
    // The rows clear of the arcs; the rest of the area is stroked as usual.
    const QRect straight = area.intersected(
        QRect(QPoint(area.left(), static_cast<int>(std::ceil(rect.top() + cr))),
              QPoint(area.right(), static_cast<int>(std::floor(rect.bottom() - cr)))));
    if (straight.height() <= 2 * kLevels)
        return false;
    if (straight.top() > area.top())
        Paint(image, QRect(area.topLeft(), QPoint(area.right(), straight.top() - 1)));
    if (straight.bottom() < area.bottom())
        Paint(image, QRect(QPoint(area.left(), straight.bottom() + 1), area.bottomRight()));
    PaintByTable(image, straight);
    return true;
}

void RoundedFrame::PaintByTable(QImage& image, const QRect& area) const {
    constexpr int kLevels = 256;
    // Along a straight stretch every row is stroked alike: stroke a grey ramp standing in
    // for the area's first rows, then read each column's answer for every input level.
    QImage ramp(area.width(), kLevels, QImage::Format_RGB32);
    for (int v = 0; v < kLevels; ++v) {
        auto* line = reinterpret_cast<QRgb*>(ramp.scanLine(v));
        for (int x = 0; x < area.width(); ++x)
            line[x] = qRgb(v, v, v);
    }
    {
        QPainter p(&ramp);
        Stroke(p, area.topLeft());
    }
    const int w = area.width();
    std::vector<uchar> red(size_t(w) * kLevels), green(red.size()), blue(red.size());
    for (int v = 0; v < kLevels; ++v) {
        const auto* line = reinterpret_cast<const QRgb*>(ramp.constScanLine(v));
        for (int x = 0; x < w; ++x) {
            const size_t k = size_t(x) * kLevels + size_t(v);
            red[k] = uchar(qRed(line[x]));
            green[k] = uchar(qGreen(line[x]));
            blue[k] = uchar(qBlue(line[x]));
        }
    }
    // Rows by pointer: a stretch is thousands of rows of a few pixels each.
    const qsizetype step = image.bytesPerLine();
    uchar* row = image.scanLine(area.top()) + qsizetype(area.left()) * 4;
    for (int y = area.top(); y <= area.bottom(); ++y, row += step) {
        auto* line = reinterpret_cast<QRgb*>(row);
        for (int x = 0; x < w; ++x) {
            const QRgb p = line[x];
            const size_t k = size_t(x) * kLevels;
            line[x] = qRgb(red[k + size_t(qRed(p))], green[k + size_t(qGreen(p))],
                           blue[k + size_t(qBlue(p))]);
        }
    }
}

void RoundedFrame::Stroke(QPainter& p, QPoint origin) const {
    p.translate(-origin.x(), -origin.y());
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor::fromRgba(color));
    pen.setWidthF(width);
    // Round joins keep the stroke within half its width of the outline; miter joins
    // spike out where a tiny rectangle's arcs are flattened.
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.setOpacity(std::clamp(opacity, 0.0, 1.0));
    p.drawRoundedRect(rect, rx, ry);
}

void RoundedFrame::Paint(QImage& image, const QRect& within) const {
    const QRect area = within.intersected(image.rect());
    if (area.isEmpty() || PaintStraight(image, area))
        return;
    // A view of the area's pixels in place: the rasteriser only works on its device, and
    // moving the drawing by whole pixels changes no coverage.
    const qsizetype bpp = image.depth() / 8;
    const bool whole = area == image.rect();
    QImage part = whole
                      ? QImage()
                      : QImage(image.bits() + area.top() * image.bytesPerLine() + area.left() * bpp,
                               area.width(), area.height(), image.bytesPerLine(), image.format());
    QPainter p(whole ? &image : &part);
    Stroke(p, area.topLeft());
}

} // namespace ui
