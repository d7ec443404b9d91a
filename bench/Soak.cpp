// Long use: opens, trims by gestures and saves a few hundred times, large and small images
// alternating, and reports the resident memory as it goes. Memory must not grow with the
// number of cycles. Usage: kadrel_soak [CYCLES]
#include "Events.h"
#include "Gestures.h"
#include "Proc.h"
#include "mainform/Unit1.h"
#include "open/DecoderProgram.h"
#include "save/EncoderProgram.h"
#include "selection/SelectionState.h"
#include "ui/Application.h"
#include "ui/Hooks.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

namespace {

// Each channel steps by one every 17, 13 or 29 pixels and wraps at 256: at x = 5999 red is 352 &
// 255 = 96.
QImage Photo(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgb((x / 17) & 255, (y / 13) & 255, ((x + y) / 29) & 255);
    }
    return img;
}

} // namespace

int main(int argc, char** argv) {
    // Text that is not a number gives 0: the loop then never runs and the ratio at the end is
    // skipped.
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 300;
    // Has to come before the application object, because Qt picks its platform plugin while that
    // is constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    char name[] = "kadrel-soak";
    char* qtArgv[] = {name, nullptr};
    ui::Application app(qtArgc, qtArgv);

    QTemporaryDir dir;
    const QString large = dir.filePath("large.jpg"), small = dir.filePath("small.png");
    Photo(6000, 4000).save(large, "JPEG", 90);
    Photo(640, 480).save(small, "PNG");
    // The file dialog hook captures this by reference, so it must be set before each click that
    // asks for a path.
    QString answer;
    int errors = 0;
    ui::Hooks().fileDialog = [&](ui::FileDialogKind) { return std::optional<QString>(answer); };
    ui::Hooks().showException = [&](const QString&, const QString&) { ++errors; };
    ui::Hooks().showMessage = [&](const QString&, const QString&) { ++errors; };

    opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER));

    saving::SetEncoderProgram(QStringLiteral(KADREL_ENCODER));
    TForm1 form;
    Form1 = &form;
    form.show();
    QApplication::processEvents();
    form.CheckBox1->SetChecked(true);
    form.CheckBox5->SetChecked(true);
    form.NumberBox1->SetText("3");
    ui::ImageView* v = form.Image2;

    long firstRss = 0;
    for (int i = 1; i <= cycles; ++i) {
        // Odd cycles open the large picture, even ones the small.
        answer = (i % 2) ? large : small;
        form.Button1Click(form.Button1);
        testsupport::RunEventsUntil([&] { return !form.OpenInProgress(); });
        // Shifts the gestures by 0 to 49 pixels, so neighbouring cycles do not repeat the same
        // drag.
        const double d = i % 50;
        gestures::Mouse(*v, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, 100 + d,
                        80 + d);
        // The last step, k = 10, lands on (400 + d, 330), exactly where the button is released.
        for (int k = 1; k <= 10; ++k)
            gestures::Mouse(*v, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, 100 + d + 30 * k,
                            80 + 25 * k);
        gestures::Mouse(*v, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, 400 + d, 330);
        gestures::Mouse(*v, QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, 300, 300);
        gestures::Mouse(*v, QEvent::MouseMove, Qt::NoButton, Qt::RightButton, 290 - d, 310);
        gestures::Mouse(*v, QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, 290 - d,
                        310);
        gestures::Wheel(*v, 120, 100, 100);
        gestures::Wheel(*v, -240, 100, 100);
        // Every third cycle saves under a name without an extension. As 3 is odd, both sizes get
        // that turn: the large picture in cycle 3, the small in cycle 6.
        answer = dir.filePath((i % 3) ? QStringLiteral("trim.png") : QStringLiteral("trim"));
        form.Button3Click(form.Button3);
        testsupport::RunEventsUntil([&] { return !form.OpenInProgress(); });
        // The baseline is taken once the first cycles have filled what is allocated only once.
        // With fewer than 10 cycles it stays 0.
        if (i == 10)
            firstRss = bench::ProcKb("VmRSS:");
        if (i % 50 == 0 || i == cycles)
            std::printf("cycle %4d  rss %6ld MB\n", i, bench::ProcKb("VmRSS:") / 1024);
    }
    const long finalRss = bench::ProcKb("VmRSS:");
    // The peak covers the whole process, including the 6000 x 4000 source picture made above, 96
    // million bytes at 4 per pixel.
    std::printf("after 10 cycles %ld MB, final %ld MB, peak %ld MB, errors %d\n", firstRss / 1024,
                finalRss / 1024, bench::ProcKb("VmHWM:") / 1024, errors);
    if (firstRss > 0)
        std::printf("resident after %d cycles / after 10: %.2f (target <= 1.2)\n", cycles,
                    double(finalRss) / double(firstRss));
    Form1 = nullptr;
    // The hooks refer to locals of main, so they are emptied before those go.
    ui::Hooks() = {};
    return 0;
}
