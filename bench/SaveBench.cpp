// Each kind saved through the window, against the kind's own tool at the same settings on the
// same pixels, by turns: a trim of a whole photo opened in the window (its rows where the
// decoder program handed them over), from Return in the save dialog to the file synced and in
// place, against the tool as a whole process with its file synced. Beside it, the window's
// longest wait during the save and the memory the save added, over the window and the
// encoder program.
#include "Photos.h"
#include "Proc.h"
#include "Ratios.h"

#include "mainform/Unit1.h"
#include "open/DecoderProgram.h"
#include "save/EncoderProgram.h"
#include "selection/SelectionState.h"
#include "ui/Hooks.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

enum class Input { Ppm, StoredPng, PlainTiff, Vips };

struct Peer {
    const char* extension;
    Input input;
    // The tool, "%in" and "%out" for its files.
    QStringList command;
};

// The same settings as the program's writers (writers/Writers.h): JPEG at 95, 4:4:4; PNG at
// the fastest deflate with the sub filter; TIFF deflate at 3 with the horizontal predictor;
// GIF at 256 colours, dithered; WebP at 90, method 4, exact, threaded; AVIF over libaom at
// speed 6, quantizers 0 to 24, 4:4:4, full range, tiled as it sees fit, on every core; HEIC
// at 90, 4:4:4; JPEG XL at distance 1.
const Peer kPeers[] = {
    {"jpg", Input::Ppm, {"cjpeg", "-quality", "95", "-sample", "1x1", "-outfile", "%out", "%in"}},
    {"png", Input::Vips, {"vips", "pngsave", "%in", "%out", "--compression=1", "--filter=sub"}},
    {"tif", Input::PlainTiff, {"tiffcp", "-c", "zip:2:p3", "%in", "%out"}},
    {"gif", Input::Ppm, {"convert", "%in", "%out"}},
    {"webp",
     Input::Ppm,
     {"cwebp", "-quiet", "-q", "90", "-m", "4", "-exact", "-mt", "%in", "-o", "%out"}},
    {"avif",
     Input::StoredPng,
     {"avifenc", "-j", "all", "-s", "6", "--min", "0", "--max", "24", "-y", "444", "-r", "full",
      "--autotiling", "%in", "%out"}},
    {"heic", Input::StoredPng, {"heif-enc", "-q", "90", "-p", "chroma=444", "%in", "-o", "%out"}},
    {"jxl", Input::Ppm, {"cjxl", "--quiet", "-d", "1", "%in", "%out"}},
};

// No one names a file in the save dialog sooner than this.
constexpr int kPersonMs = 300;

double Seconds(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e9;
}

// The tool's input of the trim's pixels, in the form it reads quickest.
QString ToolInput(const QImage& trim, Input input, const QTemporaryDir& dir) {
    const QString ppm = dir.filePath("in.ppm");
    if (!QFile::exists(ppm))
        trim.convertToFormat(QImage::Format_RGB888).save(ppm, "PPM");
    switch (input) {
    case Input::Ppm:
        return ppm;
    case Input::StoredPng: {
        const QString png = dir.filePath("in.png");
        if (!QFile::exists(png))
            QProcess::execute("convert", {ppm, "-define", "png:compression-level=0", png});
        return png;
    }
    case Input::PlainTiff: {
        const QString tif = dir.filePath("in.tif");
        if (!QFile::exists(tif))
            QProcess::execute("convert", {ppm, "-compress", "none", tif});
        return tif;
    }
    case Input::Vips: {
        const QString v = dir.filePath("in.v");
        if (!QFile::exists(v))
            QProcess::execute("vips", {"copy", ppm, v});
        return v;
    }
    }
    return {};
}

