// One drag step on photos of 2, 24 and 100 megapixels: the pointer move in select mode and
// the work view's repaint at the window's default size (on an X server, until the server has
// the picture), against the same step done by copying, painting and handing over the whole
// image and rescaling all of it for the screen.
#include "Events.h"
#include "Ratios.h"

#include "Gestures.h"
#include "Photos.h"
#include "mainform/Unit1.h"
#include "open/DecoderProgram.h"
#include "save/EncoderProgram.h"
#include "selection/Overlay.h"
#include "selection/SelectionState.h"
#include "ui/Hooks.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWindow>
#include <benchmark/benchmark.h>
#include <memory>

namespace bench {

std::vector<Ratio>& Ratios() {
    static std::vector<Ratio> r;
    return r;
}

} // namespace bench

namespace {

using sel::SelectionState;
using sel::WorkBitmap;

// A shown window with a photo of about `megapixels` opened as the program opens it, through
// the decoder program, and a selection being drawn.
struct Session {
    std::unique_ptr<TForm1> form;

    explicit Session(int megapixels, bool wideGamut = false) {
        SelectionState = {};
        opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
        saving::SetEncoderProgram(QStringLiteral(KADREL_ENCODER));
        form = std::make_unique<TForm1>();
        Form1 = form.get();
        form->show();
        // Painting happens only once the platform has exposed the window.
        while (!form->windowHandle() || !form->windowHandle()->isExposed())
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        const QString path =
            wideGamut ? bench::WideGamutPhotoJpeg(megapixels) : bench::PhotoJpeg(megapixels);
        ui::Hooks().fileDialog = [path](ui::FileDialogKind) {
            return std::optional<QString>(path);
        };
        form->Button1Click(nullptr);
        testsupport::RunEventsUntil([this] { return !form->OpenInProgress(); });
        ui::Hooks().fileDialog = nullptr;
        // As a person finds it: the views' exact screen copies made, before any gesture.
        form->Image1->ScreenImage();
        form->Image2->ScreenImage();
        Send(QEvent::MouseButtonPress, Qt::LeftButton, 150, 120);
        Send(QEvent::MouseMove, Qt::NoButton, 500, 400);
        form->Image2->repaint();
    }
    ~Session() {
        Form1 = nullptr;
        WorkBitmap = ui::Bitmap();
    }
    // Through the window, as the platform delivers a pointer (on a scaled screen too).
    void Send(QEvent::Type type, Qt::MouseButton b, double x, double y) {
        gestures::WindowMouse(*form->Image2, type, b, Qt::LeftButton,
                              gestures::DevicePoint(*form->Image2, x, y));
    }
};

const int kMegapixels[] = {2, 24, 100};

// Paints what the gesture marked for repainting, and only that, as the event loop would.
void PaintPending() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
}

void Drag(benchmark::State& state, bool wideGamut) {
    Session s(kMegapixels[state.range(0)], wideGamut);
    int i = 0;
    for (auto _ : state) {
        ++i;
        s.Send(QEvent::MouseMove, Qt::NoButton, 500 + (i & 7), 400 + (i & 3));
        PaintPending();
        // On an X server, until the server has taken the picture.
        QGuiApplication::sync();
    }
    state.SetLabel(std::to_string(WorkBitmap.Width()) + "x" + std::to_string(WorkBitmap.Height()));
}

void DragStep(benchmark::State& state) {
    Drag(state, false);
}

// The same on a photo tagged Adobe RGB, whose screen copies are converted for the screen.
void DragStepWideGamut(benchmark::State& state) {
    Drag(state, true);
}

void LiteralDragStep(benchmark::State& state) {
    Session s(kMegapixels[state.range(0)]);
    auto& st = SelectionState;
    int i = 0;
    for (auto _ : state) {
        ++i;
        st.SelRight = sel::ViewToBitmapX(st, 500 + (i & 7));
        st.SelBottom = sel::ViewToBitmapY(st, 400 + (i & 3));
        sel::NormaliseAroundAnchor(st);
        ui::Bitmap fresh = sel::RenderLiteral(WorkBitmap, st); // full copy and paint
        s.form->Image2->ShowMarked(fresh, {}); // a new picture: a deep copy, rescaled whole
        PaintPending();
        QGuiApplication::sync();
    }
}

// A selection of about 80 % of the picture's area, its sides 89.4 % of the view's.
void SelectMost(Session& s) {
    s.Send(QEvent::MouseButtonPress, Qt::LeftButton, 38, 29);
    s.Send(QEvent::MouseMove, Qt::NoButton, 682, 523);
}

