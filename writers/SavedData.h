#pragma once

// What of a trim's profile, camera data and XMP goes into a saved file: only what every reader
// of that file can take, checked here, since all three came from outside (a file, through a
// decoder program that a crafted file may have taken over), and what would be false of the
// trim made true. What fails a check is left out; the trim is saved all the same.

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <functional>

namespace encoder {

struct SavedData {
    QByteArray icc;    // an RGB profile, sound
    QByteArray camera; // the EXIF block (a TIFF structure) for the trim
    QByteArray xmp;    // the XMP packet for the trim
    // Told as the rows are encoded, where the encoder says.
    std::function<void(int rows)> rowsDone;
    void Rows(int rows) const {
        if (rowsDone)
            rowsDone(rows);
    }
};

// The trim's own, each checked and made true of the trim.
SavedData SavedDataFor(const QImage& trim, const QByteArray& icc, const QByteArray& camera,
                       const QByteArray& xmp);

// The profile, where it is sound and an RGB one (every writer writes RGB pixels): a grey or
// CMYK profile, or one cut short or damaged, says nothing true of the saved pixels.
QByteArray SavedProfile(const QByteArray& icc);
// The camera's block rebuilt for `trim`: orientation 1 (the pixels are upright), the pixel
// dimensions the trim's, the maker's private block left out (its offsets are the original
// file's), and where the block had a thumbnail a new one of the trim, never the old one of
// the whole picture. Empty where nothing of it is left.
QByteArray CameraDataForTrim(const QByteArray& block, const QImage& trim);
// Whether a block is a whole TIFF structure: every directory and value inside the block, no
// directory reached twice, and orientation 1 or none.
bool CameraDataIsSound(const QByteArray& tiff);
// The XMP packet with its orientation 1 and its dimensions the trim's, where it says them;
// empty where it is no XMP packet.
QByteArray XmpForTrim(const QByteArray& packet, QSize trim);

} // namespace encoder
