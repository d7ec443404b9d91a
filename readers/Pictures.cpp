// What the dispatch does to every reader's picture: the colour profile taken within its
// bound, the camera's orientation applied.
#include "Formats.h"

#include "handover/HandOver.h"

#include <QColorSpace>
#include <QTransform>

namespace imageio {

QColorSpace ProfileSpace(const void* icc, size_t size) {
    if (!icc || size == 0 || size > size_t(MaxIccBytes))
        return {};
    return QColorSpace::fromIccProfile(QByteArray(static_cast<const char*>(icc), qsizetype(size)));
}

QImage ApplyOrientation(QImage image, int orientation) {
    // Mirror or flip first, then a quarter turn clockwise where the orientation has one.
    switch (orientation) {
    case 2:
        return image.mirrored(true, false);
    case 3:
        return image.mirrored(true, true);
    case 4:
        return image.mirrored(false, true);
    case 5:
        return image.mirrored(false, true).transformed(QTransform().rotate(90));
    case 6:
        return image.transformed(QTransform().rotate(90));
    case 7:
        return image.mirrored(true, false).transformed(QTransform().rotate(90));
    case 8:
        return image.transformed(QTransform().rotate(270));
    default:
        return image;
    }
}

} // namespace imageio
