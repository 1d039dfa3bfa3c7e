#pragma once
// The real window on a temporary configuration folder, its boxes and pickers answered from a
// script, its widgets reached by object name.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/prompts.hpp"
#include "app/workspace_app.hpp"
#include "clients/tovu_workspace/chat_flow_fixture.hpp"

namespace tovu::test {

struct PromptRecord {
    std::string kind;  // information, warning, error, question, text, directory, save
    std::string title;
    std::string text;
    bool operator==(const PromptRecord&) const = default;
};
std::ostream& operator<<(std::ostream& out, const PromptRecord& record);

class ScriptedPrompts : public app::Prompts {
public:
    void information(QWidget*, const std::string& title, const std::string& text) override;
    void warning(QWidget*, const std::string& title, const std::string& text) override;
    void error(QWidget*, const std::string& title, const std::string& text) override;
    bool ask_yes_no(QWidget*, const std::string& title, const std::string& text, const std::string& details) override;
    std::optional<std::string> ask_text(QWidget*, const std::string& title, const std::string& label,
                                        const std::string& initial) override;
    std::optional<std::string> pick_directory(QWidget*) override;
    std::optional<std::string> pick_save_file(QWidget*, const std::string& default_suffix) override;

    std::deque<bool> answers;                         // questions: Yes when true
    std::deque<std::optional<std::string>> pickers;   // directory and save pickers, nullopt = cancel
    std::deque<std::optional<std::string>> texts;     // typed texts, nullopt = cancel
    std::vector<PromptRecord> asked;
    std::vector<std::string> save_suffixes;
    std::vector<std::string> question_details;
};

class WorkspaceAppTest : public ::testing::Test {
protected:
    explicit WorkspaceAppTest(bool signed_in = true) : env(signed_in) {}
    void SetUp() override;
    void TearDown() override;

    template <typename T>
    T* widget(const char* name) const {
        T* found = app->findChild<T*>(name);
        if (!found) ADD_FAILURE() << "no widget named " << name;
        return found;
    }
    void click(const char* name) { widget<QPushButton>(name)->click(); }
    // Presses the button and returns the newest dialog of that type that it opened.
    template <typename Dialog>
    Dialog* open_dialog(const char* button) {
        click(button);
        auto dialogs = app->findChildren<Dialog*>();
        if (dialogs.isEmpty()) {
            ADD_FAILURE() << button << " opened no dialog";
            return nullptr;
        }
        return dialogs.back();
    }
    std::string text_of(const char* name) const;
    // The rows of a list as shown (or in another role: Qt::ToolTipRole for the full entry).
    std::vector<std::string> entries(const char* list, int role = Qt::DisplayRole) const;
    // Adds a project through the picker: a new folder below the test's folder.
    fs::path add_project(const std::string& name);
    // Sends and waits until the request has ended.
    void send(const std::string& text);
    bool wait_idle(int timeout_ms = 20000);

    WorkspaceEnvironment env;
    ScriptedPrompts prompts;
    std::unique_ptr<app::WorkspaceApp> app;
};

// Deletes what was closed with WA_DeleteOnClose.
void flush_deletes();

// Writes `count` notes in 40 folders below `wiki`, each linking to five others and now and then
// to a note that does not exist: a vault that takes a while to read.
void write_linked_notes(const fs::path& wiki, int count);

}  // namespace tovu::test
