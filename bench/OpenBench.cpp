// Return in the open dialog to the picture in the work view, and to the full picture ready,
// through the real window and the decoder program: as a person opens a file, the dialog
// open long enough for the decoder started with it to be waiting, and cold, its start-up
// included (a dialog answered at once); against
// TurboJPEG's eighth-scale decode and its full decode into a buffer already mapped, both
// reading the file as the program does.
#include "Crafted.h"
#include "Photos.h"
#include "Ratios.h"

#include "base/Exception.h"
#include "mainform/Unit1.h"
#include "open/DecoderProgram.h"
#include "open/Decoding.h"
#include "save/EncoderProgram.h"
#include "selection/SelectionState.h"
#include "ui/Hooks.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <turbojpeg.h>
#include <vector>

namespace {

// Two names of the same photo, so that every open changes the labels.
enum class Photo { Jpeg, ProgressiveJpeg, Png, WideGamutJpeg, Tiff, Webp, HeicGrid };

// Returns the photo's path and that of a copy beside it, such as "x.jpg" and "x-b.jpg". The copy
// is made only when it does not exist yet, so later benchmarks on the same photo reuse it.
QStringList PhotoNames(int megapixels, Photo photo) {
    const QString a = photo == Photo::Png               ? bench::PhotoPng(megapixels)
                      : photo == Photo::WideGamutJpeg   ? bench::WideGamutPhotoJpeg(megapixels)
                      : photo == Photo::Tiff            ? bench::PhotoTiff(megapixels)
                      : photo == Photo::Webp            ? bench::PhotoWebp(megapixels)
                      : photo == Photo::HeicGrid        ? bench::PhotoHeicGrid(megapixels)
                      : photo == Photo::ProgressiveJpeg ? bench::ProgressivePhotoJpeg(megapixels)
                                                        : bench::PhotoJpeg(megapixels);
    const QString ext = a.mid(a.lastIndexOf('.'));
    const QString b = QString(a).replace(ext, "-b" + ext);
    if (!QFile::exists(b))
        QFile::copy(a, b);
    return {a, b};
}

// Visible: the whole picture in the work view (a preview, a first pass) or rows covering a
// tenth of it. Full: the full picture.
enum class Until { Visible, Full };
// AsAPerson keeps the dialog open for kPersonMs before it answers, which gives the decoder started
// with it time to come up. AtOnce answers immediately, so the start-up falls inside the measured
// time.
enum class Dialog { AsAPerson, AtOnce };

// No one picks a file in the open dialog sooner than this.
constexpr int kPersonMs = 300;

// Builds one window and opens the two names in turn through its button, a hook answering the file
// dialog. Each round notes the time at which the picture became visible and goes on until the full
// picture is painted; `until` only selects which of the two is reported. An OpenVisible round
// therefore also ends with its open complete, and the next one does not start on top of a decode
// still running.
void OpenInTheWindow(benchmark::State& state, Until until, Dialog dialog = Dialog::AsAPerson,
                     Photo photo = Photo::Jpeg) {
    const QStringList names = PhotoNames(int(state.range(0)), photo);
    opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
    saving::SetEncoderProgram(QStringLiteral(KADREL_ENCODER));
    // The selection is global and would otherwise carry over from a benchmark run earlier in the
    // same process.
    sel::SelectionState = {};
    auto form = std::make_unique<TForm1>();
    Form1 = form.get();
    form->show();
    int next = 0;
    QElapsedTimer t;
    // The hook captures `next`, `t` and `names` by reference, so it must be removed before this
    // function returns.
    ui::Hooks().fileDialog = [&](ui::FileDialogKind) -> std::optional<QString> {
        if (dialog == Dialog::AsAPerson) {
            QElapsedTimer choosing;
            choosing.start();
            // One processEvents call may return early, hence the loop on the clock. Events keep
            // running meanwhile, as they would under a real dialog.
            while (choosing.elapsed() < kPersonMs)
                QApplication::processEvents(QEventLoop::AllEvents, kPersonMs);
        }
        // Started after the wait, so the time spent choosing is not counted.
        t.start(); // Return
        return names[next];
    };
    for (auto _ : state) {
        // Goes 1, 0, 1 and so on: the first round opens the "-b" copy, and no round opens the name
        // opened just before it.
        next = 1 - next;
        // Taken before the click, so that a changed key shows that the view holds something other
        // than the last round's picture.
        const qint64 before = form->Image2->GetBitmap().Key();
        form->Button1->click();
        const auto shown = [&] {
            const ui::Bitmap& b = form->Image2->GetBitmap();
            if (b.Key() == before)
                return false;
            // Whole rows are compared by multiplying rather than dividing: a picture 4000 rows
            // high counts as visible from row 400 on. The 64-bit operand keeps the product from
            // overflowing.
            return int64_t{form->Image2->ShownRows()} * 10 >= b.Height();
        };
        // The picture arrives through the event loop, so the wait has to process events.
        // WaitForMoreEvents sleeps between them instead of spinning, which would take processor
        // time from the decoder being measured.
        while (!shown())
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // repaint() paints before it returns, unlike update(), so the painting is part of the time
        // read on the next line.
        form->Image2->repaint();
        const double visible = double(t.nsecsElapsed()) / 1e9;

        // The label taking the new name is the sign that the full picture is in. This works only
        // because consecutive rounds use different names; with a single name the label would
        // already match and the loop would end at once.
        while (form->Label10->text() != names[next])
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // Shown: both views' screen copies made from the full picture.
        form->Image1->repaint();
        form->Image2->repaint();
        // Both times count from the same start, the dialog's answer, so the full time includes the
        // visible one and the repaint made for it.
        state.SetIterationTime(until == Until::Full ? double(t.nsecsElapsed()) / 1e9 : visible);
    }
    // Undone before the locals go: the hook refers to them, and Form1 would otherwise point at a
    // window destroyed on return. WorkBitmap is global, so it is emptied here to release the photo
    // before the next benchmark.
    ui::Hooks().fileDialog = nullptr;
    Form1 = nullptr;
    sel::WorkBitmap = ui::Bitmap();
    opening::SetDecoderProgram({});
}

void OpenVisible(benchmark::State& state) {
    OpenInTheWindow(state, Until::Visible);
}

void OpenFull(benchmark::State& state) {
    OpenInTheWindow(state, Until::Full);
}

// Differs from OpenVisible only in the dialog, so the gap between the two is the part of the
// decoder's start-up that a person's choosing time hides.
void OpenVisibleCold(benchmark::State& state) {
    OpenInTheWindow(state, Until::Visible, Dialog::AtOnce);
}

void OpenPngVisible(benchmark::State& state) {
    OpenInTheWindow(state, Until::Visible, Dialog::AsAPerson, Photo::Png);
}

void OpenPngFull(benchmark::State& state) {
    OpenInTheWindow(state, Until::Full, Dialog::AsAPerson, Photo::Png);
}

// The photo as a TIFF of strips and as a WebP: their rows shown as they come.
void OpenTiffVisible(benchmark::State& state) {
    OpenInTheWindow(state, Until::Visible, Dialog::AsAPerson, Photo::Tiff);
}
void OpenTiffFull(benchmark::State& state) {
    OpenInTheWindow(state, Until::Full, Dialog::AsAPerson, Photo::Tiff);
}
void OpenWebpVisible(benchmark::State& state) {
    OpenInTheWindow(state, Until::Visible, Dialog::AsAPerson, Photo::Webp);
}
void OpenWebpFull(benchmark::State& state) {
    OpenInTheWindow(state, Until::Full, Dialog::AsAPerson, Photo::Webp);
}
void OpenHeicGridVisible(benchmark::State& state) {
    OpenInTheWindow(state, Until::Visible, Dialog::AsAPerson, Photo::HeicGrid);
}
void OpenHeicGridFull(benchmark::State& state) {
    OpenInTheWindow(state, Until::Full, Dialog::AsAPerson, Photo::HeicGrid);
}

// The photo saved progressive: its preview from the first scans.
void OpenProgressiveVisible(benchmark::State& state) {
    OpenInTheWindow(state, Until::Visible, Dialog::AsAPerson, Photo::ProgressiveJpeg);
}
void OpenProgressiveFull(benchmark::State& state) {
    OpenInTheWindow(state, Until::Full, Dialog::AsAPerson, Photo::ProgressiveJpeg);
}

// The same photo tagged Adobe RGB: its screen copies converted for the screen.
void OpenWideGamutVisible(benchmark::State& state) {
    OpenInTheWindow(state, Until::Visible, Dialog::AsAPerson, Photo::WideGamutJpeg);
}

// TurboJPEG on the file read whole, scaled by `eighths`, into `out` (made when empty).
void Turbo(benchmark::State& state, int eighths, bool mapped) {
    const QString path = bench::PhotoJpeg(int(state.range(0)));
    // The handle is created once, outside the loop, and freed by tjDestroy through the deleter.
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    std::vector<unsigned char> kept;
    for (auto _ : state) {
        // Reading the file is inside the timed loop, since the program's opens pay for it as well.
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        const QByteArray bytes = f.readAll();
        auto* src = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.constData()));
        int w = 0, h = 0, ss = 0, cs = 0;
        tjDecompressHeader3(tj.get(), src, static_cast<unsigned long>(bytes.size()), &w, &h, &ss,
                            &cs);
        // Rounded up, as TurboJPEG rounds its scaled sizes: at one eighth, a width of 6001 gives
        // (6001 + 7) / 8 = 751. With `eighths` at 8 the size is unchanged.
        const int sw = (w * eighths + 7) / 8, sh = (h * eighths + 7) / 8;
        const size_t size = size_t(sw) * size_t(sh) * 4;
        std::unique_ptr<unsigned char[]> fresh;
        unsigned char* out;
        if (mapped) {
            // Holds on the first round only, as every round decodes the same photo; after that the
            // buffer's pages are already in memory.
            if (kept.size() != size)
                kept.assign(size, 0); // touched once, outside the timing's later rounds
            out = kept.data();
        } else {
            // Plain new[] leaves the bytes unset, so no time goes into clearing them. The first
            // touch of new pages falls within the decode instead.
            fresh.reset(new unsigned char[size]);
            out = fresh.get();
        }
        // The library picks its scaling factor from the sw x sh it is given. A pitch of 0 means
        // rows packed without padding, which matches `size` at four bytes a pixel.
        tjDecompress2(tj.get(), src, static_cast<unsigned long>(bytes.size()), out, sw, 0, sh,
                      TJPF_BGRX, 0);
        benchmark::DoNotOptimize(out);
    }
}

