// Runs the benchmarks (on the offscreen platform unless one is set), then prints each target as a
// ratio of two results from the same run.
#include "Ratios.h"

#include "ui/Application.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>

namespace {

// Prints the usual console table and keeps each result by its benchmark name, so that Finalize can
// compare results once all the runs are over.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
                // Seconds for one iteration, whatever unit the benchmark displays: 2 s over 40
                // iterations is kept as 0.05. Aggregates and failed runs are left out, and a
                // repeated name keeps its last run.
                times_[r.benchmark_name()] = r.real_accumulated_time / double(r.iterations);
                for (const auto& [name, c] : r.counters)
                    counters_[r.benchmark_name() + "/" + name] = c.value;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nTargets (ratios within this run):\n");
        for (const bench::Ratio& q : bench::Ratios()) {
            double v = 0;
            // A ratio that names a counter takes that counter's value as it is and ignores the
            // denominator; the others divide two times.
            if (q.counter) {
                auto c = counters_.find(std::string(q.numerator) + "/" + q.counter);
                if (c == counters_.end())
                    continue;
                v = c->second;
            } else {
                // Names must match in full, suffixes such as "/iterations:11" included. A target
                // whose benchmark was filtered out, skipped or misspelt is left out of the list
                // without a word.
                auto a = times_.find(q.numerator), b = times_.find(q.denominator);
                if (a == times_.end() || b == times_.end())
                    continue;
                v = a->second / b->second;
            }
            const bool ok = q.atMost ? v <= q.limit : v >= q.limit;
            std::printf("  %-58s %9.2f  (%s %g) %s\n", q.label, v, q.atMost ? "<=" : ">=", q.limit,
                        ok ? "met" : "NOT MET");
        }
    }

private:
    // Times are keyed by benchmark name, counters by that name, a slash and the counter's name.
    std::map<std::string, double> times_, counters_;
};

} // namespace

int main(int argc, char** argv) {
    // Offscreen unless told otherwise: `make bench` runs the drag steps on Xvfb as well.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt gets a program name only, so the command line's flags go to benchmark::Initialize alone.
    // The application is made before the benchmarks run, since some of them open windows.
    int qtArgc = 1;
    char name[] = "kadrel-bench";
    char* qtArgv[] = {name, nullptr};
    ui::Application app(qtArgc, qtArgv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // A target that is not met shows only in the printed list, not in the exit code.
    return 0;
}
