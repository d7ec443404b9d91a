#pragma once

namespace bench {

// A "Key:  value kB" field of a /proc file of this process (status, smaps_rollup); -1 when
// it is not there.
long ProcKb(const char* key, const char* file = "/proc/self/status");

} // namespace bench
