#pragma once

// Directories of a TIFF structure copied into another: a TIFF file's camera data taken out
// as a block of its own, and a block's EXIF and GPS directories put into a TIFF file. Every
// offset and count is checked against the source before anything is read; run only in the
// confined programs, on data from outside.

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace imageio {

struct TiffEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    QByteArray value; // count values of type, in the structure's byte order
};

class TiffSource {
public:
    // `data` is a whole TIFF structure ("II*\0" or "MM\0*" first).
    TiffSource(const unsigned char* data, size_t size);
    bool Valid() const { return valid_; }
    bool Little() const { return little_; }
    uint32_t FirstDirectory() const { return U32(4); }
    // The entries of the directory at `at`, each value within the source; nothing for a
    // directory that does not lie wholly inside or has more than `most` entries.
    std::vector<TiffEntry> Directory(uint32_t at, size_t most = 1024) const;
    uint16_t U16(size_t at) const;
    uint32_t U32(size_t at) const;

private:
    const unsigned char* data_;
    size_t size_;
    bool little_ = true;
    bool valid_ = false;
};

// The EXIF (0x8769), GPS (0x8825) and interoperability (0xA005) pointers.
bool IsSubDirectoryTag(uint16_t tag);

// Appends the directory at `at` of `source`, its values and the directories it points to
// (to a depth of 3), to `out`, as they would lie with `out` placed at offset `base` of a
// structure in the source's byte order. `keep` says which of its own entries go. The
// directory's offset in that structure, 0 where it cannot be copied or `out` would pass
// `most` bytes.
uint32_t CopyDirectory(const TiffSource& source, uint32_t at, QByteArray& out, uint32_t base,
                       bool (*keep)(uint16_t tag), size_t most, int depth = 0);

// A TIFF file's camera data as a block of its own: IFD0's description of the shot (maker,
// model, date, artist, copyright, software, description) and its EXIF and GPS directories.
// Empty where the file has none of them.
QByteArray CameraBlockOfTiff(const unsigned char* data, size_t size, size_t most);

} // namespace imageio
