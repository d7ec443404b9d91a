// A 100-megapixel PNG decoded in full by the decoder program, started as the window starts
// it, against `vips avg` reading the same file, by turns; and the child's peak resident
// memory against the decoded picture.
#include "Photos.h"
#include "Ratios.h"

#include "imageio/HandOver.h"

#include <QFile>
#include <QImageReader>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Ran {
    double seconds = -1; // negative when it failed
};

// `args` as a process with descriptors `fds[i].first` as its `fds[i].second` and its output
// to /dev/null: wall time.
Ran Run(const std::vector<QByteArray>& args, const std::vector<std::pair<int, int>>& fds = {}) {
    std::vector<char*> argv;
    for (const QByteArray& a : args)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const auto& [from, to] : fds)
        posix_spawn_file_actions_adddup2(&actions, from, to);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* noEnv[] = {nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // The decoder program as the window starts it, with no environment.
    const bool ours = !fds.empty();
    const int spawned =
        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), ours ? noEnv : environ);
    posix_spawn_file_actions_destroy(&actions);
    Ran ran;
    if (spawned != 0)
        return ran;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        ran.seconds = took.count();
    return ran;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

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
        const Ran a = Run({QFile::encodeName(time), "-f", "%M", "-o", QFile::encodeName(peak),
                           KADREL_DECODER, in, "16384", "full"},
                          {{file, 0}, {image, 3}, {preview, 4}, {news, 5}});
        for (const int fd : {file, image, preview, news})
            ::close(fd);
        QFile told(peak);
        told.open(QIODevice::ReadOnly);
        peakKb = std::max(peakKb, told.readAll().trimmed().toLong());
        const Ran b = Run({QFile::encodeName(vips), "avg", in});
        if (a.seconds < 0 || b.seconds < 0) {
            state.SkipWithError("a decode failed");
            return;
        }
        kadrel.push_back(a.seconds);
        other.push_back(b.seconds);
    }
    const double picture = double(size.width()) * size.height() * 4;
    state.counters["kadrel_ms"] = Median(kadrel) * 1e3;
    state.counters["vips_ms"] = Median(other) * 1e3;
    state.counters["median_ratio"] = Median(kadrel) / Median(other);
    state.counters["child_peak_MB"] = double(peakKb) / 1024;
    state.counters["peak_over_picture"] = double(peakKb) * 1024 / picture;
}

} // namespace

BENCHMARK(PngAgainstVips)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(5);

static bench::AddRatio g1({"100 MP PNG in the decoder program / vips avg, medians",
                           "PngAgainstVips/100/iterations:5", "", 0.8, true, "median_ratio"});
static bench::AddRatio g2({"100 MP PNG: the child's peak / the decoded picture",
                           "PngAgainstVips/100/iterations:5", "", 1.2, true, "peak_over_picture"});
