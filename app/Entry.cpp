#include "Entry.h"

#include "mainform/Unit1.h"
#include "open/DecoderProgram.h"
#include "ui/Application.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>

namespace {

// Files are decoded by the decoder program beside this one: installed, or in the build tree.
// Where it is missing, opens fail with the decoding message naming where it should be.
void UseDecoderProgram() {
    const QDir here(QCoreApplication::applicationDirPath());
    const char* const places[] = {"../libexec/kadrel/kadrel-decode", "../decoder/kadrel-decode"};
    for (const char* relative : places)
        if (const QFileInfo decoder(here.filePath(relative)); decoder.isExecutable()) {
            opening::SetDecoderProgram(decoder.canonicalFilePath());
            return;
        }
    opening::SetDecoderProgram(QDir::cleanPath(here.filePath(QString::fromLatin1(places[0]))));
}

} // namespace

int KadrelMain(int, char**) {
    // Qt would abort with a core dump; a clear line and a failure code instead.
    if (QString why; !ui::HaveDisplay(&why)) {
        std::fprintf(stderr, "%s\n", why.toLocal8Bit().constData());
        return 1;
    }
    try {
        ui::TApplication application;
        application.Initialize();
        UseDecoderProgram();
        application.CreateForm(Form1);
        application.Run();
    } catch (...) {
        ui::ShowCurrentException();
    }
    Form1 = nullptr;
    return 0;
}
