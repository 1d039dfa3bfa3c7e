#include "app/workspace_app.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include <iostream>

#include "app/artifacts_panel.hpp"
#include "app/busy_cursor.hpp"
#include "app/chat_page.hpp"
#include "app/module_buttons.hpp"
#include "app/policy_dialog.hpp"
#include "app/prompts.hpp"
#include "app/style.hpp"
#include "app/sync_panel.hpp"
#include "app/vault_tab.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/vault/manager.hpp"

namespace tovu::app {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QListWidget* make_list(const char* name) {
    auto* list = new QListWidget;
    list->setObjectName(name);
    return list;
}

// A side column of a fixed width whose widgets stack from the top.
std::pair<QFrame*, QVBoxLayout*> column_frame(const char* name, int width) {
    auto* frame = new QFrame;
    frame->setObjectName(name);
    frame->setFixedWidth(width);
    return {frame, style::stacked_layout(frame)};
}

}  // namespace

WorkspaceApp::WorkspaceApp(Prompts& prompts, QWidget* parent)
    : QMainWindow(parent),
      sdk(get_sdk()),
      prompts_(prompts),
      context_{.sdk = sdk, .prompts = prompts, .current_project = [this] { return current_project(); }} {
    setWindowTitle(kWindowTitle);
    resize(kWindowWidth, kWindowHeight);
    setObjectName("workspace_app");
    setStyleSheet(style::window_sheet());
    QFont font = QApplication::font();
    font.setFamily(style::font_family());
    setFont(font);

    store = sdk.store;
    ChatFlow::_init_database(sdk, std::cout);
    queued_view_ = std::make_unique<QueuedChatView>(this, static_cast<ChatView&>(*this));
    flow = std::make_unique<ChatFlow>(sdk, *queued_view_);
    try {
        sdk.vault->init_global();
    } catch (const std::exception&) {
        // A global vault that cannot be set up only leaves the vault page without content.
    }
    _build_ui();
    // What would change the conversation, the project or the policy under a running request, or
    // delete what it writes to.
    for (const char* name : {"add_project_button", "new_conversation_button", "conv_list", "projects_list",
                             "policy_button", "delete_local_button", "delete_all_button", "factory_reset_button"}) {
        if (auto* widget = findChild<QWidget*>(name)) clashing_.push_back(widget);
    }
    connect(conv_list, &QListWidget::itemSelectionChanged, this,
            [this] { run_guarded(prompts_, this, [this] { _on_conv_select(); }); });
    connect(chat_page_, &ChatPage::send_pressed, this, [this] { _send(); });
    connect(chat_page_, &ChatPage::stop_requested, this, [this] { stop_request(); });
    connect(chat_page_, &ChatPage::retry_requested, this, [this] {
        if (!request_running()) start_request(flow->unanswered(), true);
    });
    connect(vault_tab_, &VaultTab::factory_reset_done, this, [this] { after_factory_reset(); });
    _refresh_lists();
}

WorkspaceApp::~WorkspaceApp() {
    // The worker may still be between two steps: stop it and let it end before what it uses goes.
    task_.reset();
}

// ---- layout ---------------------------------------------------------------------------------

void WorkspaceApp::_build_ui() {
    auto* central = new QWidget;
    central->setObjectName("central");
    auto* columns = new QHBoxLayout(central);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    columns->addWidget(build_left_column());
    auto* middle = new QFrame;
    middle->setObjectName("middle_column");
    auto* middle_layout = new QVBoxLayout(middle);
    middle_layout->setContentsMargins(0, 0, 0, 0);
    notebook = new QTabWidget;
    notebook->setObjectName("notebook");
    chat_page_ = new ChatPage(context_);
    vault_tab_ = new VaultTab(context_);
    notebook->addTab(chat_page_, "Chat");
    notebook->addTab(vault_tab_, "Vault");
    style::add_padded(middle_layout, notebook, 8, 8, 8, 1);
    columns->addWidget(middle, 1);
    columns->addWidget(build_right_column());
    setCentralWidget(central);
}

QWidget* WorkspaceApp::build_left_column() {
    auto [frame, layout] = column_frame("left_column", 280);

    style::add_padded(layout, new QLabel("Projects"), 10, 10, 4, 0, Qt::AlignLeft);
    projects_list = make_list("projects_list");
    projects_list->setMaximumHeight(projects_list->fontMetrics().lineSpacing() * 10 + 6);
    style::add_padded(layout, projects_list, 10, 0, 0);
    style::add_padded(layout, guarded_button(prompts_, this, "add_project_button", "Add Project", style::kButton,
                                             [this] { _add_project(); }),
                      10, 6, 6);
    style::add_padded(layout, new QLabel("Conversations"), 10, 8, 4, 0, Qt::AlignLeft);
    conv_list = make_list("conv_list");
    style::add_padded(layout, conv_list, 10, 0, 0, 1);
    style::add_padded(layout, guarded_button(prompts_, this, "new_conversation_button", "New Conversation",
                                             style::kButton, [this] { _new_conversation(); }),
                      10, 6, 6);
    return frame;
}

QWidget* WorkspaceApp::build_right_column() {
    auto [frame, layout] = column_frame("right_column", 340);
    artifacts_panel_ = new ArtifactsPanel(context_, [this] { return chat_page_->chat_text(); });
    layout->addWidget(artifacts_panel_, 1);
    sync_panel_ = new SyncPanel(context_);
    layout->addWidget(sync_panel_);
    style::add_padded(layout, guarded_button(prompts_, this, "policy_button", "Execution Policy", "#475569",
                                             [this] { _show_policy_settings(); }),
                      10, 4, 4);
    module_buttons_ = new ModuleButtons(context_);
    layout->addWidget(module_buttons_);
    return frame;
}

