// Opening a 24-megapixel JPEG through the program's load path against TurboJPEG decoding the
// same file into a fresh buffer; and the whole road (open, trim 2000 x 1500, save as PNG), in
// this process as it once was, and as a process against `vips crop` doing the same.
#include "Photos.h"
#include "Proc.h"
#include "Ratios.h"

#include "base/Trace.h"

#include "open/DecoderProgram.h"
#include "open/Decoding.h"
#include "raster/Bitmap.h"
#include "readers/Decode.h"
#include "save/EncoderProgram.h"
#include "save/Saving.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <memory>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

namespace {

// The one photo shared by the three benchmarks that run inside this process, so that their times
// can be compared.
const QString& PhotoPath() {
    return bench::PhotoJpeg(24);
}

void OpenPhoto(benchmark::State& state) {
    const QString path = PhotoPath();
    for (auto _ : state) {
        QImage img = decoder::LoadImageFile(path, ui::MaxBitmapSide);
        benchmark::DoNotOptimize(img.constBits());
    }
}

void TurboJpegDecode(benchmark::State& state) {
    const QByteArray name = QFile::encodeName(PhotoPath());
    // One decompressor serves all rounds; its set-up is not timed, and tjDestroy frees it at the
    // end.
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    for (auto _ : state) {
        // Opened and read inside the loop, because OpenPhoto also starts from a path in every
        // round.
        QFile f(QString::fromLocal8Bit(name));
        f.open(QIODevice::ReadOnly);
        const QByteArray bytes = f.readAll();
        int w = 0, h = 0, ss = 0, cs = 0;
        auto* src = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.constData()));
        // The header gives the width and height that the output buffer is sized from, so it has to
        // be read before the decode.
        tjDecompressHeader3(tj.get(), src, static_cast<unsigned long>(bytes.size()), &w, &h, &ss,
                            &cs);
        // Four bytes a pixel, multiplied as size_t so that a large picture does not overflow int;
        // 6000 x 4000 takes 96,000,000 bytes. new[] leaves the memory unfilled, so no time goes
        // into clearing it first.
        std::unique_ptr<unsigned char[]> out(new unsigned char[size_t(w) * size_t(h) * 4]);
        // A pitch of 0 means rows packed without gaps, w * 4 bytes each, which is just what the
        // buffer holds.
        tjDecompress2(tj.get(), src, static_cast<unsigned long>(bytes.size()), out.get(), w, 0, h,
                      TJPF_BGRX, 0);
        benchmark::DoNotOptimize(out.get());
    }
}

void WholeRoad(benchmark::State& state) {
    const QString path = PhotoPath();
    QTemporaryDir out;
    const QString target = out.filePath("trim.png");
    for (auto _ : state) {
        ui::Bitmap photo(decoder::LoadImageFile(path, ui::MaxBitmapSide));
        ui::Bitmap trim(2000, 1500);
        trim.CopyFromBitmap(photo, {1000, 1000, 3000, 2500}, 0, 0);
        saving::SaveImageFile(trim.Image(), target);
    }
}

