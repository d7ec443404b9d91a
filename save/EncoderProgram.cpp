#include "EncoderProgram.h"

#include "Saving.h"

#include "child/Child.h"
#include "handover/Trim.h"

namespace saving {

namespace {

QString& Program() {
    static QString program;
    return program;
}

} // namespace

child::Standby& WaitingEncoders() {
    static child::Standby standby;
    return standby;
}

void SetEncoderProgram(const QString& path) {
    WaitingEncoders().End();
    Program() = path;
}

QString EncoderProgram() {
    return Program();
}

void PrepareEncoder() {
    WaitingEncoders().Prepare(Program(), imageio::kEncoderFirstFreeFd);
}

pid_t WaitingEncoder() {
    return WaitingEncoders().Waiting();
}

} // namespace saving
