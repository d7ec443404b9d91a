#include "Child.h"

#include "base/Sanitizers.h"
#include "base/Trace.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace child {

void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

namespace {

// The child's environment: nothing of the window's. A sanitized build passes on the
// sanitizers' own options, which a test sets to tell their reports from a refusal.
std::vector<char*> ChildEnvironment(const std::vector<QByteArray>& extra) {
    std::vector<char*> env;
    // The trace, when the window's is on, so that both tell where the time goes.
    static char trace[] = "KADREL_TRACE=1";
    if (base::Tracing())
        env.push_back(trace);
    // The codecs' large buffers (a progressive JPEG's coefficients, libjxl's planes) on
    // huge pages where the system has them: a fresh small page costs more than the codec
    // takes to fill it. And every block of a mebibyte or more a mapping of its own, always:
    // malloc otherwise raises that bound as large blocks are freed, and keeps the freed
    // memory of the next ones (a 24 MP HEIC peaked at 264 MiB, with this at 190).
    static char hugePages[] =
        "GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=1048576";
    // A child's own allocator settings, where it has them, in place of these.
    const bool own = std::any_of(extra.begin(), extra.end(), [](const QByteArray& e) {
        return e.startsWith("GLIBC_TUNABLES=");
    });
    if (!own)
        env.push_back(hugePages);
    for (const QByteArray& e : extra)
        env.push_back(const_cast<char*>(e.constData()));
#if KADREL_UNDER_ASAN
    for (char** e = environ; *e; ++e)
        for (const char* name : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="})
            if (std::strncmp(*e, name, std::strlen(name)) == 0)
                env.push_back(*e);
#endif
    env.push_back(nullptr);
    return env;
}

} // namespace

pid_t Spawn(const std::vector<QByteArray>& args, const std::vector<std::pair<int, int>>& fds,
            int firstFree, int& errors, int* error, const std::vector<QByteArray>& environment) {
    int said[2] = {-1, -1};
    if (::pipe2(said, O_CLOEXEC) != 0) {
        if (error)
            *error = errno;
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const auto& [from, to] : fds)
        posix_spawn_file_actions_adddup2(&actions, from, to);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Not the window's own: a child could write to the person's terminal through it, or
    // change the file description it shares.
    posix_spawn_file_actions_adddup2(&actions, said[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, firstFree);
    std::vector<char*> argv;
    for (const QByteArray& a : args)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);
    std::vector<char*> env = ChildEnvironment(environment);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, args[0].constData(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(said[1]);
    if (error)
        *error = spawned;
    if (spawned != 0) {
        ::close(said[0]);
        return -1;
    }
    ::fcntl(said[0], F_SETFL, O_NONBLOCK);
    errors = said[0];
    return pid;
}

// (The C library's header for it lacks C linkage in Debian 12.)
int PidFd(pid_t pid) {
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

bool TryReap(pid_t pid, int& status, long* peakKb) {
    rusage used{};
    pid_t r;
    do
        r = ::wait4(pid, &status, WNOHANG, &used);
    while (r < 0 && errno == EINTR);
    if (r == pid && peakKb)
        *peakKb = used.ru_maxrss;
    return r == pid;
}

namespace {

// Children the window has ended and not reaped yet: each is reaped as soon as it has gone,
// never waited for. Where the event loop runs, a child's end descriptor tells when; every
// new child sweeps the rest.
struct Gone {
    pid_t pid;
    int pidfd;
    QPointer<QSocketNotifier> notifier; // the application's, gone with it
};
std::mutex goneLock;
std::vector<Gone> gone;

bool Reaped(pid_t pid) {
    for (;;) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r < 0 && errno == EINTR)
            continue;
        return r == pid || (r < 0 && errno == ECHILD);
    }
}

} // namespace

void SweepGone() {
    const std::lock_guard<std::mutex> hold(goneLock);
    std::erase_if(gone, [](Gone& g) {
        if (!Reaped(g.pid))
            return false;
        if (g.notifier) {
            if (g.notifier->thread() == QThread::currentThread())
                g.notifier->setEnabled(false);
            g.notifier->deleteLater(); // it may be the one whose signal runs now
        }
        CloseFd(g.pidfd);
        return true;
    });
}

void EndChild(pid_t pid, int pidfd) {
    ::kill(pid, SIGKILL);
    if (pidfd < 0)
        pidfd = PidFd(pid);
    QSocketNotifier* notifier = nullptr;
    QCoreApplication* app = QCoreApplication::instance();
    if (pidfd >= 0 && app && QThread::currentThread() == app->thread()) {
        notifier = new QSocketNotifier(pidfd, QSocketNotifier::Read, app);
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { SweepGone(); });
    }
    {
        const std::lock_guard<std::mutex> hold(goneLock);
        gone.push_back({pid, pidfd, notifier});
    }
    SweepGone();
}

void Standby::EndOne(Child& c) {
    if (c.pid > 0)
        EndChild(c.pid, -1);
    CloseFd(c.socket);
    CloseFd(c.errors);
    c = Child{};
}

void Standby::Prepare(const QString& program, int firstFree,
                      const std::vector<QByteArray>& environment) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (program.isEmpty())
        return;
    if (waiting_.pid > 0 && program_ == program)
        return;
    EndOne(waiting_);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    int errors = -1;
    base::Trace("window: child to wait started");
    const pid_t pid = Spawn({QFile::encodeName(program), QByteArrayLiteral("--wait")},
                            {{ends[1], 0}}, firstFree, errors, nullptr, environment);
    ::close(ends[1]);
    if (pid <= 0) {
        ::close(ends[0]);
        return;
    }
    waiting_ = Child{pid, ends[0], errors};
    program_ = program;
}

Standby::Child Standby::Take(const QString& program) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (waiting_.pid <= 0 || program_ != program)
        return {};
    return std::exchange(waiting_, Child{});
}

void Standby::End() {
    Child old;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        old = std::exchange(waiting_, Child{});
    }
    EndOne(old);
}

pid_t Standby::Waiting() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return waiting_.pid > 0 ? waiting_.pid : -1;
}

} // namespace child
