#include "Entry.h"

#include "mainform/Unit1.h"
#include "open/DecoderProgram.h"
#include "save/EncoderProgram.h"
#include "ui/Application.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>

namespace {

// Files are decoded and trims encoded by the programs beside this one: installed, or in the
// build tree. Where one is missing, opens (or saves) fail with their message naming where it
// should be.
QString Helper(const char* name, const char* buildFolder) {
    const QDir here(QCoreApplication::applicationDirPath());
    const QString places[] = {
        QStringLiteral("../libexec/kadrel/%1").arg(QLatin1String(name)),
        QStringLiteral("../%1/%2").arg(QLatin1String(buildFolder), QLatin1String(name))};
    for (const QString& relative : places)
        if (const QFileInfo program(here.filePath(relative)); program.isExecutable())
            return program.canonicalFilePath();
    return QDir::cleanPath(here.filePath(places[0]));
}

void UseHelperPrograms() {
    opening::SetDecoderProgram(Helper("kadrel-decode", "decoder"));
    saving::SetEncoderProgram(Helper("kadrel-encode", "encoder"));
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
        UseHelperPrograms();
        application.CreateForm(Form1);
        application.Run();
    } catch (...) {
        ui::ShowCurrentException();
    }
    Form1 = nullptr;
    return 0;
}
