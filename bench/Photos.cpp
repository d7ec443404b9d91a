/*
 * Makes the benchmarks' test photos, drawn by arithmetic and encoded by Qt, the program's writer,
 * command-line tools, libjpeg-turbo or the HEIF helper. Each public function hands MadeOnce a
 * name, a size and a maker; MadeOnce picks the path and dimensions, runs the maker on the first
 * request, and returns a reference into its static map. A maker reports failure by returning
 * false, which reaches the caller as an empty path. The LZW TIFF is copied from the deflated one,
 * so making it may first make that.
 */
#include "Photos.h"

#include "HeifFiles.h"

#include "base/Exception.h"
#include "readers/Decode.h"
#include "save/EncoderProgram.h"
#include "save/Saving.h"

#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <turbojpeg.h>
#include <vector>

namespace bench {

namespace {

// A photo of about `megapixels` at 3:2, written to `path` by `make(path, w, h)` once a run;
// empty when it could not be made.
const QString& MadeOnce(const QString& name, int megapixels,
                        const std::function<bool(const QString&, int, int)>& make) {
    // Kept where KADREL_BENCH_PHOTOS names a folder, for timing the files as processes.
    static QTemporaryDir temporary;
    // Takes its path from the temporary folder, so it has to be declared after it.
    static const QDir dir(qEnvironmentVariableIsEmpty("KADREL_BENCH_PHOTOS")
                              ? temporary.path()
                              : qEnvironmentVariable("KADREL_BENCH_PHOTOS"));
    static std::map<QString, QString> made;
    // The extension follows the end of the name, so "photo-png" at 24 gives photo-png-24mp.png,
    // while "noisy444" falls through to jpg.
    const QString path = dir.filePath(QStringLiteral("%1-%2mp.%3")
                                          .arg(name)
                                          .arg(megapixels)
                                          .arg(name.endsWith("png")    ? "png"
                                               : name.endsWith("tif")  ? "tif"
                                               : name.endsWith("webp") ? "webp"
                                               : name.endsWith("heic") ? "heic"
                                                                       : "jpg"));
    // A new entry starts empty and stays so on failure, so a later call tries again. The reference
    // survives a maker that calls MadeOnce itself, as LzwPhotoTiff's does, because inserting into
    // a std::map moves no other element.
    QString& kept = made[path];
    // Only the map is asked, not the disk: a file left in a named folder by an earlier run is
    // written afresh.
    if (!kept.isEmpty())
        return kept;
    // For 24 megapixels, 24e6 / 1.5 is 16e6, whose root gives 4000 rows, and so 6000 columns.
    const int h = int(std::lround(std::sqrt(megapixels * 1e6 / 1.5)));
    const int w = h * 3 / 2;
    if (make(path, w, h))
        kept = path;
    return kept;
}

} // namespace

namespace {

QImage PhotoPicture(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    // A fixed seed gives the same pixels for the same size in every run, so timings stay
    // comparable.
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            // The generator's top four bits, 0 to 15, shifted to -8 to 7. The low bits of such a
            // generator repeat too soon to pass for grain.
            const int grain = int(seed >> 28) - 8;
            // One grain value serves all three channels, so it changes brightness rather than hue.
            // The clamp is needed at both ends: 0 - 8 falls below the range and 249 + 7 is 256.
            line[x] = qRgb(std::clamp(x * 250 / w + grain, 0, 255),
                           std::clamp(y * 250 / h + grain, 0, 255),
                           std::clamp((x + y) * 250 / (w + h) + grain, 0, 255));
        }
    }
    return img;
}

// The photo written by the program's own writer, by the name's extension.
bool SavedByTheProgram(const QString& path, int w, int h) {
    try {
        // An encoder already set by the benchmark is kept.
        if (saving::EncoderProgram().isEmpty())
            saving::SetEncoderProgram(QStringLiteral(KADREL_ENCODER));
        saving::SaveImageFile(PhotoPicture(w, h), path);
        return true;
    } catch (const base::Exception&) {
        return false;
    }
}

} // namespace

const QString& PhotoJpeg(int megapixels) {
    return MadeOnce(QStringLiteral("photo"), megapixels, [](const QString& path, int w, int h) {
        return PhotoPicture(w, h).save(path, "JPEG", 92);
    });
}

const QString& RestartPhotoJpeg(int megapixels) {
    return MadeOnce(
        QStringLiteral("photo-restart"), megapixels, [](const QString& path, int w, int h) {
            const QString cjpeg = QStandardPaths::findExecutable("cjpeg");
            const QString ppm = path + ".ppm";
            // The tests run in order, so without cjpeg no picture is drawn or written.
            const bool made = !cjpeg.isEmpty() && PhotoPicture(w, h).save(ppm, "PPM") &&
                              QProcess::execute(cjpeg, {"-quality", "92", "-restart", "1",
                                                        "-outfile", path, ppm}) == 0;
            // The uncompressed copy goes whether or not cjpeg succeeded; at 24 megapixels it takes
            // about 72 MB.
            QFile::remove(ppm);
            return made;
        });
}

