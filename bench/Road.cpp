// The whole road as one process, start-up included, for comparison with another program
// run the same way: open IN as the window does (decoder program and all), trim 2000 x 1500
// from (1000, 1000) by a release, save as OUT. Usage: kadrel_road IN OUT.png
#include "Events.h"
#include "mainform/Unit1.h"
#include "open/DecoderProgram.h"
#include "save/EncoderProgram.h"
#include "selection/SelectionState.h"
#include "ui/Application.h"
#include "ui/Hooks.h"

#include <QFile>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    char name[] = "kadrel-road";
    char* qtArgv[] = {name, nullptr};
    ui::Application app(qtArgc, qtArgv);
    opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
    saving::SetEncoderProgram(QStringLiteral(KADREL_ENCODER));
    QStringList answers{QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2])};
    ui::Hooks().fileDialog = [&](ui::FileDialogKind) -> std::optional<QString> {
        return answers.isEmpty() ? std::nullopt : std::optional<QString>(answers.takeFirst());
    };
    TForm1 form;
    Form1 = &form;
    form.Button1Click(nullptr);
    testsupport::RunEventsUntil([&] { return !form.OpenInProgress(); });
    auto& s = sel::SelectionState;
    s.SelLeft = 1000;
    s.SelTop = 1000;
    s.SelRight = 3000;
    s.SelBottom = 2500;
    form.Image2MouseUp(nullptr, ui::TMouseButton::Left, {}, 0, 0);
    form.Button3Click(nullptr);
    testsupport::RunEventsUntil([&] { return !form.OpenInProgress(); });
    Form1 = nullptr;
    return QFile::exists(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
}
