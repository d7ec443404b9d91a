#pragma once

// What of a picture's profile and camera data goes into a saved file: only what every reader
// of that file can take, checked here, since both came from outside (a file, through a
// decoder program that a crafted file may have taken over). What fails a check is left out;
// the trim is saved all the same.

#include <QByteArray>
#include <QImage>

namespace saving {

// The profile, where it is sound and an RGB one (every writer writes RGB pixels): a grey or
// CMYK profile, or one cut short or damaged, says nothing true of the saved pixels.
QByteArray SavedProfile(const QImage& picture);
// The camera data, where it is a whole TIFF structure: every directory and value inside
// the block, no directory reached twice, and orientation 1 or none (the pixels are upright).
QByteArray SavedCameraData(const QImage& picture);
bool CameraDataIsSound(const QByteArray& tiff);

} // namespace saving
