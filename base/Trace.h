#pragma once

// Moments of an open (the file chosen, the child started, rows handed over, the first
// paint...), written to standard error with the monotonic clock when KADREL_TRACE is set, so
// that the window's and the decoder program's lines can be put side by side. Off by default:
// then each call is one test of a flag.
namespace base {

bool Tracing();
// One line: "kadrel-trace <ms> <pid> <what>".
void Trace(const char* what);
// The same for a line put together only when the trace is on.
template <class Make> void TraceMade(Make&& make) {
    if (Tracing())
        Trace(make().toUtf8().constData());
}
// The variable's name, for passing it on to the decoder program.
inline constexpr char kTraceVariable[] = "KADREL_TRACE";

} // namespace base
