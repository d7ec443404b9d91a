#pragma once

#include <QImage>
#include <QRect>
#include <QRegion>
#include <atomic>
#include <cstdint>
#include <unordered_map>

namespace ui {

// Shrinks (or enlarges) by averaging, for each target pixel, exactly the source pixels it
// covers. Each target pixel depends only on its own source cell, so a region can be
// recomputed alone and matches a full rescale to the bit.
class BoxScaler {
public:
    BoxScaler() = default;
    BoxScaler(QSize source, QSize target);

    QSize Source() const { return source_; }
    QSize Target() const { return target_; }
    // The target pixels whose cells meet `sourceRect`.
    QRect TargetRect(const QRect& sourceRect) const;
    // Fills `targetRect` of `target` (ARGB32_Premultiplied, of Target() size) from `source`.
    void Scale(const QImage& source, QImage& target, const QRect& targetRect) const;
    // The whole target; stops early, with a null image, once `cancel` is set.
    QImage ScaleAll(const QImage& source, const std::atomic<bool>* cancel = nullptr) const;
    // A quick likeness of ScaleAll: each target pixel the mean of `samples` x `samples`
    // source pixels spread over its cell. RGB32 or ARGB32 only (a null image otherwise).
    QImage ScaleSampled(const QImage& source, int samples) const;
    // The same for target rows [fromRow, toRow) of `out` (ARGB32_Premultiplied, of Target()
    // size), which read only the source rows their cells cover; false for another format.
    bool ScaleSampled(const QImage& source, int samples, QImage& out, int fromRow, int toRow) const;

    // A cell's channel sums, alpha-weighted (for an opaque source, plain sums), so that
    // parts can be added and taken away exactly.
    struct Sums {
        int64_t a = 0, r = 0, g = 0, b = 0;
    };
    // Sums of a clean picture's cells kept between calls (bounded), for one source and size.
    class CellCache {
    public:
        void Clear() { sums_.clear(); }

    private:
        friend class BoxScaler;
        std::unordered_map<int64_t, Sums> sums_;
    };
    // Fills `targetRect` of `target` exactly as Scale(marked) would, where `marked` equals
    // `clean` outside `markedRegion`: reading `marked` only inside the region and `clean` only
    // in the cells the region meets; other target pixels come from `cleanTarget`, the full
    // scale of `clean`. Both are RGB32, or both ARGB32.
    void ScaleMarked(const QImage& marked, const QImage& clean, const QRegion& markedRegion,
                     const QImage& cleanTarget, CellCache& cache, QImage& target,
                     const QRect& targetRect) const;

private:
    void ScaleRows(const QImage& source, uchar* bits, qsizetype bytesPerLine,
                   const QRect& targetRect, const std::atomic<bool>* cancel = nullptr) const;
    void ScaleSmallMarked(const QImage& marked, const QImage& clean, const QRegion& near,
                          QImage& target, const QRect& targetRect, const QRect& area) const;
    template <bool Opaque>
    void ScaleSmallMarked(const QImage& marked, const QImage& clean, const QRegion& near,
                          QImage& target, const QRect& targetRect, const QRect& area) const;
    int SourceStart(int i, int srcLen, int dstLen) const;

    QSize source_, target_;
};

} // namespace ui
