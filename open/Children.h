#pragma once

// Between the decoder processes and the decoding in progress, inside this library.

#include <QByteArray>
#include <QString>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace opening {

QString& Program();
// Starts the decoder program with `args`, descriptor `fds[i].first` as its `fds[i].second`,
// standard output on /dev/null, standard error on a pipe whose reading end goes to
// `errors`, and no other descriptor of the window's: its pid, or -1 when it cannot be
// started, with the reason in `error`.
pid_t Spawn(const std::vector<QByteArray>& args, const std::vector<std::pair<int, int>>& fds,
            int& errors, int* error = nullptr);
// Hands the file to the waiting decoder program, which becomes the child decoding it: its
// process id (and its standard error in `errors`), or -1 when none waits or it cannot take
// the file (then it is ended).
pid_t SendToWaiting(const int (&fds)[4], const QByteArray& path, int maxSide, bool preview,
                    int& errors);
// A descriptor that becomes readable once `pid` has ended; -1 where the kernel has none.
int PidFd(pid_t pid);
// Kills `pid` and reaps it once it has gone, never waiting for it; takes `pidfd` (-1 for
// none).
void EndChild(pid_t pid, int pidfd);
// Reaps the children ended before that have gone since.
void SweepGone();

} // namespace opening
