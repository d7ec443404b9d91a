// The camera's data, rebuilt from the file's untrusted block here, in the confined decoder
// program, with libexif: what would be false of a trim is left out, and the window gets a
// bounded block libexif wrote, never the file's bytes.
#include "Reader.h"

#include "pixels/PhotoData.h"

#include <cstring>
#include <libexif/exif-data.h>
#include <libexif/exif-entry.h>
#include <libexif/exif-mem.h>
#include <libexif/exif-utils.h>
#include <memory>

namespace decoder {

using namespace imageio; // the kept formats, the hand-over

namespace {

struct FreeData {
    void operator()(ExifData* d) const { exif_data_unref(d); }
};
struct FreeMem {
    void operator()(ExifMem* m) const { exif_mem_unref(m); }
};

// Tags that would be false of a trim, or that point into the original file: the picture's
// own size, the maker's private block (its offsets are the original file's), and the
// embedded thumbnail's place.
constexpr ExifTag kLeftOut[] = {
    EXIF_TAG_PIXEL_X_DIMENSION,
    EXIF_TAG_PIXEL_Y_DIMENSION,
    EXIF_TAG_MAKER_NOTE,
    EXIF_TAG_IMAGE_WIDTH,
    EXIF_TAG_IMAGE_LENGTH,
    EXIF_TAG_JPEG_INTERCHANGE_FORMAT,
    EXIF_TAG_JPEG_INTERCHANGE_FORMAT_LENGTH,
};

void Remove(ExifContent* ifd, ExifTag tag) {
    if (ExifEntry* e = exif_content_get_entry(ifd, tag))
        exif_content_remove_entry(ifd, e);
}

} // namespace

QByteArray RebuiltCameraData(const uchar* tiff, size_t size) {
    // A block larger than any a file kind holds is no camera's.
    if (!tiff || size < 8 || size > size_t(1) << 20)
        return {};
    QByteArray marked("Exif\0\0", 6);
    marked.append(reinterpret_cast<const char*>(tiff), qsizetype(size));
    ExifMem* const mem = exif_mem_new_default();
    const std::unique_ptr<ExifData, FreeData> data(mem ? exif_data_new_mem(mem) : nullptr);
    const std::unique_ptr<ExifMem, FreeMem> heldMem(mem);
    if (!data)
        return {};
    // Read as stored: libexif's option to follow the EXIF standard (1 << 1) would add the
    // tags it takes as mandatory and "fix" others to its idea of a default.
    exif_data_unset_option(data.get(), ExifDataOption(1 << 1));
    exif_data_set_option(data.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    exif_data_load_data(data.get(), reinterpret_cast<const unsigned char*>(marked.constData()),
                        unsigned(marked.size()));
    // The thumbnail shows the whole uncropped picture, so it goes; the second directory,
    // which only describes it, stays as one entry that says a thumbnail was there, for the
    // encoder program to make one of the trim in its place.
    const bool hadThumbnail = data->data != nullptr;
    if (data->data) {
        exif_mem_free(mem, data->data);
        data->data = nullptr;
        data->size = 0;
    }
    ExifContent* thumbnail = data->ifd[EXIF_IFD_1];
    while (thumbnail && thumbnail->count > 0)
        exif_content_remove_entry(thumbnail, thumbnail->entries[thumbnail->count - 1]);
    if (hadThumbnail && thumbnail) {
        ExifEntry* coded = exif_entry_new_mem(mem);
        if (!coded)
            return {};
        exif_content_add_entry(thumbnail, coded);
        exif_entry_initialize(coded, EXIF_TAG_COMPRESSION);
        if (coded->format == EXIF_FORMAT_SHORT && coded->data && coded->size >= 2)
            exif_set_short(coded->data, exif_data_get_byte_order(data.get()), 6); // JPEG
        exif_entry_unref(coded);
    }
    for (int i = 0; i < EXIF_IFD_COUNT; ++i)
        for (const ExifTag tag : kLeftOut)
            Remove(data->ifd[i], tag);
    // The pixels are turned upright before anything is saved: whatever form the entry took
    // (another type or count, in another directory), the block says 1.
    bool turned = false;
    for (int i = 0; i < EXIF_IFD_COUNT; ++i)
        while (ExifEntry* o = exif_content_get_entry(data->ifd[i], EXIF_TAG_ORIENTATION)) {
            exif_content_remove_entry(data->ifd[i], o);
            turned = true;
        }
    if (turned) {
        ExifEntry* upright = exif_entry_new_mem(mem);
        if (!upright)
            return {};
        exif_content_add_entry(data->ifd[EXIF_IFD_0], upright);
        exif_entry_initialize(upright, EXIF_TAG_ORIENTATION);
        if (upright->format == EXIF_FORMAT_SHORT && upright->data && upright->size >= 2)
            exif_set_short(upright->data, exif_data_get_byte_order(data.get()), 1);
        exif_entry_unref(upright);
    }
    unsigned char* out = nullptr;
    unsigned int bytes = 0;
    exif_data_save_data(data.get(), &out, &bytes);
    const std::unique_ptr<unsigned char, void (*)(void*)> saved(out, free);
    // Nothing of interest left: the header and an empty directory are 6 + 8 + 6 bytes.
    if (!out || bytes <= 6 + 8 + 6 || std::memcmp(out, "Exif\0\0", 6) != 0 ||
        int64_t(bytes) - 6 > kMostCameraDataBytes)
        return {};
    return QByteArray(reinterpret_cast<const char*>(out) + 6, qsizetype(bytes) - 6);
}

} // namespace decoder
