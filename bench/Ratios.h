#pragma once

#include <vector>

namespace bench {

// A target: time of `numerator` over time of `denominator`, at most or at least `limit`; or,
// with `counter`, that counter of `numerator`, a ratio the benchmark measured itself.
struct Ratio {
    const char* label;
    const char* numerator;
    const char* denominator;
    double limit;
    bool atMost;
    const char* counter = nullptr;
};

std::vector<Ratio>& Ratios();

struct AddRatio {
    explicit AddRatio(Ratio r) { Ratios().push_back(r); }
};

} // namespace bench