// An eighth-scale decode into a fresh buffer each round, the yardstick for the time until a
// picture is visible.
void TurboEighth(benchmark::State& state) {
    Turbo(state, 1, false);
}

// A full-scale decode into the kept buffer, the yardstick for the time until the full picture is
// ready.
void TurboFullMapped(benchmark::State& state) {
    Turbo(state, 8, true);
}

} // namespace

// UseManualTime makes the library report what SetIterationTime was given; otherwise the dialog's
// 300 ms wait would be counted too. The fixed iteration count also stops the library from calling
// the function again with growing counts, each time with a new window.
BENCHMARK(OpenVisible)
    ->Arg(2)
    ->Arg(24)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);
BENCHMARK(OpenWideGamutVisible)
    ->Arg(2)
    ->Arg(24)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);
BENCHMARK(OpenFull)
    ->Arg(24)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);
BENCHMARK(OpenVisibleCold)
    ->Arg(24)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);
BENCHMARK(OpenProgressiveVisible)
    ->Arg(24)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(OpenProgressiveFull)
    ->Arg(24)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(OpenTiffVisible)->Arg(24)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(OpenTiffFull)->Arg(24)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(OpenWebpVisible)->Arg(24)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(OpenWebpFull)->Arg(24)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(OpenHeicGridVisible)
    ->Arg(24)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(OpenHeicGridFull)->Arg(24)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(OpenPngVisible)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(OpenPngFull)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// No manual time here: everything inside the loop, reading included, is what is to be measured.
