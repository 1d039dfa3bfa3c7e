// The window's start on a database of 10,000 conversations with the oldest one remembered, so
// that it is restored from the list's far end: construction, show and first paint, offscreen,
// against a bare main window whose list view shows an empty model. Each side is the median of
// several starts, alternated so that both see the same state of the machine (aim: 1.5).
#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QMainWindow>
#include <QStringListModel>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/prompts.hpp"
#include "app/window_state.hpp"
#include "app/workspace_app.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "quiet_prompts.hpp"
#include "ratio_reporter.hpp"
#include "clients/tovu_workspace/chat_flow_fixture.hpp"

namespace {

using tovu::bench::QuietPrompts;
constexpr int kConversations = 10000;
constexpr int kRuns = 9;

// Until the window has been painted once; the offscreen platform paints on the exposure.
double shown_and_painted(QWidget& window, const QElapsedTimer& clock) {
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) std::fprintf(stderr, "window not exposed\n");
    window.repaint();
    QApplication::processEvents();
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

double bare_start() {
    QElapsedTimer clock;
    clock.start();
    QMainWindow window;
    QStringListModel model;
    auto* list = new QListView;
    list->setModel(&model);
    window.setCentralWidget(list);
    window.resize(1200, 800);
    return shown_and_painted(window, clock);
}

double window_start(QuietPrompts& prompts) {
    QElapsedTimer clock;
    clock.start();
    tovu::app::WorkspaceApp window(tovu::get_sdk(), prompts);
    double ms = shown_and_painted(window, clock);
    if (window.current_conversation().empty()) std::fprintf(stderr, "the remembered conversation was not restored\n");
    return ms;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    tovu::test::WorkspaceEnvironment env;
    QuietPrompts prompts;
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

    // One start of each first, so that neither side pays for the first load of fonts and styles.
    bare_start();
    window_start(prompts);
    std::vector<double> bare;
    std::vector<double> full;
    for (int run = 0; run < kRuns; ++run) {
        bare.push_back(bare_start());
        full.push_back(window_start(prompts));
    }
    std::printf("bare window %.2f ms, workspace window %.2f ms (medians of %d)\n", median(bare), median(full), kRuns);
    tovu::bench::report_figure("window start on 10,000 conversations with the oldest restored / bare window",
                               median(full) / median(bare), 1.5);
    return 0;
}