// The whole road as processes, start-up included, on a noisy 4:4:4 photo: the program's own
// (kadrel_road: the window's open, a release, the save button) against `vips crop` with the
// same PNG settings, run by turns so that both see the same machine.
void RoadAsProcesses(benchmark::State& state) {
    const QString vips = QStandardPaths::findExecutable("vips");
    const QString photo = bench::NoisyPhotoJpeg444(24);
    // Without both the tool and the photo there is nothing to compare; the run is marked as
    // failed, so the reporter keeps none of its counters.
    if (vips.isEmpty() || photo.isEmpty()) {
        state.SkipWithError("vips (libvips-tools) is not installed, or the photo was not made");
        return;
    }
    QTemporaryDir out;
    const QByteArray ours = QFile::encodeName(out.filePath("ours.png"));
    const QByteArray theirs = QFile::encodeName(out.filePath("theirs.png"));
    const QByteArray in = QFile::encodeName(photo);
    std::vector<double> kadrel, other;
    for (auto _ : state) {
        // The benchmark's own time covers both processes together, so the two are timed apart here
        // and compared through the counters below.
        const double a = bench::RunProcess({KADREL_ROAD, in, ours});
        // The same piece as in WholeRoad, but given as left, top, width and height. The brackets
        // after the file name carry the PNG settings.
        const double b = bench::RunProcess({QFile::encodeName(vips), "crop", in,
                                            theirs + "[compression=1,filter=sub]", "1000", "1000",
                                            "2000", "1500"});
        // A negative time means that the process failed. Leaving at once keeps it out of the
        // medians and minimums.
        if (a < 0 || b < 0) {
            state.SkipWithError("a road failed");
            return;
        }
        kadrel.push_back(a);
        other.push_back(b);
    }
    // Reached only when every round succeeded, so both lists hold a time for each round and
    // min_element has something to point at. The times are in seconds, hence the factor 1e3.
    state.counters["kadrel_ms"] = bench::Median(kadrel) * 1e3;
    state.counters["vips_ms"] = bench::Median(other) * 1e3;
    state.counters["median_ratio"] = bench::Median(kadrel) / bench::Median(other);
    // The fastest round of each is the one least disturbed by other work on the machine.
    state.counters["min_ratio"] = *std::min_element(kadrel.begin(), kadrel.end()) /
                                  *std::min_element(other.begin(), other.end());
    // Every round writes to the same two names, so these are the sizes from the last round.
    state.counters["size_ratio"] = double(QFileInfo(QString::fromLocal8Bit(ours)).size()) /
                                   double(QFileInfo(QString::fromLocal8Bit(theirs)).size());
}

// A HEIC grid of 4,096 tiles through the decoder program, as the window opens it (the child
// started for it, the picture mapped), against heif-convert writing Y'CbCr, its fastest
// output, by turns.
void ManyTilesAgainstHeifConvert(benchmark::State& state) {
    const QString tool = QStandardPaths::findExecutable("heif-convert");
    const QString heic = bench::HeicOfManyTiles();
    if (tool.isEmpty() || heic.isEmpty()) {
        state.SkipWithError("heif-convert (libheif-examples) is not installed, or no file");
        return;
    }
    opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
    saving::SetEncoderProgram(QStringLiteral(KADREL_ENCODER));
    QTemporaryDir out;
    const QByteArray theirs = QFile::encodeName(out.filePath("theirs.y4m"));
    std::vector<double> kadrel, other;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const QImage picture = opening::Decoding(heic, ui::MaxBitmapSide, false).Result();
        const double a = double(clock.nsecsElapsed()) / 1e9;
        const double b =
            bench::RunProcess({QFile::encodeName(tool), QFile::encodeName(heic), theirs});
        if (picture.width() != 64 * 64 || b < 0) {
            state.SkipWithError("a decode failed");
            break;
        }
        kadrel.push_back(a);
        other.push_back(b);
    }
    opening::SetDecoderProgram({});
    if (kadrel.empty())
        return;
    state.counters["kadrel_ms"] = bench::Median(kadrel) * 1e3;
    state.counters["heif_convert_ms"] = bench::Median(other) * 1e3;
    state.counters["median_ratio"] = bench::Median(kadrel) / bench::Median(other);
}

