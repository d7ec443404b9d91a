// A decoder program that misbehaves on purpose, speaking the real one's protocol: how the
// window takes a child that crashes, fails after its preview, or never ends. What it does
// comes from KADREL_FAKE_DECODER; it writes its process id to KADREL_FAKE_PIDFILE once it
// has a file. "gone-while-waiting" ends as soon as it is started to wait, and hands a file
// it is started for to the real decoder, KADREL_REAL_DECODER.
#include "Fixtures.h"
#include "imageio/Sandbox.h"

#include <QByteArray>
#include <QFile>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

void WritePid() {
    if (const QByteArray pidFile = qgetenv("KADREL_FAKE_PIDFILE"); !pidFile.isEmpty()) {
        QFile f(QString::fromLocal8Bit(pidFile));
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray::number(::getpid()));
    }
}

} // namespace

int main(int argc, char** argv) {
    const QByteArray mode = qgetenv("KADREL_FAKE_DECODER");
    // Started ahead of need, it is the child for a file once one is sent.
    const bool waits = argc == 2 && QByteArray(argv[1]) == "--wait";
    if (waits && mode == "gone-while-waiting") {
        WritePid();
        return 1;
    }
    if (mode == "gone-while-waiting") { // started for the file: the real decoder takes it
        const QByteArray real = qgetenv("KADREL_REAL_DECODER");
        argv[0] = const_cast<char*>(real.constData());
        ::execv(real.constData(), argv);
        return 3;
    }
    if (waits && !imageio::AwaitRequest())
        return 1;
    WritePid();
    if (mode == "crash")
        ::raise(SIGSEGV);
    if (mode.startsWith("preview-then-")) {
        imageio::DecodedWriter preview(4);
        if (!preview.Write(PatternImage(100, 75, QImage::Format_RGB32)))
            return 3;
        (void)!::write(5, "P", 1);
        ::usleep(300000); // long enough for the window to show it
    }
    if (mode.endsWith("hang"))
        for (;;)
            ::pause();
    return 1;
}