BENCHMARK(TurboEighth)->Arg(24)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(TurboFullMapped)->Arg(24)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(8);

// The strings must equal the names the library builds from the registration: function, argument,
// iteration count, then "manual_time" where it is used. Changing Iterations or UseManualTime above
// means changing them here as well. The number is the limit for the first time divided by the
// second, so 1.5 allows 15 ms against 10 ms.
static bench::AddRatio v24({"open 24 MP: picture visible / TurboJPEG 1/8 decode",
                            "OpenVisible/24/iterations:8/manual_time",
                            "TurboEighth/24/iterations:8", 1.5, true});
static bench::AddRatio v100({"open 100 MP: picture visible / TurboJPEG 1/8 decode",
                             "OpenVisible/100/iterations:8/manual_time",
                             "TurboEighth/100/iterations:8", 1.5, true});
static bench::AddRatio w2({"open 2 MP: picture visible, Adobe RGB / sRGB",
                           "OpenWideGamutVisible/2/iterations:8/manual_time",
                           "OpenVisible/2/iterations:8/manual_time", 1.05, true});
static bench::AddRatio w24({"open 24 MP: picture visible, Adobe RGB / sRGB",
                            "OpenWideGamutVisible/24/iterations:8/manual_time",
                            "OpenVisible/24/iterations:8/manual_time", 1.05, true});
