#pragma once

#include <QImage>
#include <QSize>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace imageio {

// Shrinks a picture to `to` as its rows come, each output pixel the mean of the source area
// it covers (a source pixel on a border shared by its part on each side), with colours
// weighted by their alpha where there is one. Pixels are four channels of T, the alpha
// last; only one row of sums per output row under way is held.
template <class T> class RowShrinker {
public:
    RowShrinker(QSize from, QSize to, bool alpha, QImage& out)
        : from_(from), to_(to), alpha_(alpha), out_(out), sx_(double(from.width()) / to.width()),
          sy_(double(from.height()) / to.height()), across_(size_t(to.width()) * 4),
          sums_(2 * across_), row_(across_) {
        // Where each source column goes: the output column it starts in, and its share there
        // (the rest goes to the next).
        for (int x = 0; x < from.width(); ++x) {
            const int c = std::min(int(x / sx_), to.width() - 1);
            const double end = (c + 1) * sx_;
            column_.push_back(c);
            share_.push_back(float(std::min(1.0, end - x)));
        }
    }

    void Take(const T* in) {
        std::fill(row_.begin(), row_.end(), 0.0f);
        for (int x = 0; x < from_.width(); ++x, in += 4) {
            const float a = alpha_ ? float(in[3]) : 1.0f;
            const float v[4] = {in[0] * a, in[1] * a, in[2] * a, alpha_ ? a : 0.0f};
            const size_t c = size_t(column_[size_t(x)]) * 4;
            const float share = share_[size_t(x)];
            for (int k = 0; k < 4; ++k)
                row_[c + size_t(k)] += v[k] * share;
            if (share < 1.0f && c + 4 < across_)
                for (int k = 0; k < 4; ++k)
                    row_[c + 4 + size_t(k)] += v[k] * (1.0f - share);
        }
        const int r = std::min(int(y_ / sy_), to_.height() - 1);
        const double part = std::min(1.0, (r + 1) * sy_ - y_);
        Add(0, part);
        if (part < 1.0 && r + 1 < to_.height())
            Add(1, 1.0 - part);
        ++y_;
        // Every source row this output row covers has come; after the last, every row.
        if (y_ >= (r + 1) * sy_ - 1e-9)
            Emit(r);
        if (y_ == from_.height())
            for (int k = done_ + 1; k < to_.height(); ++k)
                Emit(k);
    }

private:
    void Add(int which, double part) {
        float* sums = sums_.data() + size_t(which) * across_;
        for (size_t i = 0; i < across_; ++i)
            sums[i] += float(row_[i] * part);
    }

    void Emit(int r) {
        if (r <= done_)
            return;
        done_ = r;
        constexpr float top = float(std::numeric_limits<T>::max());
        const float area = float(sx_ * sy_);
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
    double sx_, sy_;
    size_t across_;
    std::vector<float> sums_; // this output row's, then the next one's
    std::vector<float> row_;  // the source row shrunk across
    std::vector<int> column_;
    std::vector<float> share_;
    int y_ = 0, done_ = -1;
};

} // namespace imageio
