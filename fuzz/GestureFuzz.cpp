// Bytes decoded into what a person can do to the window, applied to the real TForm1
// offscreen. After every step: the work view holds the literal rendering (a fresh copy of
// WorkBitmap with the frame), and a trim that succeeded holds exactly the rectangle's
// pixels, transparent outside the source.
#include "Events.h"
#include "Gestures.h"
#include "mainform/Unit1.h"
#include "open/DecoderProgram.h"
#include "selection/Overlay.h"
#include "selection/SelectionState.h"
#include "ui/Application.h"
#include "ui/Hooks.h"

#include <QApplication>
#include <QTemporaryDir>
#include <cstdint>
#include <memory>

namespace {

// Made once by LLVMFuzzerInitialize and shared by all inputs. `answer` is the path the file dialog
// hook returns next, and `errors` only grows, so a step compares it with its value before.
struct World {
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TForm1> form;
    QStringList images;
    QString answer;
    int errors = 0;
};
World* world = nullptr;

QImage Pattern(int w, int h, QImage::Format f) {
    QImage img(w, h, QImage::Format_ARGB32);
    // Alpha stays in range at the sizes used: the far corner of 64 by 48 gives 255 - 63 - 47 =
    // 145. Red may pass 255, and qRgba keeps its low eight bits.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgba(x * 9, y * 7, x ^ y, 255 - x - y));
    return img.convertToFormat(f);
}

struct Bytes {
    const uint8_t* p;
    size_t n;
    // Gives 0 once the bytes run out, so a step cut short still runs, with zeros for the rest.
    uint8_t U8() { return n ? (--n, *p++) : 0; }
    int16_t I16() { return int16_t(U8() | (U8() << 8)); }
    int32_t I32() {
        return int32_t(uint32_t(U8()) | uint32_t(U8()) << 8 | uint32_t(U8()) << 16 |
                       uint32_t(U8()) << 24);
    }
};

void Mouse(QEvent::Type type, Qt::MouseButton b, Qt::MouseButtons held, double x, double y) {
    gestures::Mouse(*world->form->Image2, type, b, held, x, y);
}

// What CropToResult must give, worked out pixel by pixel.
QImage ExpectedTrim(const QImage& src) {
    const auto& s = sel::SelectionState;
    const int64_t l = s.SelLeft.Value(), t = s.SelTop.Value();
    const int64_t r = sel::Trunc(s.SelRight), b = sel::Trunc(s.SelBottom);
    const int w = sel::Trunc(s.SelRight - s.SelLeft), h = sel::Trunc(s.SelBottom - s.SelTop);
    // An empty or inverted selection gives a null image, which CheckTrim expects of Image3 too.
    if (w <= 0 || h <= 0)
        return {};
    // Sixteen bits a channel, unpremultiplied, holds 8-bit and 16-bit sources without loss.
    QImage out(w, h, QImage::Format_RGBA64);
    // A new QImage's pixels are uninitialised, and the loop skips those outside the source.
    out.fill(Qt::transparent);
    const QImage deep = src.convertToFormat(QImage::Format_RGBA64);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Summed in 64 bits so that an edge near the int limit cannot wrap; narrowed to int
            // only once inside the source. With left -3 and right 5, columns 0 to 2 stay
            // transparent and column 3 takes source column 0.
            const int64_t sx = l + x, sy = t + y;
            if (sx < r && sy < b && sx >= 0 && sy >= 0 && sx < deep.width() && sy < deep.height())
                out.setPixelColor(x, y, deep.pixelColor(int(sx), int(sy)));
        }
    return out;
}

void CheckTrim(const QImage& source) {
    const auto& s = sel::SelectionState;
    // In double, since the product of two large sides would overflow an int. One inverted side
    // makes it negative, which passes the limit, and ExpectedTrim then returns null before it
    // allocates.
    const double area = (double(s.SelRight) - s.SelLeft) * (double(s.SelBottom) - s.SelTop);
    if (area > 1e6)
        return; // checked pixel by pixel: only what stays quick
    const QImage want = ExpectedTrim(source);
    const QImage got = world->form->Image3->GetBitmap().Image();
    if (want.isNull() != got.isNull())
        __builtin_trap();
    // Both sides are in one format here, so pixel values are compared and not the format the trim
    // came in.
    if (!want.isNull() && got.convertToFormat(QImage::Format_RGBA64) != want)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Static because Qt refers to argc and argv for as long as the application lives.
    static int argc = 1;
    static char name[] = "fuzz_gestures";
    static char* argv[] = {name, nullptr};
    // Must come before the application is constructed, which is when Qt picks its platform.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: at exit the fuzzer would tear Qt down under the live window.
    new ui::Application(argc, argv);
    world = new World;
    world->dir = std::make_unique<QTemporaryDir>();
    // One opaque, one with 8-bit alpha and one with 16 bits a channel.
    const QImage kinds[] = {Pattern(64, 48, QImage::Format_RGB32),
                            Pattern(30, 70, QImage::Format_ARGB32),
                            Pattern(20, 20, QImage::Format_RGBA64)};
    for (int i = 0; i < 3; ++i) {
        world->images << world->dir->filePath(QStringLiteral("img%1.png").arg(i));
        kinds[i].save(world->images.back());
    }
    world->images << world->dir->filePath("bad.png");
    // Closed, and so flushed, when this function returns, before an input can open it.
    QFile bad(world->images.back());
    bad.open(QIODevice::WriteOnly);
    bad.write("not an image");
    // An empty answer stands for a cancelled dialog.
    ui::Hooks().fileDialog = [](ui::FileDialogKind) {
        return world->answer.isEmpty() ? std::nullopt : std::optional<QString>(world->answer);
    };
    // Both only count: a real box would wait for someone to close it.
    ui::Hooks().showException = [](const QString&, const QString&) { ++world->errors; };
    ui::Hooks().showMessage = [](const QString&, const QString&) { ++world->errors; };
    opening::SetDecoderProgram(
        QStringLiteral(KADREL_DECODER)); // opens go through it, as in the program
    world->form = std::make_unique<TForm1>();
    Form1 = world->form.get();
    world->form->show();
    return 0;
}

