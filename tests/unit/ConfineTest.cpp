// The decoder program's confinement, probed from inside by a program that applies the same
// routine and then tries what a file that took over a decoder would, as root and as an
// ordinary user.
#include "Fixtures.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// What the probe printed, and how it ended, run directly or as the user nobody.
struct Probed {
    QByteArray output;
    int exitCode = -1;
    bool crashed = true;
};

Probed RunProbe(bool asNobody, const QString& folder, quint16 port, const QByteArray& name) {
    QStringList args{folder, QString::number(port), QString::fromLatin1(name)};
    QString program = QStringLiteral(KADREL_CONFINE_PROBE);
    // The build tree may lie where nobody cannot reach (under /root): a copy beside the files.
    const QString copy = folder + "/kadrel_confineprobe";
    if (asNobody && (QFile::exists(copy) || QFile::copy(program, copy))) {
        ::chmod(QFile::encodeName(copy).constData(), 0755);
        program = copy;
    }
    if (asNobody) {
        args.prepend(program);
        args = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} + args;
        program = QStandardPaths::findExecutable("setpriv");
    }
    QProcess p;
    p.start(program, args);
    p.waitForFinished(30000);
    return {p.readAllStandardOutput(), p.exitCode(), p.exitStatus() != QProcess::NormalExit};
}

} // namespace

// Every attempt refused, as root and as nobody; a decode still works afterwards.
TEST(Confinement, AProbeInsideReachesNothing) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Readable by anyone, so that only the confinement keeps the probe out.
    ::chmod(QFile::encodeName(dir.path()).constData(), 0777);
    WriteBytes(dir.filePath("planted"), "a secret of the user's\n");
    ::chmod(QFile::encodeName(dir.filePath("planted")).constData(), 0666);
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    const QByteArray abstractName = "kadrel-probe-" + QByteArray::number(::getpid());
    const int abstract = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path + 1, abstractName.constData(), size_t(abstractName.size()));
    ASSERT_EQ(::bind(abstract, reinterpret_cast<sockaddr*>(&at),
                     socklen_t(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size())),
              0);
    ASSERT_EQ(::listen(abstract, 4), 0);

    for (const bool asNobody : {false, true}) {
        SCOPED_TRACE(asNobody ? "as nobody" : "as this user");
        if (asNobody && QStandardPaths::findExecutable("setpriv").isEmpty())
            KADREL_CANNOT_RUN("setpriv (util-linux) is not installed");
        if (asNobody && ::geteuid() != 0) {
            std::printf("only root can run the probe as nobody; this run covers this user\n");
            continue;
        }
        const Probed p = RunProbe(asNobody, dir.path(), listener.serverPort(), abstractName);
        EXPECT_FALSE(p.crashed);
        EXPECT_EQ(p.exitCode, 0) << p.output.toStdString();
        EXPECT_FALSE(p.output.contains("ALLOWED")) << p.output.toStdString();
        EXPECT_TRUE(p.output.contains("decode after confinement: ok")) << p.output.toStdString();
        EXPECT_TRUE(p.output.contains("lower its address-space limit: ok"))
            << p.output.toStdString();
        EXPECT_TRUE(p.output.contains("seccomp: allow-list in force")) << p.output.toStdString();
        EXPECT_TRUE(p.output.contains("capabilities: all dropped")) << p.output.toStdString();
        EXPECT_FALSE(QFile::exists(dir.filePath("created")));
    }
    EXPECT_FALSE(listener.hasPendingConnections());
    ::close(abstract);
}
