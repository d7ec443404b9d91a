// Opens one file through the image files library and says what came of it, and how much
// memory that took at the peak, so that tests can watch each file in a process of its own,
// under a memory limit and a timeout.
#include "base/Exception.h"
#include "imageio/ImageIO.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>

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
    if (argc != 2)
        return 2;
    try {
        const QImage img = imageio::LoadImageFile(QString::fromLocal8Bit(argv[1]), kLargest);
        std::printf("OK %dx%d\n", img.width(), img.height());
    } catch (const ui::Exception& e) {
        std::printf("ERR %s\n", e.Message().toUtf8().constData());
    }
    std::printf("PEAK %lld\n", PeakKilobytes());
    return 0;
}
