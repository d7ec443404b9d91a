/*
 * Turns a screen conversion into one flat block of bytes and back. A block starts with two 32-bit
 * words, the mark and the kind, followed by either the matrix numbers or the grid samples, all in
 * the machine's own byte order. Reading accepts a block only when mark, kind and exact length
 * agree, and fills a local object that is returned once its numbers have passed.
 */
#include "ScreenConversion.h"

#include <cmath>
#include <cstring>

namespace imageio {

namespace {

constexpr uint32_t kMagic = 0x4B53434E; // "KSCN"
constexpr qsizetype kHead = 8;
constexpr qsizetype kMatrixBytes = kHead + 9 * sizeof(double) + 3 * 256 * sizeof(float);
// 33 * 33 * 33 * 3 = 107811 values of 2 bytes plus the head make 215630 bytes. The matrix kind
// takes 8 + 72 + 3072 = 3152, so the grid sets the common bound.
constexpr qsizetype kGridBytes = kHead + ScreenConversion::kGridValues * sizeof(uint16_t);
static_assert(kGridBytes == kMostScreenConversionBytes);

// A colorant is a colour's XYZ: no real one is far outside 0 to 1, and a curve's value is
// a light between black and white.
constexpr double kMostColorant = 4;

} // namespace

QByteArray ScreenConversion::Bytes() const {
    QByteArray out;
    const uint32_t head[2] = {kMagic, uint32_t(kind)};
    out.append(reinterpret_cast<const char*>(head), sizeof head);
    if (kind == Kind::Matrix) {
        out.append(reinterpret_cast<const char*>(colorants.data()), 9 * sizeof(double));
        for (const auto& curve : curves)
            out.append(reinterpret_cast<const char*>(curve.data()), 256 * sizeof(float));
    } else {
        // From would refuse a grid of any other length, so none is written;
        // SetScreenConversionBytes ignores the empty result.
        if (grid.size() != size_t(kGridValues))
            return {};
        out.append(reinterpret_cast<const char*>(grid.data()),
                   qsizetype(grid.size() * sizeof(uint16_t)));
    }
    return out;
}

std::optional<ScreenConversion> ScreenConversion::From(const QByteArray& bytes) {
    uint32_t head[2] = {};
    if (bytes.size() < kHead)
        return std::nullopt;
    // Copied out rather than read through a cast pointer, as the bytes promise no alignment.
    std::memcpy(head, bytes.constData(), sizeof head);
    const char* at = bytes.constData() + kHead;
    ScreenConversion c;
    if (head[0] != kMagic)
        return std::nullopt;
    if (head[1] == uint32_t(Kind::Matrix) && bytes.size() == kMatrixBytes) {
        c.kind = Kind::Matrix;
        std::memcpy(c.colorants.data(), at, 9 * sizeof(double));
        at += 9 * sizeof(double);
        for (auto& curve : c.curves) {
            std::memcpy(curve.data(), at, 256 * sizeof(float));
            at += 256 * sizeof(float);
        }
        // The finite test is needed beside the bound: a NaN compares false with everything and
        // would pass the second test alone.
        for (const double v : c.colorants)
            if (!std::isfinite(v) || std::abs(v) > kMostColorant)
                return std::nullopt;
        for (const auto& curve : c.curves)
            for (const float v : curve)
                if (!(v >= 0.0f && v <= 1.0f)) // NaN fails too
                    return std::nullopt;
        return c;
    }
    if (head[1] == uint32_t(Kind::Grid) && bytes.size() == kGridBytes) {
        c.kind = Kind::Grid;
        c.grid.resize(size_t(kGridValues));
        // Any 16-bit number is a valid sample, so the exact length is the only check a grid needs.
        std::memcpy(c.grid.data(), at, c.grid.size() * sizeof(uint16_t));
        return c;
    }
    return std::nullopt;
}

} // namespace imageio
