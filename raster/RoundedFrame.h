#pragma once

#include "Types.h"

#include <QImage>
#include <QPainter>
#include <QRect>
#include <vector>

namespace ui {

// One stroke of a rounded rectangle's outline, in bitmap pixels, as the canvas draws it.
struct RoundedFrame {
    QRectF rect;
    double rx = 0, ry = 0, width = 0, opacity = 1;
    TAlphaColor color = 0;

    // The bitmap pixels within `bounds` that its stroke may change, antialiasing included:
    // bands along the edges and the corner squares of the arcs.
    std::vector<QRect> Bands(const QRect& bounds) const;
    // Pixels where this frame and `other` surely leave the same result on the same picture:
    // the straight stretches of the edges both have at the same place. Along a straight
    // edge the stroke's coverage of a pixel depends only on that edge's position, so the
    // stretches match to the bit (empty when in doubt).
    std::vector<QRect> SameAs(const RoundedFrame& other) const;
    // Strokes it onto `image`, changing only the pixels in `within`; the same to the bit
    // as stroking the whole image, whatever `within` is, and only `within` is rasterised.
    void Paint(QImage& image, const QRect& within) const;

private:
    // A piece of a vertical straight stretch of an opaque picture, by a table of what the
    // stroke makes of each level in each column; false where it does not apply.
    bool PaintStraight(QImage& image, const QRect& area) const;
    void PaintByTable(QImage& image, const QRect& area) const;
    void Stroke(QPainter& painter, QPoint origin) const;
    double HalfBand() const;
    // Straight stretches begin this far along an edge from its corner; a frame is roomy when
    // no other edge comes near them.
    double StretchMargin() const;
    bool Roomy() const;
    double CornerReach() const;
    bool HasStraightEdges() const;
};

} // namespace ui
