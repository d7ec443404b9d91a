/*
 * Judges from raw bytes whether an ICC profile's header and tag table hold together, and names its
 * colour space. Both readers take big-endian values and give 0 outside the block.
 */
#include "IccProfile.h"

namespace imageio {

namespace {

constexpr int64_t kHeaderBytes = 128;
constexpr uint32_t Sig(const char (&s)[5]) {
    return uint32_t(uchar(s[0])) << 24 | uint32_t(uchar(s[1])) << 16 | uint32_t(uchar(s[2])) << 8 |
           uint32_t(uchar(s[3]));
}

} // namespace

uint32_t IccWord(const QByteArray& icc, int64_t at) {
    // The sizes are signed: under four bytes the bound is negative, so no offset passes.
    if (at < 0 || at > icc.size() - 4)
        return 0;
    const auto* p = reinterpret_cast<const uchar*>(icc.constData()) + at;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint16_t IccHalf(const QByteArray& icc, int64_t at) {
    if (at < 0 || at > icc.size() - 2)
        return 0;
    const auto* p = reinterpret_cast<const uchar*>(icc.constData()) + at;
    return uint16_t(p[0] << 8 | p[1]);
}

std::optional<IccSpace> SoundProfileSpace(const QByteArray& icc) {
    const int64_t size = icc.size();
    if (size < kHeaderBytes + 4 || IccWord(icc, 0) != uint32_t(size))
        return std::nullopt;
    // Byte 8 is the major version; from 4 on, the length must be a multiple of four.
    if (uchar(icc[8]) > 3 && size % 4 != 0)
        return std::nullopt;
    if (IccWord(icc, 36) != Sig("acsp") || IccWord(icc, 64) >= 0xFFFF)
        return std::nullopt;
    const uint32_t deviceClass = IccWord(icc, 12);
    if (deviceClass == Sig("abst") || deviceClass == Sig("link"))
        return std::nullopt;
    const uint32_t pcs = IccWord(icc, 20);
    if (pcs != Sig("XYZ ") && pcs != Sig("Lab "))
        return std::nullopt;
    const int64_t tags = IccWord(icc, kHeaderBytes);
    // Bounds the loop below to entries that fit: 156 bytes leave 24 after the count, so two tags
    // at most.
    if (tags > (size - kHeaderBytes - 4) / 12)
        return std::nullopt;
    for (int64_t i = 0; i < tags; ++i) {
        const int64_t entry = kHeaderBytes + 4 + 12 * i;
        const int64_t start = IccWord(icc, entry + 4), length = IccWord(icc, entry + 8);
        // With 200 bytes and a start of 180, a length of 20 passes and 21 is refused.
        if (start > size || length > size - start)
            return std::nullopt;
    }
    switch (IccWord(icc, 16)) {
    case Sig("RGB "):
        return IccSpace::Rgb;
    case Sig("GRAY"):
        return IccSpace::Grey;
    // Still a sound profile, unlike the nullopt returns above.
    default:
        return IccSpace::Other;
    }
}

} // namespace imageio
