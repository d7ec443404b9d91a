#pragma once

#include <QString>

namespace bench {

// A photo-like JPEG of about `megapixels` at 3:2 (smooth gradients with grain, as a camera
// gives), made once per run.
const QString& PhotoJpeg(int megapixels);
// The same photo with a restart marker after every row of MCUs, by cjpeg, as cameras and
// Photoshop write them; empty without cjpeg.
const QString& RestartPhotoJpeg(int megapixels);
// The same photo saved progressive, as web pages and some editors save them.
const QString& ProgressivePhotoJpeg(int megapixels);
// The photo as a TIFF of deflated strips, by the program's own writer, and as a lossy WebP.
const QString& PhotoTiff(int megapixels);
// The same TIFF with its strips in LZW, by tiffcp; empty without tiffcp.
const QString& LzwPhotoTiff(int megapixels);
const QString& PhotoWebp(int megapixels);
// A HEIC grid of 512-pixel tiles, as phones save photos, by libheif's encoder.
const QString& PhotoHeicGrid(int megapixels);
// A HEIC grid of 64 x 64 tiles of 64 pixels, 4,096 in all, the most a phone's photo could
// have: one coded tile, repeated.
const QString& HeicOfManyTiles();
// The same photo tagged with an Adobe RGB profile, as a camera set to it saves it.
const QString& WideGamutPhotoJpeg(int megapixels);
// A noisy one, every channel at full resolution (4:4:4), as a camera's high-ISO shot saved
// at high quality: the hardest kind for a decoder and for PNG.
const QString& NoisyPhotoJpeg444(int megapixels);

// The photo of PhotoJpeg as a PNG, written by the program's own writer: as a camera's shot
// saved losslessly by an editor.
const QString& PhotoPng(int megapixels);

} // namespace bench
