#pragma once

#include <QImage>
#include <QSize>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace decoder {

// Shrinks a picture to `to` as its rows come, each output pixel the mean of the source area
// it covers (a source pixel on a border shared by its part on each side), with colours
// weighted by their alpha where there is one. Pixels are four channels of T, the alpha
// last; only the output and one row of sums per output row under way are held, whatever
// the source's size. Borders are found in whole numbers: source pixel x starts in output
// column x * to / from, and covers it up to ((column + 1) * from - x * to) / to of itself.
template <class T> class RowShrinker {
public:
    RowShrinker(QSize from, QSize to, bool alpha, QImage& out)
        : from_(from), to_(to), alpha_(alpha), out_(out),
          area_(float(double(from.width()) * from.height() / (double(to.width()) * to.height()))),
          across_(size_t(to.width()) * 4), sums_(2 * across_), row_(across_) {}

    // What one holds beside its output.
    static int64_t HeldBytes(QSize to) {
        return int64_t{to.width()} * 4 * 3 * int64_t(sizeof(float));
    }

    void Take(const T* in) {
        std::fill(row_.begin(), row_.end(), 0.0f);
        const int64_t w = from_.width(), tw = to_.width();
        for (int64_t x = 0; x < w; ++x, in += 4) {
            const float a = alpha_ ? float(in[3]) : 1.0f;
            const float v[4] = {in[0] * a, in[1] * a, in[2] * a, alpha_ ? a : 0.0f};
            const int64_t c = x * tw / w;
            const int64_t inside = (c + 1) * w - x * tw; // of tw, this pixel's part in c
            const float share = inside >= tw ? 1.0f : float(inside) / float(tw);
            const size_t at = size_t(c) * 4;
            for (int k = 0; k < 4; ++k)
                row_[at + size_t(k)] += v[k] * share;
            if (share < 1.0f && at + 4 < across_)
                for (int k = 0; k < 4; ++k)
                    row_[at + 4 + size_t(k)] += v[k] * (1.0f - share);
        }
        const int64_t h = from_.height(), th = to_.height(), y = y_;
        const int64_t r = y * th / h;
        const int64_t inside = (r + 1) * h - y * th; // of th
        const float part = inside >= th ? 1.0f : float(inside) / float(th);
        Add(0, part);
        if (part < 1.0f && r + 1 < th)
            Add(1, 1.0f - part);
        ++y_;
        // Every source row that output row r covers has come.
        if ((y + 1) * th >= (r + 1) * h)
            Emit(int(r));
    }

private:
    void Add(int which, float part) {
        float* sums = sums_.data() + size_t(which) * across_;
        for (size_t i = 0; i < across_; ++i)
            sums[i] += row_[i] * part;
    }

    void Emit(int r) {
        if (r <= done_)
            return;
        done_ = r;
        constexpr float top = float(std::numeric_limits<T>::max());
        const float area = area_;
        T* out = reinterpret_cast<T*>(out_.scanLine(r));
        for (int x = 0; x < to_.width(); ++x) {
            const float* s = sums_.data() + size_t(x) * 4;
            // With alpha, the colours were summed weighted by it: divided by its own sum.
            const float weight = alpha_ ? s[3] : area;
            for (int k = 0; k < 3; ++k)
                out[x * 4 + k] =
                    weight > 0 ? T(std::clamp(std::lround(s[k] / weight), 0L, long(top))) : T(0);
            out[x * 4 + 3] =
                alpha_ ? T(std::clamp(std::lround(s[3] / area), 0L, long(top))) : T(top);
        }
        // The next row's sums move up; the one after starts empty.
        std::copy(sums_.begin() + long(across_), sums_.end(), sums_.begin());
        std::fill(sums_.begin() + long(across_), sums_.end(), 0.0f);
    }

    QSize from_, to_;
    bool alpha_;
    QImage& out_;
    float area_; // source pixels an output pixel covers
    size_t across_;
    std::vector<float> sums_; // this output row's, then the next one's
    std::vector<float> row_;  // the source row shrunk across
    int y_ = 0, done_ = -1;
};

} // namespace decoder
