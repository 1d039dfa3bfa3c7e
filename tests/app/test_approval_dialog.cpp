// The window's approver: a held tool request waits on its worker for the "Approve action" dialog,
// whose Deny is the default and Esc denies; Stop ends the wait and the dialog.
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>

#include <future>
#include <thread>

#include "app/app_fixture.hpp"
#include "app/approval_dialog.hpp"

namespace tovu::test {
namespace {

const ApprovalRequest kRequest{
    .tool = "execute_command",
    .parameters = {{"command", "rm -rf build && make"}, {"cwd", "/work/proj"}},
    .working_folder = "/work/proj",
    .reason = "execute_commands needs confirmation in confirm_each mode",
};

class ApprovalTest : public WorkspaceAppTest {
protected:
    // Asks on a worker thread, as the tool runner does, and returns the dialog once it is open.
    app::ApprovalDialog* ask(std::future<bool>& answer) {
        std::packaged_task<bool()> task([this] { return app->approver().approve(kRequest); });
        answer = task.get_future();
        worker_ = std::thread(std::move(task));
        app::ApprovalDialog* dialog = nullptr;
        QTest::qWaitFor([&] { return (dialog = app->findChild<app::ApprovalDialog*>()) != nullptr; }, 5000);
        return dialog;
    }
    void TearDown() override {
        if (worker_.joinable()) worker_.join();
        WorkspaceAppTest::TearDown();
    }
    bool answer_within(std::future<bool>& answer) {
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
    std::string parameters = dialog->findChild<QPlainTextEdit*>("approval_parameters")->toPlainText().toStdString();
    EXPECT_NE(parameters.find("rm -rf build && make"), std::string::npos) << parameters;
    EXPECT_NE(dialog->findChild<QLabel*>("approval_folder")->text().indexOf("/work/proj"), -1);
    EXPECT_NE(dialog->findChild<QLabel*>("approval_reason")->text().indexOf("confirm_each"), -1);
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
    flush_deletes();

    dialog = ask(answer);
    ASSERT_NE(dialog, nullptr);
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_FALSE(answer_within(answer));
}

TEST_F(ApprovalTest, StopWhileTheQuestionIsOpenEndsTheWaitAndTheDialog) {
    CancelHandle cancel = make_cancel_handle();
    app->approver().set_cancel(cancel);
    std::future<bool> answer;
    QPointer<app::ApprovalDialog> dialog = ask(answer);
    ASSERT_NE(dialog, nullptr);
    cancel->cancel();
    QTest::qWaitFor([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000);
    worker_.join();
    EXPECT_THROW(answer.get(), CancelledError);
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull() || !dialog->isVisible(); }, 5000));
}

}  // namespace
}  // namespace tovu::test
