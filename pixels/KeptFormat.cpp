/*
 * Brings a decoded image to one of four pixel formats, picked by two tests: whether it has an
 * alpha channel, and whether IsDeepFormat lists its format.
 */
#include "KeptFormat.h"

namespace imageio {

bool IsDeepFormat(QImage::Format f) {
    switch (f) {
    case QImage::Format_BGR30:
    case QImage::Format_A2BGR30_Premultiplied:
    case QImage::Format_RGB30:
    case QImage::Format_A2RGB30_Premultiplied:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
    case QImage::Format_Grayscale16:
    case QImage::Format_RGBX16FPx4:
    case QImage::Format_RGBA16FPx4:
    case QImage::Format_RGBA16FPx4_Premultiplied:
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4:
    case QImage::Format_RGBA32FPx4_Premultiplied:
        return true;
    // A format not listed counts as 8 bits a channel, so InKeptFormat would cut the depth of a
    // deep one left out above.
    default:
        return false;
    }
}

QImage InKeptFormat(QImage image) {
    if (image.isNull())
        return image;
    const bool alpha = image.hasAlphaChannel();
    QImage::Format target;
    if (IsDeepFormat(image.format()))
        target = alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
    else
        target = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    // An image already in its target format is returned unconverted.
    if (image.format() != target)
        image.convertTo(target);
    return image;
}

} // namespace imageio
