/*
 * Measures processes for the benchmarks: reads memory figures of this process from /proc, times a
 * child from its start to its exit, and takes the median of such times. Failures come back as -1,
 * so callers test the sign before using a figure.
 */
#include "Proc.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace bench {

long ProcKb(const char* key, const char* file) {
    QFile f(QString::fromLatin1(file));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // The key includes its colon: for "VmHWM:", the line "VmHWM:   2048 kB" is cut to "2048 kB"
    // and gives 2048.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qsizetype(std::strlen(key))).trimmed().split(' ').value(0).toLong();
    return -1;
}

double RunProcess(const std::vector<QByteArray>& args, const std::vector<std::pair<int, int>>& fds,
                  bool bare) {
    std::vector<char*> argv;
    for (const QByteArray& a : args)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pairs apply in order, so a target must not be the source of a later pair. The duplicates
    // lose close-on-exec and so reach the child.
    for (const auto& [from, to] : fds)
        posix_spawn_file_actions_adddup2(&actions, from, to);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* none[] = {nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // No PATH search is made, so args[0] must be a path.
    const int spawned =
        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), bare ? none : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took.count() : -1;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Needs at least one value; {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace bench