// The tool's whole process, then its file synced: the wall time, or negative on failure.
double RunPeer(const Peer& peer, const QString& in, const QString& out) {
    QStringList args = peer.command;
    args.replaceInStrings("%in", in).replaceInStrings("%out", out);
    std::vector<QByteArray> argv{QFile::encodeName(QStandardPaths::findExecutable(args[0]))};
    for (qsizetype i = 1; i < args.size(); ++i)
        argv.push_back(QFile::encodeName(args[i]));
    QElapsedTimer t;
    t.start();
    if (bench::RunProcess(argv) < 0)
        return -1;
    const int fd = ::open(QFile::encodeName(out).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ::fsync(fd);
    ::close(fd);
    return Seconds(t);
}

void SaveAgainstTool(benchmark::State& state) {
    const Peer& peer = kPeers[state.range(0)];
    const int megapixels = int(state.range(1));
    const QString tool = QStandardPaths::findExecutable(peer.command[0]);
    if (tool.isEmpty()) {
        state.SkipWithError("the kind's own tool is not installed");
        return;
    }
    opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
    saving::SetEncoderProgram(QStringLiteral(KADREL_ENCODER));
    QTemporaryDir dir;
    const QString photo = bench::PhotoJpeg(megapixels);
    const QString ours = dir.filePath(QStringLiteral("ours.%1").arg(peer.extension));
    const QString theirs = dir.filePath(QStringLiteral("theirs.%1").arg(peer.extension));
    QStringList answers{photo};
    // The save dialog takes a person a moment, as the open's does: the save's time runs from
    // Return in it.
    bool asAPerson = false;
    QElapsedTimer t;
    ui::Hooks().fileDialog = [&](ui::FileDialogKind) -> std::optional<QString> {
        if (asAPerson) {
            QElapsedTimer choosing;
            choosing.start();
            while (choosing.elapsed() < kPersonMs)
                QApplication::processEvents(QEventLoop::AllEvents, kPersonMs);
        }
        t.start(); // Return
        return answers.isEmpty() ? std::nullopt : std::optional<QString>(answers.takeFirst());
    };
    sel::SelectionState = {};
    auto form = std::make_unique<TForm1>();
    Form1 = form.get();
    form->show();
    form->Button1->click();
    while (form->OpenInProgress())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The whole picture trimmed: its rows, as the decoder program handed them over.
    auto& s = sel::SelectionState;
    s.SelLeft = 0;
    s.SelTop = 0;
    s.SelRight = float(sel::WorkBitmap.Width());
    s.SelBottom = float(sel::WorkBitmap.Height());
    form->Image2MouseUp(nullptr, ui::TMouseButton::Left, {}, 0, 0);
    const QImage trim = form->Image3->GetBitmap().Image();
    const QString in = ToolInput(trim, peer.input, dir);

    // The window's thread is watched by a timer that should fire every 5 ms.
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    qint64 last = 0, longest = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (last)
            longest = std::max(longest, now - last);
        last = now;
    });
    std::vector<double> kadrel, other, extraMb, cpuOverWall;
    double worstBlock = 0;
    for (auto _ : state) {
        answers = QStringList{ours};
        (void)!::system("sync"); // each starts with nothing of the last one's to write
        const long before = bench::ProcKb("VmRSS:");
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5"); // the peak from here
        clear.close();
        last = longest = 0;
        rusage childrenBefore{};
        ::getrusage(RUSAGE_CHILDREN, &childrenBefore);
        tick.start(5);
        asAPerson = true;
        form->Button3->click();
        while (form->SaveInProgress())
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double a = Seconds(t);
        tick.stop();
        if (!form->LastSave().saved) {
            state.SkipWithError(qPrintable(form->LastSave().failure));
            break;
        }
        const long window = bench::ProcKb("VmHWM:") - before;
        rusage childrenAfter{};
        ::getrusage(RUSAGE_CHILDREN, &childrenAfter);
        const auto cpu = [](const rusage& r) {
            return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                   double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
        };
        cpuOverWall.push_back((cpu(childrenAfter) - cpu(childrenBefore)) / a);
        // The encoder's resident pages include the trim's, mapped from the window's file.
        const double trimMb = double(trim.sizeInBytes()) / (1 << 20);
        extraMb.push_back(double(window + form->LastSave().childPeakKb) / 1024 - trimMb);
        worstBlock = std::max(worstBlock, double(longest));
        // A tool that cannot take the picture (ImageMagick's policy caps its pixel cache at
        // 1 GiB) leaves the save's own figures.
        const double b = RunPeer(peer, in, theirs);
        kadrel.push_back(a);
        if (b >= 0)
            other.push_back(b);
    }
    ui::Hooks().fileDialog = nullptr;
    Form1 = nullptr;
    form.reset();
    sel::WorkBitmap = ui::Bitmap();
    if (kadrel.empty())
        return;
    state.counters["save_ms"] = bench::Median(kadrel) * 1e3;
    if (!other.empty()) {
        state.counters["tool_ms"] = bench::Median(other) * 1e3;
        state.counters["ratio"] = bench::Median(kadrel) / bench::Median(other);
        state.counters["size_ratio"] =
            double(QFileInfo(ours).size()) / double(std::max<qint64>(QFileInfo(theirs).size(), 1));
    }
    state.counters["longest_wait_ms"] = worstBlock;
    state.counters["extra_MB"] = bench::Median(extraMb);
    state.counters["encoder_cpu_over_wall"] = bench::Median(cpuOverWall);
}

void Kinds(benchmark::internal::Benchmark* b) {
    for (int kind = 0; kind < int(std::size(kPeers)); ++kind)
        for (const int mp : {24, 100})
            b->Args({kind, mp});
}

} // namespace

BENCHMARK(SaveAgainstTool)->Apply(Kinds)->Unit(benchmark::kMillisecond)->Iterations(3);
