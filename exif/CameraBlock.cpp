/*
 * Loads a camera block into libexif's own tree and writes that tree back out. libexif expects the
 * six bytes "Exif\0\0" in front of the TIFF data, so the constructor adds them and Saved() takes
 * them off.
 */
#include "CameraBlock.h"

#include "pixels/PhotoData.h"

#include <cstdlib>
#include <cstring>

namespace exif {

CameraBlock::CameraBlock(const unsigned char* tiff, size_t size)
    : mem_(exif_mem_new_default()), data_(mem_ ? exif_data_new_mem(mem_.get()) : nullptr) {
    if (!data_)
        return;
    exif_data_unset_option(data_.get(), ExifDataOption(1 << 1)); // follow the EXIF standard
    exif_data_set_option(data_.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    // The explicit 6 keeps both zero bytes, which a length found by strlen would drop.
    QByteArray marked("Exif\0\0", 6);
    marked.append(reinterpret_cast<const char*>(tiff), qsizetype(size));
    exif_data_load_data(data_.get(), reinterpret_cast<const unsigned char*>(marked.constData()),
                        unsigned(marked.size()));
}

QByteArray CameraBlock::Saved(size_t leastBytes) const {
    unsigned char* out = nullptr;
    unsigned int bytes = 0;
    exif_data_save_data(data_.get(), &out, &bytes);
    const std::unique_ptr<unsigned char, void (*)(void*)> saved(out, free);
    // With `leastBytes` 8, 14 bytes give an empty result and 15 give 9.
    if (!out || bytes <= 6 + leastBytes || std::memcmp(out, "Exif\0\0", 6) != 0 ||
        int64_t(bytes) - 6 > imageio::kMostCameraDataBytes)
        return {};
    return QByteArray(reinterpret_cast<const char*>(out) + 6, qsizetype(bytes) - 6);
}

} // namespace exif
