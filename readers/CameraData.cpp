// The camera's data, rebuilt from the file's untrusted block here, in the confined decoder
// program, with libexif: what would be false of a trim is left out, and the window gets a
// bounded block libexif wrote, never the file's bytes.
#include "Reader.h"

#include "exif/CameraBlock.h"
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
    const exif::CameraBlock block(tiff, size);
    if (!block.Valid())
        return {};
    ExifData* const data = block.Data();
    ExifMem* const mem = block.Mem();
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
            exif_set_short(coded->data, exif_data_get_byte_order(data), 6); // JPEG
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
            exif_set_short(upright->data, exif_data_get_byte_order(data), 1);
        exif_entry_unref(upright);
    }
    // Nothing of interest left: the header and an empty directory are 8 + 6 bytes.
    return block.Saved(8 + 6);
}

} // namespace decoder
