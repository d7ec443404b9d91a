// An encoder program that misbehaves on purpose, speaking the real one's protocol: how the
// window takes a child that crashes halfway, never ends, writes garbage and says it saved, or
// writes less than it says. What it does comes from the name it is started by (a link named
// after the mode, made by the test): the window gives a child none of its environment.
#include "handover/HandOver.h"
#include "handover/Request.h"
#include "handover/Trim.h"

#include <QByteArray>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

using namespace imageio;

void Write(const QByteArray& bytes) {
    (void)!::pwrite(kSavedFd, bytes.constData(), size_t(bytes.size()), 0);
}

void Saved(int64_t bytes) {
    TellProgress(kSaveProgressFd, {kSaved, 1, 1, int32_t(QImage::Format_RGB32), bytes, 1, 0});
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--wait") == 0 && !AwaitSave())
        return kExitEncoderMisused;
    const QByteArray name(argv[0]);
    const QByteArray mode = name.mid(name.lastIndexOf('/') + 1);
    const QByteArray png("\x89PNG\r\n\x1a\n", 8);
    if (mode == "crash") {
        Write(png + QByteArray(4096, 'x')); // halfway, then a fault in a library
        ::raise(SIGSEGV);
    } else if (mode == "hang") {
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(60));
    } else if (mode == "garbage") {
        const QByteArray junk(8192, '\x5a');
        Write(junk);
        Saved(junk.size());
    } else if (mode == "short") {
        Write(png + QByteArray(100, 'x'));
        Saved(png.size() + 5000); // says more than it wrote
    } else if (mode == "silent-success") {
        Write(png + QByteArray(100, 'x')); // never says what it wrote
    } else {
        return kExitEncoderMisused;
    }
    return kExitEncoded;
}