// Release after an 80 % selection until the trim is on the screen (`exact`: its exact screen
// copy, not its first likeness).
void Release(benchmark::State& state, bool exact, bool wideGamut = false) {
    Session s(kMegapixels[state.range(0)], wideGamut);
    for (auto _ : state) {
        state.PauseTiming();
        s.form->Image3->ScreenImage(); // the last trim's exact copy, made during the drag
        SelectMost(s);
        PaintPending(); // the drag on the screen before the release
        QGuiApplication::sync();
        state.ResumeTiming();
        s.Send(QEvent::MouseButtonRelease, Qt::LeftButton, 682, 523);
        if (exact)
            s.form->Image3->ScreenImage();
        PaintPending();
        QGuiApplication::sync(); // until the server has the trim
    }
}

void ReleaseTrim(benchmark::State& state) {
    Release(state, false);
}

void ReleaseTrimExact(benchmark::State& state) {
    Release(state, true);
}

// The same on a photo tagged Adobe RGB.
void ReleaseTrimWideGamut(benchmark::State& state) {
    Release(state, false, true);
}

// Today's reference: the same trim through a transparent bitmap filled first and copied
// into, then shown.
void ReleaseTrimFilledFirst(benchmark::State& state) {
    Session s(kMegapixels[state.range(0)]);
    SelectMost(s);
    s.Send(QEvent::MouseButtonRelease, Qt::LeftButton, 682, 523);
    const int w = s.form->Image3->GetBitmap().Width(), h = s.form->Image3->GetBitmap().Height();
    const auto& st = SelectionState;
    for (auto _ : state) {
        ui::Bitmap piece(w, h);
        piece.EditImage(); // filled transparent, as a fresh bitmap once was
        piece.CopyFromBitmap(WorkBitmap,
                             {st.SelLeft.Value(), st.SelTop.Value(), sel::Trunc(st.SelRight),
                              sel::Trunc(st.SelBottom)},
                             0, 0);
        s.form->Image3->SetBitmap(piece);
        PaintPending();
    }
}

// One wheel notch with the enable box on: the frame redrawn and the trim taken from it, until
// the trim is shown (`exact`: its exact screen copy, not its first likeness).
void Wheel(benchmark::State& state, bool exact) {
    Session s(kMegapixels[state.range(0)]);
    SelectMost(s);
    s.Send(QEvent::MouseButtonRelease, Qt::LeftButton, 682, 523);
    s.form->CheckBox1->SetChecked(true);
    s.form->CheckBox5->SetChecked(true);
    s.form->NumberBox1->SetText(QStringLiteral("1"));
    int i = 0;
    for (auto _ : state) {
        gestures::Wheel(*s.form->Image2, (++i & 1) ? 120 : -120);
        if (exact)
            s.form->Image3->ScreenImage();
        PaintPending();
    }
}

void WheelTrim(benchmark::State& state) {
    Wheel(state, false);
}

void WheelTrimExact(benchmark::State& state) {
    Wheel(state, true);
}

} // namespace

BENCHMARK(ReleaseTrim)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(ReleaseTrimExact)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(ReleaseTrimWideGamut)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(ReleaseTrimFilledFirst)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(WheelTrim)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(WheelTrimExact)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(10);
static bench::AddRatio rt({"release -> trim shown, 100 MP / 2 MP", "ReleaseTrim/2/iterations:50",
                           "ReleaseTrim/0/iterations:50", 1.5, true});
static bench::AddRatio rwg({"release -> trim shown at 24 MP, Adobe RGB / sRGB",
                            "ReleaseTrimWideGamut/1/iterations:50", "ReleaseTrim/1/iterations:50",
                            1.05, true});
static bench::AddRatio rw({"wheel notch -> trim shown, 100 MP / 2 MP", "WheelTrim/2/iterations:10",
                           "WheelTrim/0/iterations:10", 3.0, true});

BENCHMARK(DragStep)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(DragStepWideGamut)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(LiteralDragStep)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

static bench::AddRatio rg({"drag step at 24 MP, Adobe RGB / sRGB", "DragStepWideGamut/1",
                           "DragStep/1", 1.1, true});
static bench::AddRatio r1({"drag step 100 MP / 2 MP", "DragStep/2", "DragStep/0", 3.0, true});
static bench::AddRatio r24({"drag step 24 MP / 2 MP", "DragStep/1", "DragStep/0", 1.3, true});
static bench::AddRatio r2({"literal / drag step at 24 MP", "LiteralDragStep/1", "DragStep/1", 100.0,
                           false});
