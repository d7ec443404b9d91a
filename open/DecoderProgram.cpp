#include "DecoderProgram.h"

#include "Children.h"
#include "HandedMemory.h"

#include "child/Child.h"
#include "handover/HandOver.h"

namespace opening {

// The hand-over's layouts, writers and readers, as both processes name them.
using namespace imageio;

QString& Program() {
    static QString program;
    return program;
}

namespace {

child::Standby& Waiting() {
    static child::Standby standby;
    return standby;
}

} // namespace

pid_t SendToWaiting(const int (&fds)[4], const QByteArray& path, int maxSide, bool preview,
                    int& errors) {
    child::Standby::Child w = Waiting().Take(Program());
    if (w.pid <= 0)
        return -1;
    if (!SendRequest(w.socket, fds, path, maxSide, preview)) {
        // It died waiting, or the path is too long for a request.
        child::EndChild(w.pid, -1);
        child::CloseFd(w.socket);
        child::CloseFd(w.errors);
        return -1;
    }
    child::CloseFd(w.socket);
    errors = w.errors;
    return w.pid;
}

void SetDecoderProgram(const QString& path) {
    Waiting().End();
    Program() = path;
    PrepareDecoder();
}

void PrepareDecoder() {
    MakeReadyFile();
    Waiting().Prepare(Program(), kFirstFreeFd);
}

pid_t WaitingDecoder() {
    return Waiting().Waiting();
}

QString DecoderProgram() {
    return Program();
}

} // namespace opening
