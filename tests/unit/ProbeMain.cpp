// Opens one file through the image files library and says what came of it, and how much
// memory that took at the peak, so that tests can watch each file in a process of its own,
// under a memory limit and a timeout. With "--through PROGRAM [LARGEST]" first, the file goes
// through that decoder program as the window opens files (shrunk to fit LARGEST, the drawing
// layer's largest side unless given), and the peak is the program's.
#include "base/Exception.h"
#include "open/DecoderProgram.h"
#include "open/Decoding.h"
#include "readers/Decode.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

namespace {

// The drawing layer's largest side.
constexpr int kLargest = 16384;

long long PeakKilobytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool through = (argc == 4 || argc == 5) && std::strcmp(argv[1], "--through") == 0;
    if (argc != 2 && !through)
        return 2;
    const int largest = argc == 5 ? std::atoi(argv[3]) : kLargest;
    const QString path = QString::fromLocal8Bit(argv[argc - 1]);
    try {
        QImage img;
        if (through) {
            opening::SetDecoderProgram(QString::fromLocal8Bit(argv[2]));
            img = opening::Decoding(path, largest, false).Result();
        } else {
            img = decoder::LoadImageFile(path, kLargest);
        }
        std::printf("OK %dx%d\n", img.width(), img.height());
    } catch (const base::Exception& e) {
        std::printf("ERR %s\n", e.Message().toUtf8().constData());
    }
    if (through) {
        opening::SetDecoderProgram({}); // the one waiting ends
        rusage children{};
        ::getrusage(RUSAGE_CHILDREN, &children);
        std::printf("PEAK %ld\n", children.ru_maxrss);
    } else {
        std::printf("PEAK %lld\n", PeakKilobytes());
    }
    return 0;
}
