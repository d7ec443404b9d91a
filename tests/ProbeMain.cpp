// Opens one file through the program's open path and says what came of it, so the corpus
// test can watch each file in a process of its own, under a memory limit and a timeout.
#include "ui/Codecs.h"
#include "ui/Exception.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    try {
        const QImage img = ui::LoadImageFile(QString::fromLocal8Bit(argv[1]));
        std::printf("OK %dx%d\n", img.width(), img.height());
    } catch (const ui::Exception& e) {
        std::printf("ERR %s\n", e.Message().toUtf8().constData());
    }
    return 0;
}
