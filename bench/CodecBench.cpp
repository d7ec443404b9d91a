// Opening a 24-megapixel JPEG through the program's load path against TurboJPEG decoding the
// same file into a fresh buffer; and the whole road (open, trim 2000 x 1500, save as PNG)
// against `vips crop` doing the same as a process.
#include "Photos.h"
#include "Ratios.h"

#include "imageio/ImageIO.h"
#include "raster/Bitmap.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>
#include <turbojpeg.h>
#include <vector>

namespace {

const QString& PhotoPath() {
    return bench::PhotoJpeg(24);
}

void OpenPhoto(benchmark::State& state) {
    const QString path = PhotoPath();
    for (auto _ : state) {
        QImage img = imageio::LoadImageFile(path, ui::MaxBitmapSide);
        benchmark::DoNotOptimize(img.constBits());
    }
}

void TurboJpegDecode(benchmark::State& state) {
    const QByteArray name = QFile::encodeName(PhotoPath());
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    for (auto _ : state) {
        QFile f(QString::fromLocal8Bit(name));
        f.open(QIODevice::ReadOnly);
        const QByteArray bytes = f.readAll();
        int w = 0, h = 0, ss = 0, cs = 0;
        auto* src = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.constData()));
        tjDecompressHeader3(tj.get(), src, static_cast<unsigned long>(bytes.size()), &w, &h, &ss,
                            &cs);
        std::unique_ptr<unsigned char[]> out(new unsigned char[size_t(w) * size_t(h) * 4]);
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
        ui::Bitmap photo(imageio::LoadImageFile(path, ui::MaxBitmapSide));
        ui::Bitmap trim(2000, 1500);
        trim.CopyFromBitmap(photo, {1000, 1000, 3000, 2500}, 0, 0);
        trim.SaveToFile(target);
    }
}

void VipsCrop(benchmark::State& state) {
    const QString vips = QStandardPaths::findExecutable("vips");
    if (vips.isEmpty()) {
        state.SkipWithError("vips is not installed (libvips-tools)");
        return;
    }
    QTemporaryDir out;
    // Our own temporary paths, no outside input: safe to hand to the shell.
    const QByteArray command =
        (vips + " crop " + PhotoPath() + " " + out.filePath("trim.png") + " 1000 1000 2000 1500")
            .toLocal8Bit();
    for (auto _ : state)
        if (std::system(command.constData()) != 0)
            state.SkipWithError("vips failed");
}

} // namespace

BENCHMARK(OpenPhoto)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(TurboJpegDecode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(WholeRoad)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(VipsCrop)->Unit(benchmark::kMillisecond)->MinTime(2);

static bench::AddRatio r1({"open 24 MP JPEG / TurboJPEG decode", "OpenPhoto/min_time:2.000",
                           "TurboJpegDecode/min_time:2.000", 1.3, true});
static bench::AddRatio r2({"open, trim, save PNG / vips crop", "WholeRoad/min_time:2.000",
                           "VipsCrop/min_time:2.000", 1.0, true});
