/*
 * Worker threads claim job numbers from a shared counter and mark each success, while the calling
 * thread sleeps until woken, then reports how far the unbroken run of successes from job 0
 * reaches. One mutex guards the marks and the count of running workers.
 */
#include "InOrder.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace decoder {

bool InOrderOnEveryCore(size_t count, int threads,
                        const std::function<bool(size_t job, int thread)>& work,
                        const std::function<void(size_t done)>& done) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<char> finished(count, 0);
    int running = threads;
    const auto run = [&](int thread) {
        for (size_t k; !failed && (k = next.fetch_add(1)) < count;) {
            const bool ok = work(k, thread);
            const std::lock_guard<std::mutex> hold(lock);
            if (!ok) {
                failed = true;
                break;
            }
            finished[k] = 1;
            changed.notify_one();
        }
        const std::lock_guard<std::mutex> hold(lock);
        --running;
        changed.notify_one();
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(run, t);
    {
        std::unique_lock<std::mutex> hold(lock);
        for (size_t told = 0;;) {
            size_t prefix = told;
            while (prefix < count && finished[prefix])
                ++prefix;
            // With jobs 0 and 2 finished the prefix is 1; when job 1 follows, it jumps to 3 and
            // one call reports both.
            if (prefix > told && !failed) {
                told = prefix;
                // Workers can record results while the callback runs, so the marks are scanned
                // again before any wait.
                hold.unlock();
                done(told);
                hold.lock();
                continue;
            }
            if (running == 0)
                break;
            changed.wait(hold);
        }
    }
    for (std::thread& t : pool)
        t.join();
    return !failed;
}

} // namespace decoder
