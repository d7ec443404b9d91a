#pragma once

// The tiles of a HEIF's primary grid, found in the file's boxes, so that they can be
// decoded one by one as items of their own: Debian 12's libheif decodes a grid only whole.

#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace decoder {

struct GridTiles {
    std::vector<uint32_t> ids; // the tile items, row by row, as the grid names them
    // Where each hidden tile's hidden flag is in the file: libheif offers a handle only to
    // an image that is not hidden.
    std::vector<size_t> hiddenFlags;
    // How the grid is turned and mirrored as a whole, as EXIF numbers it: its tiles come
    // as stored.
    int orientation = 1;
};

// The most tiles taken one by one; a grid of more is left to libheif whole.
inline constexpr size_t kMostGridTiles = 4096;

// The primary image's tiles where it is a grid of two or more HEVC tiles that is not
// cropped as a whole; nothing where it is not, or where a box does not lie within the one
// around it.
std::optional<GridTiles> FindGridTiles(const uchar* data, size_t size);

} // namespace decoder
