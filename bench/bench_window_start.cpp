// The window's start on a database of 10,000 conversations with the oldest one remembered, so
// that it is restored from the list's far end: from launching tovu-workspace to its first paint,
// against launching a program of a bare main window whose list view shows an empty model, both
// offscreen; and against the same launch on an empty database, which shows whether the start grows
// with the conversations. Each side is the median of several launches, alternated so that all see
// the same state of the machine (aim: 1.5 for both).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/window_state.hpp"
#include "clients/tovu_workspace/chat_flow_fixture.hpp"
#include "ratio_reporter.hpp"
#include "tovu_client_sdk/common/process.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace {

constexpr int kConversations = 10000;
constexpr int kRuns = 11;

// Milliseconds from the launch to the first paint the program reports on its standard output.
double launch_to_first_paint(const std::vector<std::string>& argv) {
    const auto launched = std::chrono::steady_clock::now().time_since_epoch();
    const tovu::ProcessResult run = tovu::run_process(argv, {.timeout_seconds = 60});
    if (!run.ok()) throw std::runtime_error(argv[0] + " failed: " + run.err + run.error);
    const long long painted = std::stoll(run.out);
    return static_cast<double>(painted - std::chrono::duration_cast<std::chrono::nanoseconds>(launched).count()) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    tovu::test::WorkspaceEnvironment env;
    auto sdk = tovu::get_sdk();
    std::string oldest;
    for (int i = 0; i < kConversations; ++i) {
        std::string id = sdk.conversations->new_conversation("conversation " + std::to_string(i));
        if (i == 0) oldest = id;
    }
    sdk.conversations->add_message(oldest, "user", "What changed since yesterday?");
    sdk.conversations->add_message(oldest, "assistant", "Three files, all in `src/`.");
    tovu::app::WindowState state;
    state.conversation = oldest;
    state.save(sdk.config_dir);

    const std::vector<std::string> bare_window = {BARE_WINDOW};
    const std::vector<std::string> workspace = {WORKSPACE, "--config-dir", sdk.config_dir.string(), "--report-first-paint"};
    const std::vector<std::string> empty_workspace = {WORKSPACE, "--config-dir", (env.config.root() / "empty").string(),
                                                      "--report-first-paint"};
    // One start of each first, so that none pays for the first load of its libraries, and the
    // empty database is created before it is timed.
    launch_to_first_paint(bare_window);
    launch_to_first_paint(workspace);
    launch_to_first_paint(empty_workspace);
    std::vector<double> bare;
    std::vector<double> full;
    std::vector<double> empty;
    for (int run = 0; run < kRuns; ++run) {
        bare.push_back(launch_to_first_paint(bare_window));
        full.push_back(launch_to_first_paint(workspace));
        empty.push_back(launch_to_first_paint(empty_workspace));
    }
    if (tovu::app::WindowState::load(sdk.config_dir).conversation != oldest) {
        std::fprintf(stderr, "the remembered conversation was not restored\n");
        return 1;
    }
    std::printf("bare window %.2f ms, workspace window %.2f ms, on an empty database %.2f ms (medians of %d launches)\n",
                median(bare), median(full), median(empty), kRuns);
    tovu::bench::report_figure("launch to first paint on 10,000 conversations with the oldest restored / bare window",
                               median(full) / median(bare), 1.5);
    tovu::bench::report_figure("launch to first paint on 10,000 conversations with the oldest restored / on an empty database",
                               median(full) / median(empty), 1.5);
    return 0;
}
