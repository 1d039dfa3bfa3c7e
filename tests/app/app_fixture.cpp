/*
 * Stands in for the user at the real window: message boxes and pickers are answered from queues
 * that a test fills beforehand, and widgets are reached by object name. Each prompt is recorded in
 * `asked` before its answer is taken from the front of a queue, so a test can check what was shown
 * and in which order. SetUp builds the window over the environment and these prompts, and TearDown
 * takes it down again. Sending goes through the input box and the send button, then runs the event
 * loop until the request has ended.
 */
#include "app/app_fixture.hpp"

#include <QCoreApplication>
#include <QAbstractItemView>
#include <QTest>

#include "app/chat_page.hpp"

#include <ostream>
#include <random>
#include <string>

namespace tovu::test {

// GoogleTest prints records through this when a comparison of `asked` fails.
std::ostream& operator<<(std::ostream& out, const PromptRecord& record) {
    return out << record.kind << " [" << record.title << "] " << record.text;
}

void ScriptedPrompts::information(QWidget*, const std::string& title, const std::string& text) {
    asked.push_back({"information", title, text});
}
void ScriptedPrompts::warning(QWidget*, const std::string& title, const std::string& text) {
    asked.push_back({"warning", title, text});
}
void ScriptedPrompts::error(QWidget*, const std::string& title, const std::string& text) {
    asked.push_back({"error", title, text});
}
bool ScriptedPrompts::ask_yes_no(QWidget*, const std::string& title, const std::string& text,
                                 const std::string& details) {
    asked.push_back({"question", title, text});
    question_details.push_back(details);
    // A question nobody scripted fails the test and counts as No, whereas a text prompt or picker
    // with an empty queue just acts as cancelled.
    if (answers.empty()) {
        ADD_FAILURE() << "unexpected question: " << text;
        return false;
    }
    bool answer = answers.front();
    answers.pop_front();
    return answer;
}
std::optional<std::string> ScriptedPrompts::ask_text(QWidget*, const std::string& title, const std::string& label,
                                                     const std::string& initial) {
    // Label and initial value share the one text field: label "Name" with initial "proj" is
    // recorded as "Name|proj".
    asked.push_back({"text", title, label + "|" + initial});
    if (texts.empty()) return std::nullopt;
    auto answer = texts.front();
    texts.pop_front();
    return answer;
}
std::optional<std::string> ScriptedPrompts::pick_directory(QWidget*) {
    asked.push_back({"directory", "", ""});
    if (pickers.empty()) return std::nullopt;
    auto answer = pickers.front();
    pickers.pop_front();
    return answer;
}
std::optional<std::string> ScriptedPrompts::pick_save_file(QWidget*, const std::string& default_suffix) {
    asked.push_back({"save", "", ""});
    save_suffixes.push_back(default_suffix);
    // Takes from the same queue as the directory picker, so a test must queue answers in the order
    // in which the pickers open.
    if (pickers.empty()) return std::nullopt;
    auto answer = pickers.front();
    pickers.pop_front();
    return answer;
}

// deleteLater only posts an event, and processEvents alone does not deliver that kind; the null
// receiver covers all objects of this thread.
void flush_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

void write_linked_notes(const fs::path& wiki, int count) {
    // A fixed seed gives the same links on each run.
    std::mt19937 random(7);
    for (int n = 0; n < count; ++n) {
        const int folder = n % 40;
        std::string text = "# Note " + std::to_string(n) + "\n";
        for (int k = 0; k < 5; ++k) text += "See [[note" + std::to_string(random() % count) + "]]. ";
        // Notes 0, 25, 50 and so on link to an idea note that is not written here. The number
        // wraps after 50: note 1225 links to "idea 49", note 1250 to "idea 0" again.
        if (n % 25 == 0) text += "[[idea " + std::to_string(n / 25 % 50) + "]]";
        write_file(wiki / ("topic" + std::to_string(folder)) / ("note" + std::to_string(n) + ".md"), text);
    }
}

void WorkspaceAppTest::SetUp() { app = std::make_unique<app::WorkspaceApp>(get_sdk(), prompts); }

void WorkspaceAppTest::TearDown() {
    // The window goes first, as closing it may itself leave deletions for the flush to carry out.
    app.reset();
    flush_deletes();
}

std::string WorkspaceAppTest::text_of(const char* name) const {
    // The chat view is rendered; its text is the transcript it is rendered from.
    if (std::string(name) == "chat") return app->chat_page().chat_text();
    // The name is tried as a label, then a text area, then a line edit; the first match wins.
    if (auto* label = app->findChild<QLabel*>(name)) return label->text().toStdString();
    if (auto* area = app->findChild<QPlainTextEdit*>(name)) return area->toPlainText().toStdString();
    if (auto* field = app->findChild<QLineEdit*>(name)) return field->text().toStdString();
    ADD_FAILURE() << "no text widget named " << name;
    return "";
}

std::vector<std::string> WorkspaceAppTest::entries(const char* list, int role) const {
    std::vector<std::string> out;
    auto* view = app->findChild<QAbstractItemView*>(list);
    if (!view) {
        ADD_FAILURE() << "no list named " << list;
        return out;
    }
    QAbstractItemModel* model = view->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        out.push_back(model->data(model->index(row, 0), role).toString().toStdString());
    }
    return out;
}

fs::path WorkspaceAppTest::add_project(const std::string& name) {
    fs::path folder = env.config.root() / name;
    fs::create_directories(folder);
    // The answer has to be queued before the click that opens the picker. The picker also leaves a
    // "directory" record in `asked`, which later checks of that list must count in.
    prompts.pickers.push_back(folder.string());
    click("add_project_button");
    return folder;
}

void WorkspaceAppTest::send(const std::string& text) {
    widget<QPlainTextEdit>("input")->setPlainText(QString::fromStdString(text));
    click("send_button");
    wait_idle();
}

bool WorkspaceAppTest::wait_idle(int timeout_ms) {
    // qWaitFor keeps the event loop running between its checks, so the window goes on handling
    // events while the worker is busy.
    bool idle = QTest::qWaitFor([this] { return !app->request_running(); }, timeout_ms);
    // The calls the worker queued before it ended.
    QCoreApplication::processEvents();
    EXPECT_TRUE(idle) << "the request did not end within " << timeout_ms << " ms";
    return idle;
}

}  // namespace tovu::test
