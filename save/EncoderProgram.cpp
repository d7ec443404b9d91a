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
    // the cores the rest of the encode needs. And malloc as it comes, not the decoder's
    // settings: a mapping of its own for every large block made each of libjxl's buffers
    // fault in page by page (1.3 times cjxl's time), and huge pages cost x265 more to clear
    // than they save (1.17 times heif-enc's at 100 MP, 0.98 without).
    static const std::vector<QByteArray> env{
        QByteArrayLiteral("OMP_WAIT_POLICY=passive"),
        QByteArrayLiteral("GLIBC_TUNABLES=glibc.malloc.hugetlb=0")};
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
