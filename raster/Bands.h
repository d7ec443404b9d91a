#pragma once

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace ui {

// Runs `band(top, count)` over rows [top, top + height) split into bands, one thread each,
// on as many cores as there are (at most 8), so that each band has at least `leastWork` of
// the `work` all the rows take (pixels read, say). The bands never overlap; the call
// returns when all have run.
template <class Band>
void InBands(int top, int height, int64_t work, int64_t leastWork, const Band& band) {
    if (height <= 0)
        return;
    const int64_t cores = std::thread::hardware_concurrency();
    const int bands = int(std::clamp<int64_t>(
        std::min<int64_t>({cores, work / std::max<int64_t>(leastWork, 1), height}), 1, 8));
    if (bands == 1) {
        band(top, height);
        return;
    }
    std::vector<std::thread> threads;
    const int each = (height + bands - 1) / bands;
    for (int at = top + each; at < top + height; at += each)
        threads.emplace_back([&band, at, n = std::min(each, top + height - at)] { band(at, n); });
    band(top, std::min(each, height));
    for (std::thread& t : threads)
        t.join();
}

} // namespace ui
