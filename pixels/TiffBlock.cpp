/*
 * Reads directories out of a TIFF structure held in memory and writes them into another, keeping
 * the source's byte order so that values can be copied as raw bytes. TiffSource does the bounds
 * checks and yields entries that own their values; CopyDirectory lays those out again, recursing
 * into subdirectories and replacing each stored offset with the new one. CameraBlockOfTiff puts a
 * fresh header before such a copy and points it at the directory once its place is known.
 */
#include "TiffBlock.h"

#include <array>
#include <cstring>

namespace imageio {

namespace {

// Bytes of one value of a TIFF field type, 0 for a type TIFF does not define.
uint32_t TypeBytes(uint32_t type) {
    static constexpr uint32_t bytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < std::size(bytes) ? bytes[type] : 0;
}

// Written by shifts, so the host's own byte order plays no part. The array must already reach past
// the bytes written.
void Put16(QByteArray& b, size_t at, uint16_t v, bool little) {
    b[qsizetype(at)] = char(little ? v : v >> 8);
    b[qsizetype(at + 1)] = char(little ? v >> 8 : v);
}

void Put32(QByteArray& b, size_t at, uint32_t v, bool little) {
    for (int i = 0; i < 4; ++i)
        b[qsizetype(at) + i] = char(v >> (little ? 8 * i : 8 * (3 - i)));
}

// What of IFD0 describes the shot rather than the picture's layout.
bool DescribesTheShot(uint16_t tag) {
    switch (tag) {
    case 0x010E: // ImageDescription
    case 0x010F: // Make
    case 0x0110: // Model
    case 0x0131: // Software
    case 0x0132: // DateTime
    case 0x013B: // Artist
    case 0x8298: // Copyright
    case 0x8769: // ExifIFD
    case 0x8825: // GPSIFD
        return true;
    default:
        return false;
    }
}

bool Everything(uint16_t) {
    return true;
}

} // namespace

// Anything without a full header stays invalid, and Directory then yields nothing.
TiffSource::TiffSource(const unsigned char* data, size_t size) : data_(data), size_(size) {
    if (!data || size < 8)
        return;
    little_ = data[0] == 'I';
    valid_ = (std::memcmp(data, "II*\0", 4) == 0 || std::memcmp(data, "MM\0*", 4) == 0);
}

uint16_t TiffSource::U16(size_t at) const {
    // Comparing `at` first keeps the unsigned subtraction from wrapping. Past the end the answer
    // is 0, not an error, so callers needing certainty check the range themselves.
    if (at > size_ || size_ - at < 2)
        return 0;
    return little_ ? uint16_t(data_[at] | data_[at + 1] << 8)
                   : uint16_t(data_[at] << 8 | data_[at + 1]);
}

uint32_t TiffSource::U32(size_t at) const {
    return little_ ? uint32_t(U16(at)) | uint32_t(U16(at + 2)) << 16
                   : uint32_t(U16(at)) << 16 | uint32_t(U16(at + 2));
}

std::vector<TiffEntry> TiffSource::Directory(uint32_t at, size_t most) const {
    std::vector<TiffEntry> entries;
    // Offsets below 8 would lie in the header, so 0, the usual mark for no directory, ends here
    // too.
    if (!valid_ || at < 8 || at > size_ || size_ - at < 2)
        return entries;
    const size_t n = U16(at);
    // A directory is a 2-byte count, 12 bytes an entry and a 4-byte next offset: 3 entries need 2
    // + 36 + 4 = 42 bytes.
    if (n > most || size_ - at - 2 < 12 * n + 4)
        return entries;
    for (size_t i = 0; i < n; ++i) {
        const size_t e = at + 2 + 12 * i;
        TiffEntry entry{U16(e), U16(e + 2), U32(e + 4), {}};
        // Widened to 64 bits, because a 32-bit count times 8 bytes can pass 32 bits.
        const uint64_t bytes = uint64_t(TypeBytes(entry.type)) * entry.count;
        if (TypeBytes(entry.type) == 0 || bytes > size_)
            continue; // a type TIFF does not define, or more than the source holds
        // Values of up to 4 bytes sit in the entry itself, longer ones at the offset stored there:
        // two 16-bit values are inline, one 8-byte rational is not.
        const size_t from = bytes <= 4 ? e + 8 : U32(e + 8);
        if (from > size_ || size_ - from < bytes)
            continue;
        entry.value = QByteArray(reinterpret_cast<const char*>(data_) + from, qsizetype(bytes));
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The values of these tags are offsets into the source, meaningless in a copy, so CopyDirectory
// follows them instead of copying them.
bool IsSubDirectoryTag(uint16_t tag) {
    return tag == 0x8769 || tag == 0x8825 || tag == 0xA005;
}

uint32_t CopyDirectory(const TiffSource& source, uint32_t at, QByteArray& out, uint32_t base,
                       bool (*keep)(uint16_t tag), size_t most, int depth) {
    // The caller starts at 0, so this also ends a chain of directories that point back at each
    // other.
    if (depth > 3)
        return 0;
    std::vector<TiffEntry> entries = source.Directory(at);
    // Filtered before the space is reserved, since the directory's size follows from the number of
    // entries left.
    std::erase_if(entries, [&](const TiffEntry& e) { return !keep(e.tag); });
    if (entries.empty())
        return 0;
    const bool little = source.Little();
    if (out.size() % 2)
        out.append('\0'); // every offset even
    // Kept as an index, not a pointer: `out` grows below and may move its storage.
    const size_t dir = size_t(out.size());
    const size_t dirBytes = 2 + 12 * entries.size() + 4;
    if (dir + dirBytes > most)
        return 0;
    // The whole directory is reserved ahead of its values. With `out` at 8 bytes and 3 entries it
    // fills 8 to 49, and the first outside value lands at 50.
    out.resize(qsizetype(dir + dirBytes));
    Put16(out, dir, uint16_t(entries.size()), little);
    Put32(out, dir + 2 + 12 * entries.size(), 0, little); // no next directory
    size_t kept = 0;
    for (const TiffEntry& e : entries) {
        // Counted by entries kept, not entries seen, so a skipped one leaves no gap and the
        // source's tag order survives.
        const size_t slot = dir + 2 + 12 * kept;
        uint32_t value = 0;
        bool inPlace = false;
        if (IsSubDirectoryTag(e.tag)) {
            // One value of type 4 or 13 is exactly 4 bytes, which makes the four reads below stay
            // inside the value.
            if ((e.type != 4 && e.type != 13) || e.count != 1)
                continue;
            const auto b = [&](int i) { return uint32_t(uchar(e.value[i])); };
            const uint32_t from = little ? b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24
                                         : b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
            // `keep` applies to the top directory alone; whatever a subdirectory holds is wanted
            // whole. A subdirectory that cannot be copied costs only its own entry.
            const uint32_t sub =
                CopyDirectory(source, from, out, base, &Everything, most, depth + 1);
            if (sub == 0)
                continue;
            value = sub;
        } else if (e.value.size() <= 4) {
            inPlace = true;
        } else {
            if (out.size() % 2)
                out.append('\0');
            // Checked before appending. Returning 0 does not shrink `out` again, so what was
            // appended so far stays in it.
            if (size_t(out.size()) + size_t(e.value.size()) > most)
                return 0;
            // Offsets count from the start of the final structure, hence `base`; they come out
            // even only when `base` is even.
            value = base + uint32_t(out.size());
            out.append(e.value);
        }
        Put16(out, slot, e.tag, little);
        Put16(out, slot + 2, e.type, little);
        Put32(out, slot + 4, e.count, little);
        if (inPlace) {
            // Short values are left-aligned in the 4-byte field in either byte order, and the rest
            // is zeroed.
            for (int i = 0; i < 4; ++i)
                out[qsizetype(slot + 8) + i] = i < e.value.size() ? e.value[i] : '\0';
        } else {
            Put32(out, slot + 8, value, little);
        }
        ++kept;
    }
    if (kept == 0)
        return 0;
    // Entries passed over leave the directory shorter than reserved: its count says so, and
    // the next-directory word follows the last one kept.
    Put16(out, dir, uint16_t(kept), little);
    Put32(out, dir + 2 + 12 * kept, 0, little);
    return base + uint32_t(dir);
}

QByteArray CameraBlockOfTiff(const unsigned char* data, size_t size, size_t most) {
    const TiffSource source(data, size);
    if (!source.Valid())
        return {};
    // The length is given because the header contains zero bytes, at which a plain string would
    // end. Its last four bytes wait for the directory's offset.
    QByteArray out(data[0] == 'I' ? QByteArray("II*\0\0\0\0\0", 8)
                                  : QByteArray("MM\0*\0\0\0\0", 8));
    // `base` is 0 because `out` is itself the whole structure, header included.
    const uint32_t first =
        CopyDirectory(source, source.FirstDirectory(), out, 0, &DescribesTheShot, most);
    if (first == 0)
        return {};
    Put32(out, 4, first, source.Little());
    return out;
}

} // namespace imageio
