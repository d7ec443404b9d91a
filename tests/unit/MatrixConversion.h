#pragma once

#include <QByteArray>

// The screen conversion of a matrix profile as the decoder program works it out: its
// colorants, and each channel's curve at every 8-bit value (empty for a profile that has
// none).
QByteArray MatrixConversion(const QByteArray& icc);

class QImage;
// `image` (opaque, 32-bit) converted from the profile `icc` to sRGB by Little CMS itself.
QImage LittleCmsToSrgb(const QImage& image, const QByteArray& icc);
