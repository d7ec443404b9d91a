/*
 * Writes timed trace lines to standard error. Trace asks Tracing first, so nothing is formatted
 * while the trace is off.
 */
#include "Trace.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace base {

bool Tracing() {
    // Read once, at the first call; later changes to the environment have no effect. A value
    // starting with 0 counts as off.
    static const bool on = [] {
        const char* v = std::getenv(kTraceVariable);
        return v && *v && *v != '0';
    }();
    return on;
}

void Trace(const char* what) {
    if (!Tracing())
        return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // One write, so that lines of two processes on one stream never interleave.
    char line[160];
    // Milliseconds, then the microseconds left over: 12 s and 345678901 ns print as 12345.678.
    const int n = std::snprintf(line, sizeof line, "kadrel-trace %lld.%03ld %d %s\n",
                                static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000,
                                (now.tv_nsec / 1000) % 1000, static_cast<int>(::getpid()), what);
    if (n > 0)
        (void)!::write(2, line,
                       static_cast<size_t>(n < int(sizeof line) ? n : int(sizeof line) - 1));
}

} // namespace base