// `file` through the decoder program as the window opens it (the child waiting for it, the
// memory file made ready, the picture mapped) against `tool` reading it to nothing, by turns.
void ChildAgainstTool(benchmark::State& state, const QString& file,
                      const std::vector<QByteArray>& tool) {
    // A child waiting and settled, and the memory file for the picture made ready, as the
    // window has them ahead of an open.
    const auto settled = [] {
        opening::PrepareDecoder();
        while (opening::WaitingDecoder() < 0)
            QThread::msleep(1);
        QThread::msleep(300);
    };
    opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
    settled();
    std::vector<double> kadrel, other;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const QImage picture = opening::Decoding(file, ui::MaxBitmapSide, false).Result();
        const double a = double(clock.nsecsElapsed()) / 1e9;
        const double b = bench::RunProcess(tool);
        if (picture.isNull() || b < 0) {
            state.SkipWithError("a decode failed");
            break;
        }
        kadrel.push_back(a);
        other.push_back(b);
        state.PauseTiming();
        settled();
        state.ResumeTiming();
    }
    opening::SetDecoderProgram({});
    if (kadrel.empty())
        return;
    state.counters["kadrel_ms"] = bench::Median(kadrel) * 1e3;
    state.counters["tool_ms"] = bench::Median(other) * 1e3;
    state.counters["median_ratio"] = bench::Median(kadrel) / bench::Median(other);
}

// A photo against djpeg: with a restart marker every row of MCUs (arg 1), which the decoder
// splits across the cores, or none.
void JpegAgainstDjpeg(benchmark::State& state) {
    const QString djpeg = QStandardPaths::findExecutable("djpeg");
    const QString photo = state.range(1) ? bench::RestartPhotoJpeg(int(state.range(0)))
                                         : bench::PhotoJpeg(int(state.range(0)));
    if (djpeg.isEmpty() || photo.isEmpty()) {
        state.SkipWithError("djpeg or cjpeg (libjpeg-turbo-progs) is not installed");
        return;
    }
    QFile file(photo);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    state.counters["bands"] =
        decoder::JpegBands(reinterpret_cast<const uchar*>(bytes.constData()), size_t(bytes.size()));
    ChildAgainstTool(state, photo,
                     {QFile::encodeName(djpeg), "-outfile", "/dev/null", QFile::encodeName(photo)});
}

// The photo as a TIFF of deflated strips (arg 0) or LZW ones (1) against `tiffinfo -D`,
// which decodes every strip.
void TiffAgainstTiffinfo(benchmark::State& state) {
    const QString tiffinfo = QStandardPaths::findExecutable("tiffinfo");
    const QString photo = state.range(1) ? bench::LzwPhotoTiff(int(state.range(0)))
                                         : bench::PhotoTiff(int(state.range(0)));
    if (tiffinfo.isEmpty() || photo.isEmpty()) {
        state.SkipWithError("tiffinfo or tiffcp (libtiff-tools) is not installed");
        return;
    }
    ChildAgainstTool(state, photo, {QFile::encodeName(tiffinfo), "-D", QFile::encodeName(photo)});
}

} // namespace

BENCHMARK(JpegAgainstDjpeg)
    ->ArgsProduct({{24, 100}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);
BENCHMARK(TiffAgainstTiffinfo)
    ->ArgsProduct({{24, 100}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);
BENCHMARK(OpenPhoto)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(TurboJpegDecode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(WholeRoad)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(ManyTilesAgainstHeifConvert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(RoadAsProcesses)->Unit(benchmark::kMillisecond)->Iterations(11);

static bench::AddRatio r1({"open 24 MP JPEG / TurboJPEG decode", "OpenPhoto/min_time:2.000",
                           "TurboJpegDecode/min_time:2.000", 1.3, true});
static bench::AddRatio r2({"road as processes / vips crop, medians",
                           "RoadAsProcesses/iterations:11", "", 1.0, true, "median_ratio"});
static bench::AddRatio r3({"road as processes / vips crop, minimums",
                           "RoadAsProcesses/iterations:11", "", 1.0, true, "min_ratio"});
static bench::AddRatio r4({"road's PNG / vips's, in size", "RoadAsProcesses/iterations:11", "",
                           1.02, true, "size_ratio"});
static bench::AddRatio r5({"road's PNG / vips's, in size (at least)",
                           "RoadAsProcesses/iterations:11", "", 0.98, false, "size_ratio"});
static bench::AddRatio r6({"4,096-tile HEIC grid through the decoder program / heif-convert",
                           "ManyTilesAgainstHeifConvert/iterations:5", "", 1.0, true,
                           "median_ratio"});
