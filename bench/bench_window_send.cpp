// The window while a request runs: the longest gap between the ticks of a GUI timer during a send
// with five tool rounds (aim: under 50 ms), and the time from Stop to an idle window while the
// assistant has not answered yet (aim: under a second); and the longest gap during a factory reset
// of a global vault of some 200 MB (aim: under 50 ms); and the longest gap while browsing a vault
// of 5,000 notes: reading it, opening notes, following their links and searching (aim: under
// 50 ms). The real window runs offscreen against
// loopback servers that answer after a delay; each figure is the worst of several runs.
#include <QApplication>
#include <QLineEdit>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "app/note_browser.hpp"
#include "app/prompts.hpp"
#include "app/search_box.hpp"
#include "app/vault_tab.hpp"
#include "app/workspace_app.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "quiet_prompts.hpp"
#include "ratio_reporter.hpp"
#include "clients/tovu_workspace/chat_flow_fixture.hpp"

namespace {

using tovu::bench::QuietPrompts;
using namespace std::chrono_literals;
using tovu::Json;
using tovu::test::ScriptedReply;
using tovu::test::WorkspaceEnvironment;

constexpr int kRuns = 5;
constexpr int kTickMs = 5;

// A Markdown answer of a few kilobytes, so that rendering it is part of what the GUI thread does.
std::string long_answer() {
    std::string text = "## Findings\n\n";
    for (int i = 0; i < 40; ++i) text += "- item " + std::to_string(i) + " with `code` and **bold** text\n";
    text += "\n```\nint main() { return 0; }\n```\n";
    return text;
}

ScriptedReply reply(const Json& body, std::chrono::milliseconds delay) {
    return {.body = body.dump(), .delay = delay};
}

struct Window {
    WorkspaceEnvironment env;
    // What is on disk before the window starts, as for a vault the window finds at its start.
    bool prepared;
    QuietPrompts prompts;
    std::unique_ptr<tovu::app::WorkspaceApp> app = std::make_unique<tovu::app::WorkspaceApp>(tovu::get_sdk(), prompts);

