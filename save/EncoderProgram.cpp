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

const std::vector<QByteArray>& EncoderEnvironment() {
    // OpenMP's threads (libimagequant's) sleep when they have no work, rather than spin on
    // the cores the rest of the encode needs.
    static const std::vector<QByteArray> env{QByteArrayLiteral("OMP_WAIT_POLICY=passive"),
                                             QByteArrayLiteral("GLIBC_TUNABLES=glibc.malloc.hugetlb=1")};
    return env;
}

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
    WaitingEncoders().Prepare(Program(), imageio::kEncoderFirstFreeFd, EncoderEnvironment());
}

pid_t WaitingEncoder() {
    return WaitingEncoders().Waiting();
}

} // namespace saving
