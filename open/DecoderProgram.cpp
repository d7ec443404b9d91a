#include "DecoderProgram.h"

#include "Children.h"
#include "HandedMemory.h"

#include "base/Sanitizers.h"
#include "base/Trace.h"
#include "handover/HandOver.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace opening {

// The hand-over's layouts, writers and readers, as both processes name them.
using namespace imageio;

QString& Program() {
    static QString program;
    return program;
}

namespace {

// The child's environment: nothing of the window's. A sanitized build passes on the
// sanitizers' own options, which a test sets to tell their reports from a refusal.
std::vector<char*> ChildEnvironment() {
    std::vector<char*> env;
    // The trace, when the window's is on, so that both tell where an open's time goes.
    static char trace[] = "KADREL_TRACE=1";
    if (base::Tracing())
        env.push_back(trace);
    // The decoders' large buffers (a progressive JPEG's coefficients, libjxl's planes) on
    // huge pages where the system has them: a fresh small page costs more than the decoder
    // takes to fill it. And every block of a mebibyte or more a mapping of its own, always:
    // malloc otherwise raises that bound as large blocks are freed, and keeps the freed
    // memory of the next ones (a 24 MP HEIC peaked at 264 MiB, with this at 190).
    static char hugePages[] =
        "GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=1048576";
    env.push_back(hugePages);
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

// Starts the decoder program with `args`, descriptor `fds[i].first` as its `fds[i].second`,
// standard output on /dev/null, standard error on a pipe whose reading end goes to
// `errors`, and no other descriptor of the window's: its pid, or -1 when it cannot be
// started, with the reason in `error`.
pid_t Spawn(const std::vector<QByteArray>& args, const std::vector<std::pair<int, int>>& fds,
            int& errors, int* error) {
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
    posix_spawn_file_actions_addclosefrom_np(&actions, kFirstFreeFd);
    std::vector<char*> argv;
    for (const QByteArray& a : args)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);
    std::vector<char*> env = ChildEnvironment();
    pid_t child = -1;
    const int spawned =
        ::posix_spawn(&child, args[0].constData(), &actions, nullptr, argv.data(), env.data());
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
    return child;
}

// A descriptor that becomes readable once `pid` has ended; -1 where the kernel has none.
// (The C library's header for it lacks C linkage in Debian 12.)
int PidFd(pid_t pid) {
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

namespace {

// Children the window has ended and not reaped yet: each is reaped as soon as it has gone,
// never waited for. Where the event loop runs, a child's end descriptor tells when; every
// new decoding sweeps the rest.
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

// Kills `pid` and reaps it once it has gone; takes `pidfd` (-1 for none).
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

namespace {

// The decoder program started ahead of need, waiting on `socket` for a file.
struct Waiting {
    pid_t pid = -1;
    int socket = -1;
    int errors = -1; // its standard error
    QString program;
};

std::mutex waitingLock;
Waiting waiting;

void EndWaiting(Waiting& w) {
    if (w.pid > 0)
        EndChild(w.pid, -1);
    CloseFd(w.socket);
    CloseFd(w.errors);
    w = Waiting{};
}

} // namespace

// Hands the file to the waiting decoder program, which becomes the child decoding it: its
// process id (and its standard error in `errors`), or -1 when none waits or it cannot take
// the file (then it is ended).
pid_t SendToWaiting(const int (&fds)[4], const QByteArray& path, int maxSide, bool preview,
                    int& errors) {
    Waiting w;
    {
        const std::lock_guard<std::mutex> hold(waitingLock);
        if (waiting.pid <= 0 || waiting.program != Program())
            return -1;
        w = std::exchange(waiting, Waiting{});
    }
    if (!SendRequest(w.socket, fds, path, maxSide, preview)) {
        EndWaiting(w); // it died waiting, or the path is too long for a request
        return -1;
    }
    CloseFd(w.socket);
    errors = w.errors;
    return w.pid;
}

void SetDecoderProgram(const QString& path) {
    Waiting old;
    {
        const std::lock_guard<std::mutex> hold(waitingLock);
        Program() = path;
        old = std::exchange(waiting, Waiting{});
    }
    EndWaiting(old);
    PrepareDecoder();
}

void PrepareDecoder() {
    MakeReadyFile();
    const std::lock_guard<std::mutex> hold(waitingLock);
    if (Program().isEmpty() || waiting.pid > 0)
        return;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    const QByteArray program = QFile::encodeName(Program());
    int errors = -1;
    const pid_t pid = Spawn({program, QByteArrayLiteral("--wait")}, {{ends[1], kFileFd}}, errors);
    ::close(ends[1]);
    if (pid <= 0) {
        ::close(ends[0]);
        return;
    }
    waiting = Waiting{pid, ends[0], errors, Program()};
}

pid_t WaitingDecoder() {
    const std::lock_guard<std::mutex> hold(waitingLock);
    return waiting.pid > 0 ? waiting.pid : -1;
}

QString DecoderProgram() {
    return Program();
}

} // namespace opening