    // Shown and painted once, so that the first paint of the whole window is not counted as a gap.
    explicit Window(const std::function<void(const std::filesystem::path& config)>& prepare = {})
        : prepared((prepare ? prepare(env.config.config()) : void(), true)) {
        app->show();
        QTest::qWaitForWindowExposed(app.get());
        QTest::qWait(200);
    }
    void send(const char* text) {
        app->findChild<QPlainTextEdit*>("input")->setPlainText(text);
        app->findChild<QPushButton*>("send_button")->click();
    }
};

// The longest gap between the ticks of a GUI timer from its making on.
struct GapMeter {
    GapMeter() {
        timer.setInterval(kTickMs);
        QObject::connect(&timer, &QTimer::timeout, [this] { longest = std::max(longest, since_tick.restart()); });
        since_tick.start();
        timer.start();
    }
    qint64 longest = 0;
    QElapsedTimer since_tick;
    QTimer timer;
};

// Longest gap between timer ticks from the press of Send to the end of the request, in ms.
double longest_gap_during_tool_rounds() {
    Window window;
    Json action = {{"tool", "read_file"}, {"parameters", {{"path", "notes.txt"}}}};
    window.env.orvix.enqueue("/api/orvix/ask",
                             reply({{"final_answer", long_answer()}, {"suggested_actions", {action}}}, 150ms));
    for (int round = 1; round <= 5; ++round) {
        window.env.orvix.enqueue("/api/orvix/continue",
                                 reply({{"final_answer", "round"}, {"suggested_actions", {action}}, {"analysis", long_answer()}}, 150ms));
    }
    window.env.bridge.set_default("/tool/run", reply({{"success", true}, {"result", "notes"}}, 50ms));

    GapMeter gaps;
    window.send("five rounds");
    if (!QTest::qWaitFor([&] { return !window.app->request_running(); }, 60000)) {
        std::fprintf(stderr, "the send with five rounds did not end\n");
        return 1e9;
    }
    if (window.env.orvix.requests_to("/api/orvix/continue").size() != 5) {
        std::fprintf(stderr, "expected five continues\n");
        return 1e9;
    }
    return static_cast<double>(gaps.longest);
}

// Time from pressing Stop during a long wait to the window being idle, in ms.
double stop_to_idle() {
    Window window;
    window.env.orvix.enqueue("/api/orvix/ask", reply({{"final_answer", "late"}}, 3000ms));
    window.send("to be stopped");
    QTest::qWait(300);
    QElapsedTimer clock;
    clock.start();
    window.app->findChild<QPushButton*>("send_button")->click();
    if (!QTest::qWaitFor([&] { return !window.app->request_running(); }, 20000)) return 1e9;
    return static_cast<double>(clock.elapsed());
}

// Longest gap between timer ticks from the confirmed factory reset of a large vault to its end, in ms.
double longest_gap_during_factory_reset() {
    Window window;
    const auto wiki = window.env.config.config() / "vault" / "global" / "wiki" / "bulk";
    const std::string body(100 * 1024, 'x');
    for (int i = 0; i < 2000; ++i) tovu::test::write_file(wiki / ("note" + std::to_string(i) + ".md"), body);
    window.prompts.answer_yes = true;
    GapMeter gaps;
    window.app->findChild<QPushButton*>("factory_reset_button")->click();
    if (!QTest::qWaitFor([&] { return !window.app->vault_tab().resetting(); }, 120000)) return 1e9;
    if (std::filesystem::exists(wiki)) {
        std::fprintf(stderr, "the factory reset left the vault in place\n");
        return 1e9;
    }
    return static_cast<double>(gaps.longest);
}

// Longest gap between timer ticks while browsing a vault of many linked notes, in ms: the notes
// read, twenty notes opened and a link of each followed, then five searches typed and answered.
double longest_gap_while_browsing() {
    constexpr int kNotes = 5000;
    Window window([&](const std::filesystem::path& config) {
        const auto wiki = config / "vault" / "global" / "wiki";
        for (int i = 0; i < kNotes; ++i) {
            std::string text = "# Note " + std::to_string(i) + "\n\nSee [[n" + std::to_string((i * 7 + 1) % kNotes) +
                               "]] and [[n" + std::to_string((i * 13 + 5) % kNotes) + "]].\n\n";
            for (int line = 0; line < 20; ++line) text += "- a line about topic" + std::to_string((i + line) % 97) + " and more\n";
            text += "\n```bash\nmake all\n```\n";
            tovu::test::write_file(wiki / ("folder" + std::to_string(i % 50)) / ("n" + std::to_string(i) + ".md"), text);
        }
    });
    const auto root = window.env.config.config() / "vault" / "global";
    auto* browser = window.app->vault_tab().browser();
    GapMeter gaps;
    window.app->findChild<QPushButton*>("notes_button")->click();
    if (!QTest::qWaitFor([&] { return !browser->reading() && browser->graph().nodes().size() >= kNotes; }, 120000)) {
        std::fprintf(stderr, "the notes were not read\n");
        return 1e9;
    }
    for (int i = 0; i < 20; ++i) {
        const int n = i * 241 % kNotes;
        browser->open_note(root, "wiki/folder" + std::to_string(n % 50) + "/n" + std::to_string(n) + ".md");
        QTest::qWait(10);
        browser->follow("note:n" + QString::number((n * 7 + 1) % kNotes));
        QTest::qWait(10);
    }
    if (browser->open_path().empty()) {
        std::fprintf(stderr, "no note opened\n");
        return 1e9;
    }
    window.app->open_search();
    tovu::app::SearchBox* box = window.app->search_box();
    for (const char* words : {"topic1", "topic42 line", "note", "make", "topic9"}) {
        box->findChild<QLineEdit*>("search_field")->setText(words);
        box->search_now();
        if (!QTest::qWaitFor([&] { return !box->searching(); }, 120000)) return 1e9;
        if (box->hits().empty()) {
            std::fprintf(stderr, "nothing found for %s\n", words);
            return 1e9;
        }
    }
    return static_cast<double>(gaps.longest);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    double gap = 0;
    double stop = 0;
    for (int run = 0; run < kRuns; ++run) {
        gap = std::max(gap, longest_gap_during_tool_rounds());
        stop = std::max(stop, stop_to_idle());
    }
    tovu::bench::report_figure("window, longest GUI timer gap in a send with five tool rounds (ms)", gap, 50);
    tovu::bench::report_figure("window, Stop to idle while the assistant has not answered (ms)", stop, 1000);
    double reset = 0;
    for (int run = 0; run < 2; ++run) reset = std::max(reset, longest_gap_during_factory_reset());
    tovu::bench::report_figure("window, longest GUI timer gap in a factory reset of a 200 MB vault (ms)", reset, 50);
    double browsing = 0;
    for (int run = 0; run < 2; ++run) browsing = std::max(browsing, longest_gap_while_browsing());
    tovu::bench::report_figure("window, longest GUI timer gap browsing and searching 5,000 notes (ms)", browsing, 50);
    return 0;
}
