#pragma once

// Files made to attack the decoders, shared by the tests and the benchmarks.

#include <QByteArray>
#include <cstdint>

// A PNG's signature and header chunk alone, claiming any size.
QByteArray PngHeader(uint32_t w, uint32_t h);

// Crafted JPEGs (the first and the photo by ImageMagick): a noisy 64 x 64, progressive or
// baseline; the same bytes claiming another size; cut right after the first scan header;
// a photo cut in half with an end marker added; and a valid progressive 8 x 8 of `scans`
// scans (at most 704), grey or, of four components, CMYK.
QByteArray SmallJpeg(bool progressive);
QByteArray WithJpegSize(QByteArray jpeg, uint16_t w, uint16_t h);
QByteArray CutAfterFirstScanHeader(const QByteArray& jpeg);
QByteArray HalfAPhoto();
QByteArray ManyScansJpeg(int scans, int components = 1);
