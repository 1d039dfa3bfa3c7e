// The window's approver: a held tool request waits on its worker for the "Approve action" dialog,
// whose Deny is the default and Esc denies; Stop ends the wait and the dialog.
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QLineEdit>
#include <QTest>

#include <future>
#include <thread>

#include "app/app_fixture.hpp"
#include "app/approval_dialog.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/values.hpp"

namespace tovu::test {
namespace {

const ApprovalRequest kRequest{
    .tool = "execute_command",
    .parameters = {{"command", "rm -rf build && make"}, {"cwd", "/work/proj"}},
    .working_folder = "/work/proj",
    .reason = "execute_commands needs confirmation in confirm_each mode",
    .rule = "confirmation",
};

// Plays both sides of an approval: approve() blocks on worker_ while the test's own thread, which
// is the window's, keeps turning events and presses buttons. One question at a time: worker_ must
// be joined before the next ask(), since assigning to a running std::thread ends the program.
class ApprovalTest : public WorkspaceAppTest {
protected:
    // Asks on a worker thread, as the tool runner does, and returns the dialog once it is open.
    app::ApprovalDialog* ask(std::future<bool>& answer) {
        // The task carries the result or an exception over to the future. Thrown on a bare thread,
        // CancelledError would end the program instead of reaching the test.
        std::packaged_task<bool()> task([this] { return app->approver().approve(kRequest); });
        // Taken before the task is moved into the thread, after which it has no future to give.
        answer = task.get_future();
        worker_ = std::thread(std::move(task));
        app::ApprovalDialog* dialog = nullptr;
        // The dialog is made in response to the worker's call, so it is looked for again and again
        // while events run. After five seconds without one the result is null, which the tests
        // assert against.
        QTest::qWaitFor([&] { return (dialog = app->findChild<app::ApprovalDialog*>()) != nullptr; }, 5000);
        return dialog;
    }
    void TearDown() override {
        // Covers a test that ended early, before its own join. The worker uses the window's
        // approver, so it has to end before the base class destroys the window.
        if (worker_.joinable()) worker_.join();
        WorkspaceAppTest::TearDown();
    }
    bool answer_within(std::future<bool>& answer) {
        // Polls with a zero wait, because blocking in get() would stop the event loop that the
        // dialog needs to pass on its answer.
        QTest::qWaitFor([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000);
        worker_.join();
        return answer.get();
    }
    std::thread worker_;
};

TEST_F(ApprovalTest, ShowsTheRequestInFullAndDenyIsTheDefault) {
    std::future<bool> answer;
    auto* dialog = ask(answer);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle().toStdString(), "Approve action");
    EXPECT_NE(dialog->findChild<QLabel*>("approval_tool")->text().indexOf("execute_command"), -1);
    // A box made after the window started passes Tab on like the window's own.
    EXPECT_TRUE(dialog->findChild<QPlainTextEdit*>("approval_parameters")->tabChangesFocus());
    std::string parameters = dialog->findChild<QPlainTextEdit*>("approval_parameters")->toPlainText().toStdString();
    EXPECT_NE(parameters.find("rm -rf build && make"), std::string::npos) << parameters;
    EXPECT_NE(dialog->findChild<QLabel*>("approval_folder")->text().indexOf("/work/proj"), -1);
    EXPECT_NE(dialog->findChild<QLabel*>("approval_reason")->text().indexOf("confirm_each"), -1);
    // The rule of the policy that held it, as the audit entry names it.
    ASSERT_NE(dialog->findChild<QLabel*>("approval_rule"), nullptr);
    EXPECT_NE(dialog->findChild<QLabel*>("approval_rule")->text().indexOf("confirmation"), -1);
    EXPECT_TRUE(dialog->findChild<QPushButton*>("deny_button")->isDefault());
    EXPECT_FALSE(dialog->findChild<QPushButton*>("run_once_button")->isDefault());
    // The window keeps answering while the question is open.
    QTest::qWait(100);
    EXPECT_TRUE(dialog->isVisible());