static bench::AddRatio f24({"open 24 MP: full picture / TurboJPEG full decode, mapped",
                            "OpenFull/24/iterations:8/manual_time",
                            "TurboFullMapped/24/iterations:8", 1.15, true});
static bench::AddRatio f100({"open 100 MP: full picture / TurboJPEG full decode, mapped",
                             "OpenFull/100/iterations:8/manual_time",
                             "TurboFullMapped/100/iterations:8", 1.15, true});

// Compares two moments of the same kind of open, and holds only if PNG rows are shown while the
// rest is still being decoded.
static bench::AddRatio p100({"open 100 MP PNG: a tenth of the view / full picture",
                             "OpenPngVisible/100/iterations:5/manual_time",
                             "OpenPngFull/100/iterations:5/manual_time", 0.1, true});

namespace {

// A file name paired with the function that makes its bytes. `make` is a plain function pointer,
// so a lambda in the table cannot capture anything.
struct Hostile {
    const char* name;
    QByteArray (*make)();
};

// The position in this table is the benchmark's argument. The claimed sizes are far beyond the
// data behind them: 100000 x 100000 pixels at four bytes each would need 40 GB.
const Hostile kHostile[] = {
    {"huge.png", [] { return PngHeader(100000, 100000); }},
    {"huge-progressive.jpg",
     [] { return CutAfterFirstScanHeader(WithJpegSize(SmallJpeg(true), 65500, 65500)); }},
    {"huge-empty.jpg",
     [] {
         return CutAfterFirstScanHeader(WithJpegSize(SmallJpeg(false), 65500, 65500)) +
                QByteArray("\xFF\xD9", 2);
     }},
    {"half.jpg", HalfAPhoto},
    {"501-scans.jpg", [] { return ManyScansJpeg(501); }},
};

// Each crafted file through the decoder program, as the window opens it: refused, in how
// long (the target is 2 s each).
void HostileThroughTheChild(benchmark::State& state) {
    const Hostile& h = kHostile[state.range(0)];
    state.SetLabel(h.name);
    QTemporaryDir dir;
    const QString path = dir.filePath(QString::fromLatin1(h.name));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(h.make());
    // Closed before the loop so that buffered bytes reach the disk before another process reads
    // the file. Making the file is not timed either.
    f.close();
    opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
    saving::SetEncoderProgram(QStringLiteral(KADREL_ENCODER));
    for (auto _ : state) {
        // Being refused is the expected result, so the exception is swallowed and the round
        // counts. An open that succeeds marks the benchmark as failed, and any other kind of
        // exception is not caught here.
        try {
            opening::Decoding decoding(path, ui::MaxBitmapSide, true);
            decoding.Result();
            state.SkipWithError("opened");
        } catch (const base::Exception&) {
        }
    }
    opening::SetDecoderProgram({});
}

} // namespace

// DenseRange includes its upper end, hence the minus one. The bound follows the table's size, so a
// new entry is run without a change here.
BENCHMARK(HostileThroughTheChild)
    ->DenseRange(0, int(std::size(kHostile)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
