#pragma once
// What every benchmark program shares: the console report of Google Benchmark that also keeps each
// run's time, so that a program can print its ratio against the baseline measured in the same run,
// and the one way a figure is printed, which scripts/bench gathers into its table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tovu::bench {

#if defined(__OPTIMIZE__)
inline constexpr bool kOptimised = true;
#else
inline constexpr bool kOptimised = false;
#endif

// Prints "WHAT: FIGURE (aim: at most AIM)". A build without optimisation prints no figure, since
// such a figure says nothing about the optimised program; scripts/bench builds one that does.
inline void report_figure(const std::string& what, double figure, double aim_at_most) {
    if (!kOptimised) {
        std::printf("%s: no figure, built without optimisation (run scripts/bench)\n", what.c_str());
        return;
    }
    std::printf("%s: %.2f (aim: at most %g)\n", what.c_str(), figure, aim_at_most);
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // The adjusted real time of the named run, 0 when it did not run. A bare benchmark name also
    // finds its run when the library appends settings ("BM_Scan/min_time:3.000").
    double at(const std::string& name) const {
        auto it = times_.find(name);
        if (it == times_.end()) {
            it = times_.lower_bound(name + "/");
            if (it != times_.end() && it->first.rfind(name + "/", 0) != 0) it = times_.end();
        }
        return it == times_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace tovu::bench
