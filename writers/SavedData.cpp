/*
 * Decides which metadata accompanies a saved image: an ICC profile, a camera block and an XMP
 * packet. SavedDataFor adapts the block and the packet to the trim, and whatever fails its check
 * ends up empty rather than as an error. The camera block is checked by walking its TIFF
 * directories from a worklist, reading numbers through a bounds-checked view in the block's own
 * byte order.
 */
#include "SavedData.h"

#include "pixels/IccProfile.h"
#include "pixels/PhotoData.h"

#include <array>
#include <cstdint>
#include <vector>

namespace encoder {

using namespace imageio; // what travels with a picture

namespace {

// A camera's block has IFD0, its EXIF, GPS and interoperability directories and a
// thumbnail's: a few more are allowed, no more than a block of 64 KiB could be worth.
constexpr int kMostDirectories = 16;
constexpr int kMostEntries = 1024;

constexpr uint16_t kOrientation = 0x0112;
constexpr uint16_t kThumbnailAt = 0x0201, kThumbnailBytes = 0x0202;
constexpr std::array<uint16_t, 3> kSubDirectories = {0x8769, 0x8825, 0xA005}; // EXIF, GPS, interop

class Tiff {
public:
    // Holds a reference, so the block must outlive this view.
    explicit Tiff(const QByteArray& b) : b_(b), little_(b.size() >= 2 && b[0] == 'I') {}
    int64_t Size() const { return b_.size(); }
    // Reads past either end give 0, which can pass for a real value, so the directory walk checks
    // its ranges itself.
    uint32_t U16(int64_t at) const {
        if (at < 0 || at + 2 > Size())
            return 0;
        const auto* p = reinterpret_cast<const uchar*>(b_.constData()) + at;
        return little_ ? uint32_t(p[0] | p[1] << 8) : uint32_t(p[0] << 8 | p[1]);
    }
    uint32_t U32(int64_t at) const {
        return little_ ? U16(at) | U16(at + 2) << 16 : U16(at) << 16 | U16(at + 2);
    }

private:
    const QByteArray& b_;
    bool little_;
};

// Bytes of one value of a TIFF field type, 0 for a type TIFF does not define.
int64_t TypeBytes(uint32_t type) {
    // Indexed by the type number: type 3, a short, takes 2 bytes.
    static constexpr int64_t bytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < std::size(bytes) ? bytes[type] : 0;
}

} // namespace

bool CameraDataIsSound(const QByteArray& block) {
    const Tiff t(block);
    if (t.Size() < 8 || t.Size() > kMostCameraDataBytes ||
        !(block.startsWith("II") || block.startsWith("MM")) || t.U16(2) != 42)
        return false;
    std::vector<int64_t> pending{t.U32(4)}, seen;
    // -1 means the tag was not met, -2 that its count was not 1; the final check refuses -2.
    int64_t thumbnailAt = -1, thumbnailBytes = -1;
    while (!pending.empty()) {
        const int64_t at = pending.back();
        pending.pop_back();
        if (at == 0)
            continue;
        for (const int64_t before : seen)
            if (before == at)
                return false; // a loop
        seen.push_back(at);
        // The first 8 bytes are the header, so no directory can start there. The cap also keeps
        // the linear search of `seen` short.
        if (int(seen.size()) > kMostDirectories || at < 8 || at + 2 > t.Size())
            return false;
        const int64_t entries = t.U16(at);
        // A directory is a 2-byte count, 12 bytes an entry and a 4-byte link to the next: with 3
        // entries at offset 8 it must fit in 8 + 2 + 36 + 4 = 50 bytes.
        if (entries > kMostEntries || at + 2 + 12 * entries + 4 > t.Size())
            return false;
        for (int64_t i = 0; i < entries; ++i) {
            const int64_t e = at + 2 + 12 * i;
            const uint32_t tag = t.U16(e), type = t.U16(e + 2);
            const int64_t count = t.U32(e + 4);
            const int64_t bytes = TypeBytes(type) * count;
            // Up to 4 bytes sit in the entry itself; more are at the offset it holds. Two shorts
            // are inline, three take 6 bytes elsewhere and need the range check.
            if (TypeBytes(type) == 0 ||
                (bytes > 4 && (t.U32(e + 8) < 8 || t.U32(e + 8) + bytes > t.Size())))
                return false;
            if (tag == kOrientation && (type != 3 || count != 1 || t.U16(e + 8) != 1))
                return false;
            for (const uint16_t sub : kSubDirectories)
                if (tag == sub) {
                    if ((type != 4 && type != 13) || count != 1)
                        return false;
                    pending.push_back(t.U32(e + 8));
                }
            if (tag == kThumbnailAt)
                thumbnailAt = count == 1 ? t.U32(e + 8) : -2;
            if (tag == kThumbnailBytes)
                thumbnailBytes = count == 1 ? t.U32(e + 8) : -2;
        }
        pending.push_back(t.U32(at + 2 + 12 * entries)); // the next directory
    }
    // Either tag alone fails, as the other is still -1.
    if (thumbnailAt != -1 || thumbnailBytes != -1)
        return thumbnailAt >= 8 && thumbnailBytes >= 0 && thumbnailAt + thumbnailBytes <= t.Size();
    return true;
}

QByteArray SavedProfile(const QByteArray& icc) {
    return SoundProfileSpace(icc) == IccSpace::Rgb ? icc : QByteArray();
}

SavedData SavedDataFor(const QImage& trim, const QByteArray& icc, const QByteArray& camera,
                       const QByteArray& xmp) {
    SavedData d;
    d.icc = SavedProfile(icc);
    d.camera = CameraDataForTrim(camera, trim);
    // The rebuilt block is what gets checked, since that is what will be written.
    if (!CameraDataIsSound(d.camera))
        d.camera.clear();
    d.xmp = XmpForTrim(xmp, trim.size());
    return d;
}

} // namespace encoder
