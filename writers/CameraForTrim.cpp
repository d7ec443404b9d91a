// The camera's block made true of a trim, here in the confined encoder program, with libexif:
// the window hands over the block the decoder program rebuilt, unread.
#include "Encoders.h"
#include "SavedData.h"

#include "exif/CameraBlock.h"
#include "pixels/PhotoData.h"

#include <QBuffer>
#include <cstring>
#include <libexif/exif-data.h>
#include <libexif/exif-entry.h>
#include <libexif/exif-mem.h>
#include <libexif/exif-utils.h>
#include <memory>

namespace encoder {

namespace {

// The thumbnail's box: DCF's 160 x 120, either way round as the trim stands.
constexpr int kThumbnailLong = 160, kThumbnailShort = 120;
constexpr int kThumbnailQuality = 85;

void Remove(ExifContent* ifd, ExifTag tag) {
    while (ExifEntry* e = exif_content_get_entry(ifd, tag))
        exif_content_remove_entry(ifd, e);
}

// A new entry of one SHORT or LONG value in `ifd`, replacing any of that tag.
bool Put(ExifData* data, ExifMem* mem, ExifIfd ifd, ExifTag tag, ExifFormat format,
         uint32_t value) {
    for (int i = 0; i < EXIF_IFD_COUNT; ++i)
        Remove(data->ifd[i], tag);
    ExifEntry* e = exif_entry_new_mem(mem);
    if (!e)
        return false;
    const unsigned size = exif_format_get_size(format);
    e->data = static_cast<unsigned char*>(exif_mem_alloc(mem, size));
    if (!e->data) {
        exif_entry_unref(e);
        return false;
    }
    e->tag = tag;
    e->format = format;
    e->components = 1;
    e->size = size;
    const ExifByteOrder order = exif_data_get_byte_order(data);
    if (format == EXIF_FORMAT_SHORT)
        exif_set_short(e->data, order, ExifShort(value));
    else
        exif_set_long(e->data, order, value);
    exif_content_add_entry(data->ifd[ifd], e);
    exif_entry_unref(e);
    return true;
}

QByteArray Thumbnail(const QImage& trim) {
    const bool wide = trim.width() >= trim.height();
    const QSize box =
        wide ? QSize(kThumbnailLong, kThumbnailShort) : QSize(kThumbnailShort, kThumbnailLong);
    QImage small = trim.size().boundedTo(box) == trim.size()
                       ? trim
                       : trim.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    small = small.convertToFormat(QImage::Format_RGB32);
    QByteArray jpeg;
    QBuffer out(&jpeg);
    out.open(QIODevice::WriteOnly);
    return WriteJpeg(small, SavedData{}, out, kThumbnailQuality) ? jpeg : QByteArray();
}

} // namespace

QByteArray CameraDataForTrim(const QByteArray& block, const QImage& trim) {
    if (block.size() < 8 || block.size() > imageio::kMostCameraDataBytes)
        return {};
    const exif::CameraBlock camera(reinterpret_cast<const unsigned char*>(block.constData()),
                                   size_t(block.size()));
    if (!camera.Valid())
        return {};
    ExifData* const data = camera.Data();
    ExifMem* const mem = camera.Mem();
    // A block that had a thumbnail has its second directory still (its other entries say
    // how the thumbnail is coded); the old thumbnail itself never comes this far.
    const bool hadThumbnail = data->data || data->ifd[EXIF_IFD_1]->count > 0;
    if (data->data) {
        exif_mem_free(mem, data->data);
        data->data = nullptr;
        data->size = 0;
    }
    for (int i = 0; i < EXIF_IFD_COUNT; ++i)
        for (const ExifTag tag :
             {EXIF_TAG_MAKER_NOTE, EXIF_TAG_JPEG_INTERCHANGE_FORMAT,
              EXIF_TAG_JPEG_INTERCHANGE_FORMAT_LENGTH, EXIF_TAG_IMAGE_WIDTH, EXIF_TAG_IMAGE_LENGTH,
              EXIF_TAG_STRIP_OFFSETS, EXIF_TAG_STRIP_BYTE_COUNTS, EXIF_TAG_ROWS_PER_STRIP})
            Remove(data->ifd[i], tag);
    const bool upright = Put(data, mem, EXIF_IFD_0, EXIF_TAG_ORIENTATION, EXIF_FORMAT_SHORT, 1) &&
                         Put(data, mem, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION, EXIF_FORMAT_LONG,
                             uint32_t(trim.width())) &&
                         Put(data, mem, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION, EXIF_FORMAT_LONG,
                             uint32_t(trim.height()));
    if (!upright)
        return {};
    ExifContent* second = data->ifd[EXIF_IFD_1];
    while (second->count > 0)
        exif_content_remove_entry(second, second->entries[second->count - 1]);
    if (hadThumbnail) {
        const QByteArray jpeg = Thumbnail(trim);
        // Room for it beside the rest in one JPEG segment, or no thumbnail.
        if (!jpeg.isEmpty() && jpeg.size() + block.size() < imageio::kMostCameraDataBytes) {
            data->data = static_cast<unsigned char*>(exif_mem_alloc(mem, ExifLong(jpeg.size())));
            if (data->data) {
                std::memcpy(data->data, jpeg.constData(), size_t(jpeg.size()));
                data->size = unsigned(jpeg.size());
                Put(data, mem, EXIF_IFD_1, EXIF_TAG_COMPRESSION, EXIF_FORMAT_SHORT, 6);
            }
        }
    }
    // In this machine's byte order, as libtiff writes a TIFF: the block can then become the
    // TIFF's own EXIF directory.
    exif_data_set_byte_order(data, EXIF_BYTE_ORDER_INTEL);
    return camera.Saved(8);
}

} // namespace encoder
