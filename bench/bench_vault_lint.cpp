// `tovu vault lint` of a 100 MB note of 5 million short lines (some with a tab, a few longer than
// 500 characters), as a process writing to /dev/null, against its floor: lint_floor, a plain
// program that reads the file once and passes over its lines once, printing the same issues. And
// the command's peak resident memory against the size of the file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "ratio_reporter.hpp"
#include "support/temp_config.hpp"

namespace {

using namespace tovu;

struct Note {
    test::TempConfig config;  // the command's own folder, through APPDATA
    fs::path file;
    std::size_t bytes = 0;
};

const Note& note() {
    static Note n;
    static const bool made = [] {
        n.file = n.config.root() / "large.md";
        std::string text;
        text.reserve(105u << 20);
        for (std::size_t i = 0; text.size() < (100u << 20); ++i) {
            if (i % 10000 == 0) {
                for (int k = 0; k < 60; ++k) text += "очень длинная строка ";
            } else {
                text += i % 50 == 0 ? "\t- пункт " : "- пункт ";
                text += std::to_string(i);
            }
            text += '\n';
        }
        test::write_file(n.file, text);
        n.bytes = text.size();
        return true;
    }();
    (void)made;
    return n;
}

std::vector<std::string> tovu_lint() { return {TOVU_CLI, "vault", "lint", note().file.string()}; }
std::vector<std::string> floor_lint() { return {LINT_FLOOR, note().file.string()}; }

void BM_TovuVaultLint(benchmark::State& state) {
    for (auto _ : state) bench::run_quietly(tovu_lint());
}

void BM_LintFloor(benchmark::State& state) {
    for (auto _ : state) bench::run_quietly(floor_lint());
}

BENCHMARK(BM_TovuVaultLint)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_LintFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const ProcessResult ours = run_process(tovu_lint(), {.timeout_seconds = 120});
    const ProcessResult floor = run_process(floor_lint(), {.timeout_seconds = 120});
    if (!ours.ok() || ours.out != floor.out) {
        std::fprintf(stderr, "tovu vault lint and its floor print different issues\n");
        return 1;
    }
    const long kb = bench::peak_kb(tovu_lint());
    tovu::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double floor_ms = reporter.at("BM_LintFloor");
    if (floor_ms > 0) {
        tovu::bench::report_figure("tovu vault lint / a plain C++ pass, 100 MB note",
                                   reporter.at("BM_TovuVaultLint") / floor_ms, 2);
    }
    tovu::bench::report_figure("tovu vault lint peak memory / the file's size, 100 MB note",
                               static_cast<double>(kb) * 1024 / static_cast<double>(note().bytes), 2);
    std::printf("tovu vault lint peak memory %ld kB for a file of %zu bytes (for information)\n", kb, note().bytes);
    return 0;
}
