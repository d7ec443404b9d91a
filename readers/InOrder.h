#pragma once

#include <cstddef>
#include <functional>

namespace decoder {

// Jobs 0 to count - 1 on `threads` threads, each thread taking the next job as it is free
// and running work(job, thread); done(n) is called on this thread, in order, as each first
// n jobs have all succeeded. Once a job fails, no thread takes another. Whether every job
// succeeded.
bool InOrderOnEveryCore(size_t count, int threads,
                        const std::function<bool(size_t job, int thread)>& work,
                        const std::function<void(size_t done)>& done);

} // namespace decoder
