// The window stays live while a request waits on a slow service: it paints, ticks and takes
// typing, shows the step it waits on, and Stop ends the request without replaying anything.
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QListWidget>
#include <QTest>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>

#include "app/app_fixture.hpp"

namespace tovu::test {
namespace {

using namespace std::chrono_literals;

class LiveWindowTest : public WorkspaceAppTest {
protected:
    // Longest gap between the ticks of a 20 ms timer while `until` is false.
    struct Ticks {
        int count = 0;
        qint64 longest_gap_ms = 0;
    };
    Ticks tick_until(const std::function<bool()>& until, int timeout_ms) {
        Ticks ticks;
        QElapsedTimer since_last;
        since_last.start();
        QTimer timer;
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            ++ticks.count;
            ticks.longest_gap_ms = std::max(ticks.longest_gap_ms, since_last.restart());
        });
        timer.start();
        QTest::qWaitFor(until, timeout_ms);
        return ticks;
    }
    void start_send(const std::string& text) {
        widget<QPlainTextEdit>("input")->setPlainText(QString::fromStdString(text));
        click("send_button");
    }
};

TEST_F(LiveWindowTest, SlowAnswerLeavesTheWindowLiveWithItsProgressAndStopButton) {
    env.orvix.enqueue("/api/orvix/ask",
                      {.body = R"({"final_answer": "## Plan\n\n- first\n- second\n\n```\ncode()\n```"})", .delay = 3000ms});
    start_send("slow one");
    // At once (well before the answer): the request's own line, the step waited on, Stop instead of Send.
    EXPECT_TRUE(QTest::qWaitFor([this] { return text_of("chat") == "You: slow one\n"; }, 2000)) << text_of("chat");
    QTest::qWait(50);
    EXPECT_TRUE(text_of("progress_label").starts_with("Waiting for the assistant...")) << text_of("progress_label");
    EXPECT_TRUE(widget<QWidget>("busy_indicator")->isVisibleTo(app.get()));
    EXPECT_EQ(widget<QPushButton>("send_button")->text().toStdString(), "Stop");
    for (const char* name : {"new_conversation_button", "conv_list", "factory_reset_button", "delete_local_button",
                             "policy_button", "add_project_button"}) {
        EXPECT_FALSE(widget<QWidget>(name)->isEnabled()) << name;
        EXPECT_FALSE(widget<QWidget>(name)->toolTip().isEmpty()) << name;
    }
    // The compose field takes the next request meanwhile.
    QTest::keyClicks(widget<QPlainTextEdit>("input"), "next");

    Ticks ticks = tick_until([this] { return !app->request_running(); }, 15000);
    wait_idle();
    EXPECT_GT(ticks.count, 50);
    EXPECT_LT(ticks.longest_gap_ms, 1000);
    EXPECT_EQ(text_of("chat"), "You: slow one\nTOVU: ## Plan\n\n- first\n- second\n\n```\ncode()\n```\n\n");
    // Rendered as Markdown, not shown raw.
    std::string shown = widget<QWidget>("chat")->property("plainText").toString().toStdString();
    EXPECT_EQ(shown.find("## Plan"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Plan"), std::string::npos);
    // The sent request left the field at once; what was typed during the wait stays.
    EXPECT_EQ(text_of("input"), "next");
    EXPECT_EQ(widget<QPushButton>("send_button")->text().toStdString(), "Send");
    EXPECT_FALSE(widget<QWidget>("progress_row")->isVisibleTo(app.get()));
    EXPECT_TRUE(widget<QWidget>("new_conversation_button")->isEnabled());
}

TEST_F(LiveWindowTest, StopEndsTheWaitLongBeforeTheServiceWouldAnswer) {
    env.orvix.enqueue("/api/orvix/ask", {.body = R"({"final_answer": "too late"})", .delay = 5000ms});
    start_send("never mind");
    ASSERT_TRUE(QTest::qWaitFor([this] { return text_of("chat") == "You: never mind\n"; }, 5000));
    QTest::qWait(300);
    QElapsedTimer stop_to_idle;
    stop_to_idle.start();
    click("send_button");  // now Stop
    EXPECT_TRUE(wait_idle(6000));
    EXPECT_LT(stop_to_idle.elapsed(), 3000);
    EXPECT_EQ(text_of("chat"), "You: never mind\n[stopped]\n\n");
    EXPECT_EQ(env.messages(app->sdk, app->current_conversation()),
              (std::vector<std::pair<std::string, std::string>>{{"user", "never mind"}}));
    EXPECT_EQ(widget<QPushButton>("send_button")->text().toStdString(), "Send");
    EXPECT_TRUE(prompts.asked.empty());
    // The field is empty after Stop; Edit puts the request back.
    EXPECT_EQ(text_of("input"), "");
    click("edit_button");
    EXPECT_EQ(text_of("input"), "never mind");
}

TEST_F(LiveWindowTest, StopDuringAToolRoundEndsTheLoopBeforeItsContinueAndKeepsWhatWasStored) {
    Json action = {{"tool", "read_file"}, {"parameters", {{"path", "notes.txt"}}}};
    env.orvix.enqueue("/api/orvix/ask", WorkspaceEnvironment::json_reply(
                                            {{"final_answer", "Let me look"}, {"suggested_actions", {action}}}));
    env.bridge.enqueue("/tool/run", {.body = R"({"success": true, "result": "notes"})", .delay = 1500ms});
    // Esc is a window shortcut: the window must be the active one.
    app->show();
    app->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    start_send("check notes");
    ASSERT_TRUE(QTest::qWaitFor([this] { return text_of("progress_label").starts_with("Round 1 of 5: read_file notes.txt"); }, 10000))
        << text_of("progress_label");
    EXPECT_EQ(text_of("chat"), "You: check notes\nTOVU: Let me look\n\n");

    // Clicks on what is disabled meanwhile are not replayed afterwards.
    QTest::mouseClick(widget<QPushButton>("new_conversation_button"), Qt::LeftButton);
    std::string conversation = app->current_conversation();
    QTest::keyClick(widget<QPlainTextEdit>("input"), Qt::Key_Escape);
    EXPECT_TRUE(wait_idle(10000));
    EXPECT_EQ(text_of("chat"), "You: check notes\nTOVU: Let me look\n\n[stopped]\n\n");
    EXPECT_TRUE(env.orvix.requests_to("/api/orvix/continue").empty());
    EXPECT_EQ(app->current_conversation(), conversation);
    EXPECT_EQ(app->sdk.conversations->list_conversations().size(), 1u);
    EXPECT_EQ(env.messages(app->sdk, conversation),
              (std::vector<std::pair<std::string, std::string>>{{"user", "check notes"}, {"assistant", "Let me look"}}));
    EXPECT_TRUE(prompts.asked.empty());
}

TEST_F(LiveWindowTest, CtrlEnterSendsAndALongAnswerShowsFromItsOwnStart) {
    app->show();
    app->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    send("first");  // a short exchange above, so that the second answer does not start at the top
    std::string answer;
    for (int i = 0; i < 200; ++i) answer += "line " + std::to_string(i) + "\n\n";
    env.orvix.enqueue("/api/orvix/ask", WorkspaceEnvironment::json_reply({{"final_answer", answer}}));
    auto* input = widget<QPlainTextEdit>("input");
    input->setFocus();
    input->setPlainText("second");
    QTest::keyClick(input, Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(app->request_running());
    wait_idle();
    auto* chat = widget<QTextBrowser>("chat");
    QCoreApplication::processEvents();
    std::string top = chat->cursorForPosition(QPoint(4, 4)).block().text().toStdString();
    EXPECT_TRUE(top.starts_with("TOVU: ")) << top;
    EXPECT_GT(chat->verticalScrollBar()->value(), 0);
    EXPECT_LT(chat->verticalScrollBar()->value(), chat->verticalScrollBar()->maximum());
}

TEST_F(LiveWindowTest, ClosingDuringARequestStopsItAndWaitsForTheWorker) {
    Json action = {{"tool", "read_file"}, {"parameters", {{"path", "a.txt"}}}};
    env.orvix.enqueue("/api/orvix/ask", WorkspaceEnvironment::json_reply({{"final_answer", "x"}, {"suggested_actions", {action}}}));
    env.bridge.enqueue("/tool/run", {.body = R"({"success": true})", .delay = 800ms});
    start_send("then close");
    ASSERT_TRUE(QTest::qWaitFor([this] { return text_of("progress_label").starts_with("Round 1"); }, 10000));
    app->close();
    EXPECT_TRUE(env.orvix.requests_to("/api/orvix/continue").empty());
    app.reset();  // nothing of the worker may outlive the window
}

}  // namespace
}  // namespace tovu::test
