// A decoder program that misbehaves on purpose, speaking the real one's protocol: how the
// window takes a child that crashes, fails after its preview, or never ends. What it does
// comes from KADREL_FAKE_DECODER; it writes its process id to KADREL_FAKE_PIDFILE.
#include "Fixtures.h"
#include "imageio/Sandbox.h"

#include <QByteArray>
#include <QFile>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

int main() {
    if (const QByteArray pidFile = qgetenv("KADREL_FAKE_PIDFILE"); !pidFile.isEmpty()) {
        QFile f(QString::fromLocal8Bit(pidFile));
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray::number(::getpid()));
    }
    const QByteArray mode = qgetenv("KADREL_FAKE_DECODER");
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
