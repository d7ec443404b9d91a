// A 100-megapixel PNG decoded in full by the decoder program, started as the window starts
// it, against `vips avg` reading the same file, by turns; and the child's peak resident
// memory against the decoded picture.
#include "Photos.h"
#include "Proc.h"
#include "Ratios.h"

#include "handover/HandOver.h"

#include <QFile>
#include <QImageReader>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

void PngAgainstVips(benchmark::State& state) {
    const QString vips = QStandardPaths::findExecutable("vips");
    const QString time = QStandardPaths::findExecutable("time", {"/usr/bin"});
    const QString photo = bench::PhotoPng(int(state.range(0)));
    if (vips.isEmpty() || time.isEmpty() || photo.isEmpty()) {
        state.SkipWithError("vips (libvips-tools) or GNU time is not installed, or the photo "
                            "was not made");
        return;
    }
    QTemporaryDir dir;
    const QString peak = dir.filePath("peak");
    const QByteArray in = QFile::encodeName(photo);
    const QSize size = QImageReader(photo).size();
    std::vector<double> kadrel, other;
    long peakKb = 0;
    for (auto _ : state) {
        const int file = ::open(in.constData(), O_RDONLY | O_CLOEXEC);
        const int image = ::memfd_create("bench-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        const int preview = ::memfd_create("bench-preview", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        const int news = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Through GNU time, which starts the child from a process of its own: a child of
        // this one would count this one's memory at its start as its own peak.
        const double a =
            bench::RunProcess({QFile::encodeName(time), "-f", "%M", "-o", QFile::encodeName(peak),
                               KADREL_DECODER, in, "16384", "full"},
                              {{file, 0}, {image, 3}, {preview, 4}, {news, 5}}, true);
        for (const int fd : {file, image, preview, news})
            ::close(fd);
        QFile told(peak);
        told.open(QIODevice::ReadOnly);
        peakKb = std::max(peakKb, told.readAll().trimmed().toLong());
        const double b = bench::RunProcess({QFile::encodeName(vips), "avg", in});
        if (a < 0 || b < 0) {
            state.SkipWithError("a decode failed");
            return;
        }
        kadrel.push_back(a);
        other.push_back(b);
    }
    const double picture = double(size.width()) * size.height() * 4;
    state.counters["kadrel_ms"] = bench::Median(kadrel) * 1e3;
    state.counters["vips_ms"] = bench::Median(other) * 1e3;
    state.counters["median_ratio"] = bench::Median(kadrel) / bench::Median(other);
    state.counters["child_peak_MB"] = double(peakKb) / 1024;
    state.counters["peak_over_picture"] = double(peakKb) * 1024 / picture;
}

} // namespace

BENCHMARK(PngAgainstVips)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(5);

static bench::AddRatio g1({"100 MP PNG in the decoder program / vips avg, medians",
                           "PngAgainstVips/100/iterations:5", "", 0.8, true, "median_ratio"});
static bench::AddRatio g2({"100 MP PNG: the child's peak / the decoded picture",
                           "PngAgainstVips/100/iterations:5", "", 1.2, true, "peak_over_picture"});