    // Return takes the default: Deny.
    QTest::keyClick(dialog, Qt::Key_Return);
    EXPECT_FALSE(answer_within(answer));
}

TEST_F(ApprovalTest, RunOnceApprovesAndEscDenies) {
    std::future<bool> answer;
    auto* dialog = ask(answer);
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QPushButton*>("run_once_button")->click();
    EXPECT_TRUE(answer_within(answer));
    // Deletes the closed dialog, as the next ask() searches by type and could otherwise return the
    // old one.
    flush_deletes();

    dialog = ask(answer);
    ASSERT_NE(dialog, nullptr);
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_FALSE(answer_within(answer));
}

TEST_F(ApprovalTest, StopWhileTheQuestionIsOpenEndsTheWaitAndTheDialog) {
    CancelHandle cancel = make_cancel_handle();
    // Set before the question is asked, so that the waiting approve() has this handle to watch.
    app->approver().set_cancel(cancel);
    std::future<bool> answer;
    // The dialog may be deleted while events run below. QPointer then turns null, where a plain
    // pointer would dangle.
    QPointer<app::ApprovalDialog> dialog = ask(answer);
    ASSERT_NE(dialog, nullptr);
    cancel->cancel();
    // The same steps as answer_within, written out so that get() alone stands inside EXPECT_THROW.
    QTest::qWaitFor([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000);
    worker_.join();
    EXPECT_THROW(answer.get(), CancelledError);
    // The worker's end does not mean the dialog is gone yet, so that is waited for separately;
    // hidden or deleted both count.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull() || !dialog->isVisible(); }, 5000));
}

// The whole path: a scripted execute_command that the policy holds reaches the dialog from a send
// on its worker; Run once runs it through the bridge, Deny keeps it held.
TEST_F(WorkspaceAppTest, AHeldCommandRunsThroughTheBridgeOnlyWhenApprovedInTheDialog) {
    fs::path project = add_project("proj");
    write_json_file(env.config.config() / "execution_policy.json",
                    Json{{"mode", "developer"},
                         {"permissions", {{"read_files", true}, {"execute_commands", true}}},
                         {"allowed_roots", Json::array({path_text(project)})},
                         {"blocked_commands", Json::array({"shutdown"})}});
    Json action = {{"tool", "execute_command"}, {"parameters", {{"command", "make test"}, {"cwd", path_text(project)}}}};
    auto answer_with = [&](bool run) {
        env.orvix.enqueue("/api/orvix/ask", WorkspaceEnvironment::json_reply(
                                                {{"final_answer", "Running the tests"}, {"suggested_actions", {action}}}));
        env.orvix.enqueue("/api/orvix/continue", WorkspaceEnvironment::json_reply({{"final_answer", "done"}}));
        widget<QPlainTextEdit>("input")->setPlainText("run the tests");
        click("send_button");
        app::ApprovalDialog* dialog = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] { return (dialog = app->findChild<app::ApprovalDialog*>()) != nullptr; }, 10000));
        if (!dialog) return;
        EXPECT_NE(dialog->findChild<QPlainTextEdit*>("approval_parameters")->toPlainText().indexOf("make test"), -1);
        EXPECT_TRUE(app->request_running());  // paused on the question, the window live
        dialog->findChild<QPushButton*>(run ? "run_once_button" : "deny_button")->click();
        wait_idle();
        flush_deletes();
    };

    answer_with(true);
    auto runs = env.bridge.requests_to("/tool/run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(Json::parse(runs[0].body)["parameters"]["command"], "make test");

    answer_with(false);
    EXPECT_EQ(env.bridge.requests_to("/tool/run").size(), 1u);
    Json held = env.bodies("/api/orvix/continue").back()["execution_results"][0];
    EXPECT_EQ(held["success"], false);
    EXPECT_NE(to_text(held["error"]).find("REQUIRES CONFIRMATION"), std::string::npos) << held.dump();
}

}  // namespace
}  // namespace tovu::test
