#pragma once

// A camera block (EXIF, a TIFF structure, untrusted) as libexif holds it, to be rebuilt.

#include <QByteArray>
#include <cstddef>
#include <libexif/exif-data.h>
#include <libexif/exif-mem.h>
#include <memory>

namespace exif {

class CameraBlock {
public:
    // Read as stored: without libexif's idea of the standard, which would add the tags it
    // takes as mandatory and "fix" others. Valid() is false where libexif has no memory.
    CameraBlock(const unsigned char* tiff, size_t size);
    bool Valid() const { return data_ != nullptr; }
    ExifData* Data() const { return data_.get(); }
    ExifMem* Mem() const { return mem_.get(); }
    // Written again, without JPEG's mark: empty where it holds no more than `leastBytes` or
    // more than one JPEG segment can carry.
    QByteArray Saved(size_t leastBytes) const;

private:
    struct FreeData {
        void operator()(ExifData* d) const { exif_data_unref(d); }
    };
    struct FreeMem {
        void operator()(ExifMem* m) const { exif_mem_unref(m); }
    };
    std::unique_ptr<ExifMem, FreeMem> mem_;
    std::unique_ptr<ExifData, FreeData> data_;
};

} // namespace exif
