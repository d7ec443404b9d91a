#pragma once

// The checks of an embedded colour profile's frame that every reader of one makes (libpng's
// for an iCCP chunk, exiftool's): its header and tag table, not what the tags mean. Bounded
// by the table, so cheap enough for any process.

#include <QByteArray>
#include <cstdint>
#include <optional>

namespace imageio {

// The colour spaces a profile's pixels may be in, as far as a saved file cares.
enum class IccSpace { Rgb, Grey, Other };

// The space of a profile whose frame holds: the length its header gives is its length (and
// a multiple of 4 from version 4 on), the signature, a rendering intent ICC can store, a
// class that may be embedded in a picture (no device link, no abstract profile), a PCS of
// XYZ or Lab, and every tag inside the profile. Nothing for any other bytes.
std::optional<IccSpace> SoundProfileSpace(const QByteArray& icc);

// Big-endian words of a profile, read only inside it (0 past its end).
uint32_t IccWord(const QByteArray& icc, int64_t at);
uint16_t IccHalf(const QByteArray& icc, int64_t at);

} // namespace imageio