const QString& ProgressivePhotoJpeg(int megapixels) {
    return MadeOnce(QStringLiteral("photo-progressive"), megapixels,
                    [](const QString& path, int w, int h) {
                        QImageWriter writer(path, "JPEG");
                        writer.setQuality(92);
                        writer.setProgressiveScanWrite(true);
                        return writer.write(PhotoPicture(w, h));
                    });
}

const QString& PhotoTiff(int megapixels) {
    return MadeOnce(QStringLiteral("photo-tif"), megapixels, SavedByTheProgram);
}

const QString& LzwPhotoTiff(int megapixels) {
    return MadeOnce(QStringLiteral("photo-lzw-tif"), megapixels,
                    [megapixels](const QString& path, int, int) {
                        const QString tiffcp = QStandardPaths::findExecutable("tiffcp");
                        // The size comes from this file, which is why the maker ignores the width
                        // and height it is given.
                        const QString deflated = PhotoTiff(megapixels);
                        return !tiffcp.isEmpty() && !deflated.isEmpty() &&
                               QProcess::execute(tiffcp, {"-c", "lzw", deflated, path}) == 0;
                    });
}

const QString& PhotoWebp(int megapixels) {
    return MadeOnce(QStringLiteral("photo-webp"), megapixels,
                    [](const QString& path, int w, int h) {
                        return PhotoPicture(w, h).save(path, "WEBP", 85);
                    });
}

const QString& PhotoHeicGrid(int megapixels) {
    return MadeOnce(QStringLiteral("photo-grid-heic"), megapixels,
                    [](const QString& path, int w, int h) {
                        const QByteArray heic = GridHeic(PhotoPicture(w, h), {512, 512}, 80);
                        QFile out(path);
                        // Nothing is created when encoding gave no bytes, and a short write counts
                        // as failure.
                        return !heic.isEmpty() && out.open(QIODevice::WriteOnly) &&
                               out.write(heic) == heic.size();
                    });
}

const QString& HeicOfManyTiles() {
    // The 16 only goes into the file's name here: the picture is always 4096 pixels a side, 64
    // tiles of 64.
    return MadeOnce(QStringLiteral("many-tiles-heic"), 16, [](const QString& path, int, int) {
        GridExtras extras;
        extras.oneCodedTile = true;
        const QByteArray heic =
            GridHeic(PhotoPicture(64 * 64, 64 * 64), {64, 64}, 80, {}, true, extras);
        QFile out(path);
        return !heic.isEmpty() && out.open(QIODevice::WriteOnly) && out.write(heic) == heic.size();
    });
}

const QString& WideGamutPhotoJpeg(int megapixels) {
    return MadeOnce(QStringLiteral("photo-adobe"), megapixels,
                    [](const QString& path, int w, int h) {
                        QImage photo = PhotoPicture(w, h);
                        // Attaches the profile without converting the pixel values.
                        photo.setColorSpace(QColorSpace(QColorSpace::AdobeRgb));
                        return photo.save(path, "JPEG", 92);
                    });
}

const QString& PhotoPng(int megapixels) {
    return MadeOnce(QStringLiteral("photo-png"), megapixels, SavedByTheProgram);
}

const QString& NoisyPhotoJpeg444(int megapixels) {
    return MadeOnce(QStringLiteral("noisy444"), megapixels, [](const QString& path, int w, int h) {
        std::vector<unsigned char> rgb(size_t(w) * size_t(h) * 3);
        uint32_t seed = 2024;
        auto uniform = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return int(seed >> 24);
        };
        // Red to blue from top to bottom, with grain of about 12 levels standard deviation (a
        // sum of four uniform draws, near enough to a normal one).
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                unsigned char* px = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
                const int base[3] = {255 - y * 255 / h, 0, y * 255 / h};
                for (int c = 0; c < 3; ++c) {
                    // The sum runs from 0 to 1020 around 510, so the grain lies within -42 to 42.
                    // Each channel draws its own, which makes the noise coloured, unlike
                    // PhotoPicture's.
                    const int grain = (uniform() + uniform() + uniform() + uniform() - 510) / 12;
                    px[c] = static_cast<unsigned char>(std::clamp(base[c] + grain, 0, 255));
                }
            }
        // Owned here so that the compressor is destroyed on the failure return too.
        std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        // The null buffer and zero flags let the library allocate the output itself, so tjFree has
        // to release it. The pitch of 0 means rows packed without padding, as the vector above
        // holds them.
        if (tjCompress2(tj.get(), rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_444, 92, 0) !=
            0)
            return false;
        QFile out(path);
        const bool ok =
            out.open(QIODevice::WriteOnly) &&
            out.write(reinterpret_cast<const char*>(jpeg), qint64(size)) == qint64(size);
        tjFree(jpeg);
        return ok;
    });
}

} // namespace bench
