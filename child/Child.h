#pragma once

// The window's side of a child process (the decoder program, the encoder program): what it
// is started with, one started ahead of need, and its end.

#include <QByteArray>
#include <QString>
#include <mutex>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace child {

void CloseFd(int& fd);

// Starts `args[0]` with `args`, descriptor `fds[i].first` as its `fds[i].second`, standard
// output on /dev/null, standard error on a pipe whose reading end goes to `errors`, no other
// descriptor of the window's and none of its environment: its pid, or -1 when it cannot be
// started, with the reason in `error`. Descriptors from `firstFree` on are closed in it.
// `environment` adds settings of its own ("NAME=value").
pid_t Spawn(const std::vector<QByteArray>& args, const std::vector<std::pair<int, int>>& fds,
            int firstFree, int& errors, int* error = nullptr,
            const std::vector<QByteArray>& environment = {});
// A descriptor that becomes readable once `pid` has ended; -1 where the kernel has none.
int PidFd(pid_t pid);
// Kills `pid` and reaps it once it has gone, never waiting for it; takes `pidfd` (-1 for
// none).
void EndChild(pid_t pid, int pidfd);
// Reaps the children ended before that have gone since.
void SweepGone();
// Whether `pid` has ended, reaped here with its status in `status` (and its peak resident
// memory in kB in `peakKb`, where asked); false while it runs.
bool TryReap(pid_t pid, int& status, long* peakKb = nullptr);

// A child started ahead of need ("program --wait", a socket on descriptor 0) that waits to be
// sent its work: its start-up is done before the person asks for it.
class Standby {
public:
    struct Child {
        pid_t pid = -1;
        int socket = -1;
        int errors = -1; // its standard error
    };
    // Starts one for `program` where none waits; nothing for an empty program.
    void Prepare(const QString& program, int firstFree,
                 const std::vector<QByteArray>& environment = {});
    // The one waiting for `program`, now the caller's; pid -1 when none waits.
    Child Take(const QString& program);
    // Ends the one waiting.
    void End();
    pid_t Waiting() const;

private:
    static void EndOne(Child& c);
    mutable std::mutex lock_;
    Child waiting_;
    QString program_;
};

} // namespace child