// Plays one input as up to 64 steps: a byte modulo 9 picks the step and the bytes after it are its
// arguments. A broken rule ends the process by a trap.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TForm1& f = *world->form;
    // The window outlives the input, so selection, bitmaps, boxes and number are put back first;
    // otherwise a finding could depend on the inputs before it.
    sel::SelectionState = {};
    sel::WorkBitmap = ui::Bitmap();
    for (ui::ImageView* v : {f.Image1, f.Image2, f.Image3})
        v->SetBitmap(ui::Bitmap());
    for (ui::CheckBox* c : {f.CheckBox1, f.CheckBox2, f.CheckBox3, f.CheckBox4, f.CheckBox5})
        c->SetChecked(false);
    f.NumberBox1->SetText("1");
    static const char* const kTexts[] = {"", "-", "0", "1", "7", "100", "abc", "12a", " 5", "$10"};
    static const char* const kSaves[] = {"t.png", "t.bmp", "t.tif", "t.gif", "t", "t.txt", ".png"};
    static const Qt::MouseButton kButtons[] = {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton};
    Qt::MouseButtons held;
    Bytes in{data, size};
    for (int steps = 0; in.n > 0 && steps < 64; ++steps) {
        const int errorsBefore = world->errors;
        switch (in.U8() % 9) {
        case 0: {
            const Qt::MouseButton b = kButtons[in.U8() % 3];
            // Qt reports the buttons held after the event: a press includes its own button, and a
            // release, below, leaves it out.
            held |= b;
            // Positions run from -1024 to just under 1024 in steps of 1/32, so they also fall
            // between pixels and outside the view: 320 gives 10.0.
            Mouse(QEvent::MouseButtonPress, b, held, in.I16() / 32.0, in.I16() / 32.0);
            break;
        }
        case 1:
            Mouse(QEvent::MouseMove, Qt::NoButton, held, in.I16() / 32.0, in.I16() / 32.0);
            break;
        case 2: {
            const Qt::MouseButton b = kButtons[in.U8() % 3];
            held &= ~Qt::MouseButtons(b);
            Mouse(QEvent::MouseButtonRelease, b, held, in.I16() / 32.0, in.I16() / 32.0);
            // Checked for whichever button was released, pressed before or not. After an error
            // there is no trim to hold to the selection.
            if (world->errors == errorsBefore)
                CheckTrim(sel::WorkBitmap.Image());
            break;
        }
        case 3: {
            // Any 32-bit value, not just the multiples of 120 that a notched wheel sends.
            const int delta = in.I32();
            gestures::Wheel(*f.Image2, delta);
            // With CheckBox1 off, Image3 is not held to the selection after a wheel step.
            if (f.CheckBox1->IsChecked() && world->errors == errorsBefore)
                CheckTrim(sel::WorkBitmap.Image());
            break;
        }
        case 4: {
            ui::CheckBox* boxes[] = {f.CheckBox1, f.CheckBox2, f.CheckBox3, f.CheckBox4,
                                     f.CheckBox5};
            ui::CheckBox* c = boxes[in.U8() % 5];
            c->SetChecked(!c->IsChecked());
            break;
        }
        case 5:
            f.NumberBox1->SetText(QString::fromLatin1(kTexts[in.U8() % std::size(kTexts)]));
            break;
        case 6:
            // Index 3 is the file that is no image: a byte of 7 gives 7 % 4 = 3. Its error is
            // counted and the steps go on.
            world->answer = world->images[in.U8() % world->images.size()];
            f.Button1->click(); // through the real binding, which reports errors
            // The open goes on after the click; waiting here keeps the next step and the
            // comparison below from meeting it halfway.
            testsupport::RunEventsUntil([&] { return !f.OpenInProgress(); });
            break;
        case 7:
            // The 7 is the length of kSaves and has to change with it.
            world->answer = world->dir->filePath(QString::fromLatin1(kSaves[in.U8() % 7]));
            f.Button3->click();
            break;
        case 8:
            // From 400 by 300 up to 1420 by 1065.
            f.resize(400 + in.U8() * 4, 300 + in.U8() * 3);
            QApplication::processEvents();
            break;
        }
        // Runs after failed steps too: an error must not leave the view out of step with the
        // selection.
        if (f.Image2->GetBitmap().Image() !=
            sel::RenderLiteral(sel::WorkBitmap, sel::SelectionState).Image())
            __builtin_trap();
    }
    // Back to one size, so that the next input does not start from this one's.
    f.resize(1028, 646);
    return 0;
}
