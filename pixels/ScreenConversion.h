#pragma once

// What the screen needs of a picture's colour profile to show its values as sRGB's, worked
// out by the decoder program under its limits and handed to the window as plain numbers:
// the window builds its screen transforms from these alone and never reads a profile.
// Either the profile's matrix and curves, where the conversion is a matrix's, or the
// conversion sampled on a grid of the picture's values, where it takes tables.

#include <QByteArray>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace imageio {

struct ScreenConversion {
    enum class Kind : uint32_t { Matrix = 1, Grid = 2 };
    // The grid's points along each axis: as many as Little CMS samples an RGB conversion
    // at for 8-bit values.
    static constexpr int kGridPoints = 33;
    static constexpr int kGridValues = kGridPoints * kGridPoints * kGridPoints * 3;

    Kind kind = Kind::Matrix;
    // Matrix: the red, green and blue colorants (XYZ, D50), and each channel's 8-bit value
    // to its linear light, 0 to 1.
    std::array<double, 9> colorants{};
    std::array<std::array<float, 256>, 3> curves{};
    // Grid: sRGB's values (16-bit) at each point, red slowest and blue fastest, point i of
    // an axis at the value i * 65535 / 32 rounded.
    std::vector<uint16_t> grid;

    QByteArray Bytes() const;
    // Nothing unless `bytes` are exactly one conversion of either kind with every number
    // in its range.
    static std::optional<ScreenConversion> From(const QByteArray& bytes);
};

// Bytes a conversion of either kind takes, so a reader can bound what it accepts.
inline constexpr int64_t kMostScreenConversionBytes =
    8 + int64_t{ScreenConversion::kGridValues} * 2;

} // namespace imageio
