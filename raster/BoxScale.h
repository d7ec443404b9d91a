#pragma once

#include <QImage>
#include <QRect>

namespace ui {

// Shrinks (or enlarges) by averaging, for each target pixel, exactly the source pixels it
// covers. Each target pixel depends only on its own source cell, so a region can be
// recomputed alone and matches a full rescale to the bit.
class BoxScaler {
public:
    BoxScaler() = default;
    BoxScaler(QSize source, QSize target);

    QSize Target() const { return target_; }
    // The target pixels whose cells meet `sourceRect`.
    QRect TargetRect(const QRect& sourceRect) const;
    // Fills `targetRect` of `target` (ARGB32_Premultiplied, of Target() size) from `source`.
    void Scale(const QImage& source, QImage& target, const QRect& targetRect) const;
    QImage ScaleAll(const QImage& source) const;

private:
    void ScaleRows(const QImage& source, uchar* bits, qsizetype bytesPerLine,
                   const QRect& targetRect) const;
    int SourceStart(int i, int srcLen, int dstLen) const;

    QSize source_, target_;
};

} // namespace ui
