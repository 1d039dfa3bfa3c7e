// The window's start, as a person meets it: from launching tovu-workspace to its first paint, on a
// virtual X display of the benchmark's own, so that the text is drawn with real fonts.
//
// Every side runs on a copy of the year-of-use database (100,000 conversations, one of them of
// 100,000 messages), with a remembered conversation that lies at the list's far end. Its floors:
// - a bare main window of the same size whose list shows text and whose status line shows a
//   word: the toolkit's own start, its fonts and its first paint, which no window can go below
//   (aim: 1.5, the short conversation restored);
// - the same window on an empty database: whatever grows with the store shows as the difference
//   (aim: 1.25);
// - the same window with a short conversation restored, against the 100,000-message one: what
//   grows with the shown conversation (aim: 1.5).
// The copy's search index is first brought up to date: the program indexes what it writes, so a
// year of use finds it current, while the generator writes its rows behind the program's back (a
// first catch-up over a million messages would run beside every start).
// Each side is the median of several launches, alternated so that all meet the same state of the
// machine.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/window_state.hpp"
#include "fixture/year_of_use.hpp"
#include "ratio_reporter.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/process.hpp"
#include "xvfb_display.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 11;

// Milliseconds from the launch to the first paint the program reports on its standard output.
double launch_to_first_paint(const std::vector<std::string>& argv) {
    const auto launched = std::chrono::steady_clock::now().time_since_epoch();
    const tovu::ProcessResult run = tovu::run_process(argv, {.timeout_seconds = 120});
    if (!run.ok()) throw std::runtime_error(argv[0] + " failed: " + run.err + run.error);
    const long long painted = std::stoll(run.out);
    return static_cast<double>(painted - std::chrono::duration_cast<std::chrono::nanoseconds>(launched).count()) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The window started on `config` with `conversation` remembered as the current one.
struct Start {
    fs::path config;
    std::string conversation;
    std::vector<double> times;

    double launch() {
        if (!conversation.empty()) {
            tovu::app::WindowState state;
            state.conversation = conversation;
            state.save(config);
        }
        return launch_to_first_paint({WORKSPACE, "--config-dir", tovu::path_text(config), "--report-first-paint"});
    }
};

}  // namespace

int main() {
    try {
        tovu::bench::XvfbDisplay display;
        const tovu::bench::YearOfUseFixture& fixture = tovu::bench::year_of_use_fixture();
        tovu::test::TempDir temp;
        // The window writes at its start (its global vault, the remembered state): the fixture stays as made.
        const fs::path config = temp.path() / "year";
        tovu::bench::copy_config(fixture.config, config);
        const tovu::ProcessResult indexed =
            tovu::run_process({TOVU_CLI, "--config-dir", tovu::path_text(config), "search", "build"}, {.timeout_seconds = 600});
        if (!indexed.ok()) throw std::runtime_error("the search index was not brought up to date: " + indexed.err);

        const std::vector<std::string> bare_window = {BARE_WINDOW};
        std::vector<double> bare;
        Start short_one{.config = config, .conversation = fixture.ids.short_conversation, .times = {}};
        Start long_one{.config = config, .conversation = fixture.ids.long_conversation, .times = {}};
        Start empty{.config = temp.path() / "empty", .conversation = {}, .times = {}};
        // One start of each first, so that none pays for the first load of its libraries or files,
        // and the empty database and the global vaults are made before anything is timed.
        launch_to_first_paint(bare_window);
        short_one.launch();
        long_one.launch();
        empty.launch();
        for (int run = 0; run < kRuns; ++run) {
            bare.push_back(launch_to_first_paint(bare_window));
            for (Start* start : {&short_one, &empty, &long_one}) start->times.push_back(start->launch());
        }
        if (tovu::app::WindowState::load(config).conversation != fixture.ids.long_conversation) {
            std::fprintf(stderr, "the remembered conversation was not restored\n");
            return 1;
        }
        std::printf("on %s: bare window %.2f ms; workspace window, short conversation %.2f ms, 100,000 messages %.2f ms, "
                    "empty database %.2f ms (medians of %d launches)\n",
                    display.display().c_str(), median(bare), median(short_one.times), median(long_one.times),
                    median(empty.times), kRuns);
        const double shown = median(short_one.times);
        tovu::bench::report_figure("window launch to first paint on the year of use / bare window", shown / median(bare), 1.5);
        tovu::bench::report_figure("window launch to first paint on the year of use / on an empty database",
                                   shown / median(empty.times), 1.25);
        tovu::bench::report_figure("window launch to first paint, 100,000-message conversation restored / short one",
                                   median(long_one.times) / shown, 1.5);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
