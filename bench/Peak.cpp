// Peak resident memory of one open, trim and save road, as the program runs it (the decoder
// program decoding, the trim by a real drag, saved as PNG), against the decoded image's
// size. Usage: kadrel_peak MEGAPIXELS
#include "Events.h"
#include "Gestures.h"
#include "Photos.h"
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
#include <cstring>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const int megapixels = argc > 1 ? std::atoi(argv[1]) : 24;
    int qtArgc = 1;
    char name[] = "kadrel-peak";
    char* qtArgv[] = {name, nullptr};
    ui::Application app(qtArgc, qtArgv);
    const QString photo = bench::PhotoJpeg(megapixels); // made before the peak is reset
    QFile::copy(photo, photo + ".copy.jpg");
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5"); // resets the peak: the photo's making is not the road
    clear.close();
    const long before = bench::ProcKb("VmHWM:");

    opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER));

    saving::SetEncoderProgram(QStringLiteral(KADREL_ENCODER));
    QTemporaryDir out;
    QStringList answers{photo + ".copy.jpg", out.filePath("trim.png")};
    ui::Hooks().fileDialog = [&](ui::FileDialogKind) -> std::optional<QString> {
        return answers.isEmpty() ? std::nullopt : std::optional<QString>(answers.takeFirst());
    };
    TForm1 form;
    Form1 = &form;
    form.show();
    form.Button1->click();
    testsupport::RunEventsUntil([&] { return !form.OpenInProgress(); });
    gestures::Press(*form.Image2, Qt::LeftButton, 38, 29);
    gestures::Move(*form.Image2, Qt::LeftButton, 682, 523);
    gestures::Release(*form.Image2, Qt::LeftButton, 682, 523);
    QApplication::processEvents();
    form.Button3->click();
    testsupport::RunEventsUntil([&] { return !form.OpenInProgress(); });
    const double decoded = double(sel::WorkBitmap.Image().sizeInBytes()) / 1024;
    const long peak = bench::ProcKb("VmHWM:");
    // Resident counts a page once per mapping: the picture and the work view's private
    // mapping of it share pages that VmHWM counts twice. The proportional size counts once.
    const long pss = bench::ProcKb("Pss:", "/proc/self/smaps_rollup");
    std::printf("%d MP: decoded %.0f kB, peak %ld kB (%.0f kB before), peak / decoded %.2f; "
                "proportional size at the end %ld kB, / decoded %.2f\n",
                megapixels, decoded, peak, double(before), double(peak) / decoded, pss,
                double(pss) / decoded);
    Form1 = nullptr;
    return QFile::exists(out.filePath("trim.png")) ? 0 : 1;
}
