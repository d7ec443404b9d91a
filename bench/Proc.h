#pragma once

#include <QByteArray>
#include <utility>
#include <vector>

namespace bench {

// A "Key:  value kB" field of a /proc file of this process (status, smaps_rollup); -1 when
// it is not there.
long ProcKb(const char* key, const char* file = "/proc/self/status");

// Runs `args` as a process with its output to /dev/null, descriptor `fds[i].first` as its
// `fds[i].second`, in this environment or (`bare`) none, as the window starts the decoder
// program: its wall time in seconds, or a negative number when it cannot start or fails.
double RunProcess(const std::vector<QByteArray>& args,
                  const std::vector<std::pair<int, int>>& fds = {}, bool bare = false);
double Median(std::vector<double> v);

} // namespace bench