// ---- lists and conversations ----------------------------------------------------------------

void WorkspaceApp::_refresh_lists() {
    Json projects = sdk.projects->list_projects();
    Json conversations = sdk.conversations->list_conversations();
    QSignalBlocker block_projects(projects_list);
    QSignalBlocker block_conversations(conv_list);
    projects_list->clear();
    for (const auto& project : projects) projects_list->addItem(q(text_or(project, "path")));
    conv_list->clear();
    for (const auto& conversation : conversations) {
        std::string id = conversation.contains("id") ? to_text(conversation["id"]) : "";
        std::string title = conversation.contains("title") ? to_text(conversation["title"]) : "";
        conv_list->addItem(q(id + " | " + title));
    }
    artifacts_panel_->refresh();
}

void WorkspaceApp::_add_project() {
    auto folder = prompts_.pick_directory(this);
    if (!folder) return;
    flow->current_project = *folder;
    update_title();
    sdk.projects->register_project(*folder);
    try {
        sdk.vault->init_project(*folder);
    } catch (const std::exception&) {
        // The project stays registered; its vault is created again at the next addition.
    }
    _refresh_lists();
}

void WorkspaceApp::_new_conversation() {
    flow->current_conversation = sdk.conversations->new_conversation();
    _refresh_lists();
    _load_chat_history();
}

void WorkspaceApp::_on_conv_select() {
    auto selected = conv_list->selectedItems();
    if (selected.isEmpty()) return;
    std::string entry = selected.front()->text().toStdString();
    flow->current_conversation = trim(entry.substr(0, entry.find('|')));
    _load_chat_history();
}

void WorkspaceApp::_load_chat_history() {
    chat_page_->clear_chat();
    if (flow->current_conversation.empty()) return;
    for (const auto& [role, line] : flow->chat_history()) {
        std::string prefix = role + ": ";
        std::string body = line.substr(prefix.size(), line.size() - prefix.size() - 2);
        chat_page_->append_turn({.turn = role == "assistant" ? Turn::Assistant : Turn::User,
                                 .prefix = prefix,
                                 .body = body,
                                 .suffix = "\n\n"});
    }
}

void WorkspaceApp::_send() {
    if (request_running()) {
        stop_request();
        return;
    }
    std::string text = trim(chat_page_->input_text());
    if (text.empty()) return;
    start_request(text, false);
}

void WorkspaceApp::start_request(const std::string& text, bool retry) {
    sent_text_ = text;
    failure_.clear();
    if (retry) chat_page_->clear_unanswered();
    set_request_running(true);
    task_ = std::make_unique<BackgroundTask>([this, text, retry](const CancelHandle& cancel) {
        SendOutcome outcome = retry ? flow->retry(cancel) : flow->_send(text, cancel);
        std::string unanswered = flow->unanswered();
        QMetaObject::invokeMethod(
            this, [this, outcome, unanswered] { end_request(outcome, unanswered); }, Qt::QueuedConnection);
    });
}

void WorkspaceApp::stop_request() {
    if (task_) task_->cancel();
}

void WorkspaceApp::end_request(SendOutcome outcome, const std::string& unanswered) {
    task_.reset();  // the worker has posted its last call and is ending
    set_request_running(false);
    if (outcome == SendOutcome::Failed) {
        if (!unanswered.empty()) {
            chat_page_->show_unanswered(failure_);
        } else {
            prompts_.error(this, "Workspace", failure_);
        }
    }
    emit request_finished();
}

void WorkspaceApp::set_request_running(bool running) {
    chat_page_->set_running(running);
    for (QWidget* widget : clashing_) {
        widget->setEnabled(!running);
        widget->setToolTip(running ? kBusyReason : "");
    }
}

void WorkspaceApp::closeEvent(QCloseEvent* event) {
    if (task_) {
        task_->cancel();
        task_->wait_for(kCloseWait);
    }
    QMainWindow::closeEvent(event);
}

void WorkspaceApp::update_title() {
    std::string project = current_project();
    setWindowTitle(q(project.empty() ? std::string(kWindowTitle) : std::string(kWindowTitle) + " \u2014 " + project));
}

void WorkspaceApp::_show_policy_settings() {
    auto manager = get_policy_manager("local", store->get_or_create_device_id());
    auto* dialog = new PolicyDialog(this, manager, current_project(), prompts_);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void WorkspaceApp::after_factory_reset() {
    // The current conversation's row and the project's registration went with the old database;
    // the next send starts afresh instead of storing messages under an id that no list shows and
    // sending a project the device no longer knows.
    flow->current_conversation.clear();
    flow->current_project.clear();
    chat_page_->clear_chat();
    chat_page_->set_meta("");
    update_title();
    _refresh_lists();
}

// ---- ChatView -------------------------------------------------------------------------------

void WorkspaceApp::append_chat(const std::string& text) { chat_page_->append_chat(text); }

void WorkspaceApp::set_meta(const std::string& line) { chat_page_->set_meta(line); }

void WorkspaceApp::append_turn(Turn turn, const std::string& prefix, const std::string& body,
                               const std::string& suffix) {
    chat_page_->append_turn({.turn = turn, .prefix = prefix, .body = body, .suffix = suffix});
}

void WorkspaceApp::warn(const std::string& title, const std::string& text) { prompts_.warning(this, title, text); }

// Shown once the request has ended (end_request), beside the unanswered line when there is one.
void WorkspaceApp::report_failure(const std::string& message) { failure_ = message; }

void WorkspaceApp::conversations_changed() { _refresh_lists(); }

void WorkspaceApp::clear_input() { chat_page_->clear_input(sent_text_); }

void WorkspaceApp::progress(const std::string& step) { chat_page_->set_progress(step); }

}  // namespace tovu::app
