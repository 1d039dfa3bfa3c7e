#include "app/workspace_app.hpp"

#include <QApplication>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include <iostream>

#include "app/busy_cursor.hpp"
#include "app/prompts.hpp"
#include "app/style.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/vault/cleanup.hpp"
#include "tovu_client_sdk/vault/manager.hpp"

namespace tovu::app {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* heading(const char* text) { return new QLabel(text); }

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
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return {frame, layout};
}

}  // namespace

WorkspaceApp::WorkspaceApp(Prompts& prompts, QWidget* parent)
    : QMainWindow(parent), sdk(get_sdk()), prompts_(prompts) {
    setWindowTitle(kWindowTitle);
    resize(kWindowWidth, kWindowHeight);
    setObjectName("workspace_app");
    setStyleSheet(style::window_sheet());
    QFont font = QApplication::font();
    font.setFamily(style::font_family());
    setFont(font);

    store = sdk.store;
    ChatFlow::_init_database(sdk, std::cout);
    flow = std::make_unique<ChatFlow>(sdk, static_cast<ChatView&>(*this));
    try {
        sdk.vault->init_global();
    } catch (const std::exception&) {
        // A global vault that cannot be set up only leaves the vault page without content.
    }
    artifacts = Json::array();
    _build_ui();
    connect(conv_list, &QListWidget::itemSelectionChanged, this, [this] { guarded([this] { _on_conv_select(); }); });
    _refresh_lists();
}

WorkspaceApp::~WorkspaceApp() = default;

void WorkspaceApp::guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        BusyCursor::pause();
        prompts_.error(this, "Workspace", e.what());
    }
}

QPushButton* WorkspaceApp::add_button(const char* name, const char* text, const char* background,
                                      std::function<void()> handler) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    style::set_button_colours(button, background);
    connect(button, &QPushButton::clicked, this, [this, handler = std::move(handler)] { guarded(handler); });
    return button;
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
    notebook->addTab(build_chat_page(), "Chat");
    notebook->addTab(build_vault_page(), "Vault");
    style::add_padded(middle_layout, notebook, 8, 8, 8, 1);
    columns->addWidget(middle, 1);
    columns->addWidget(build_right_column());
    setCentralWidget(central);
}

QWidget* WorkspaceApp::build_left_column() {
    auto [frame, layout] = column_frame("left_column", 280);

    style::add_padded(layout, heading("Projects"), 10, 10, 4, 0, Qt::AlignLeft);
    projects_list = make_list("projects_list");
    projects_list->setMaximumHeight(projects_list->fontMetrics().lineSpacing() * 10 + 6);
    style::add_padded(layout, projects_list, 10, 0, 0);
    style::add_padded(layout, add_button("add_project_button", "Add Project", style::kButton, [this] { _add_project(); }), 10, 6, 6);
    style::add_padded(layout, heading("Conversations"), 10, 8, 4, 0, Qt::AlignLeft);
    conv_list = make_list("conv_list");
    style::add_padded(layout, conv_list, 10, 0, 0, 1);
    style::add_padded(layout, add_button("new_conversation_button", "New Conversation", style::kButton, [this] { _new_conversation(); }), 10, 6, 6);
    return frame;
}

QWidget* WorkspaceApp::build_chat_page() {
    auto* page = new QWidget;
    page->setObjectName("chat_page");
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    style::add_padded(layout, heading("Orvix Chat"), 10, 10, 4, 0, Qt::AlignLeft);
    meta_label = new QLabel("");
    meta_label->setObjectName("meta_label");
    meta_label->setWordWrap(true);
    meta_label->setMaximumWidth(760);
    meta_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    style::set_label_colour(meta_label, style::kSecondary);
    style::add_padded(layout, meta_label, 10, 0, 0);

    chat = new QPlainTextEdit;
    chat->setObjectName("chat");
    chat->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    chat->setWordWrapMode(QTextOption::WordWrap);
    style::add_padded(layout, chat, 10, 0, 8, 1);

    auto* compose = new QFrame;
    compose->setObjectName("compose_frame");
    auto* row = new QHBoxLayout(compose);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    input = new QLineEdit;
    input->setObjectName("input");
    row->addWidget(input, 1);
    auto* send = add_button("send_button", "Send", style::kButton, [this] { _send(); });
    row->addSpacing(6);
    row->addWidget(send);
    row->addSpacing(6);
    style::add_padded(layout, compose, 10, 0, 10);
    return page;
}

QWidget* WorkspaceApp::build_right_column() {
    auto [frame, layout] = column_frame("right_column", 340);

    style::add_padded(layout, heading("Artifacts"), 10, 10, 4, 0, Qt::AlignLeft);
    artifacts_list = make_list("artifacts_list");
    style::add_padded(layout, artifacts_list, 10, 0, 0, 1);
    style::add_padded(layout, add_button("create_artifact_button", "Create Artifact", style::kButton, [this] { _create_artifact(); }), 10, 6, 6);
    auto* export_md = add_button("export_md_button", "Export MD", style::kButton, [this] { _export("md"); });
    style::add_padded(layout, export_md, 10, 3, 3);
    auto* export_html = add_button("export_html_button", "Export HTML", style::kButton, [this] { _export("html"); });
    style::add_padded(layout, export_html, 10, 3, 3);

    style::add_padded(layout, heading("Sync"), 10, 12, 4, 0, Qt::AlignLeft);
    sync_label = new QLabel("");
    sync_label->setObjectName("sync_label");
    sync_label->setWordWrap(true);
    sync_label->setMaximumWidth(300);
    sync_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    style::set_label_colour(sync_label, style::kSecondary);
    style::add_padded(layout, sync_label, 10, 0, 0);
    style::add_padded(layout, add_button("refresh_sync_button", "Refresh sync status", style::kButton, [this] { _refresh_sync_status(); }), 10, 4, 4);
    style::add_padded(layout, add_button("policy_button", "Execution Policy", "#475569", [this] { _show_policy_settings(); }), 10, 4, 4);
    auto* kerrow = add_button("open_kerrow_button", "Open in Kerrow", style::kButton, [this] { _open_module("tovu_kerrow"); });
    style::add_padded(layout, kerrow, 10, 16, 3);
    auto* brinel = add_button("open_brinel_button", "Open in Brinel", style::kButton, [this] { _open_module("tovu_brinel"); });
    style::add_padded(layout, brinel, 10, 3, 3);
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
    artifacts_list->clear();
    for (const auto& artifact : artifacts) artifacts_list->addItem(q(text_or(artifact, "title", "artifact")));
}

void WorkspaceApp::_add_project() {
    auto folder = prompts_.pick_directory(this);
    if (!folder) return;
    flow->current_project = *folder;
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
    chat->clear();
    if (flow->current_conversation.empty()) return;
    append_chat(flow->chat_history_text());
}

void WorkspaceApp::_send() {
    BusyCursor busy;
    flow->_send(input->text().toStdString());
}

// ---- ChatView -------------------------------------------------------------------------------

void WorkspaceApp::append_chat(const std::string& text) {
    chat->moveCursor(QTextCursor::End);
    chat->insertPlainText(q(text));
    chat->moveCursor(QTextCursor::End);
}

void WorkspaceApp::set_meta(const std::string& line) { meta_label->setText(q(line)); }

void WorkspaceApp::warn(const std::string& title, const std::string& text) {
    BusyCursor::pause();
    prompts_.warning(this, title, text);
}

void WorkspaceApp::report_failure(const std::string& message) {
    BusyCursor::pause();
    prompts_.error(this, "Workspace", message);
}

void WorkspaceApp::conversations_changed() { _refresh_lists(); }

void WorkspaceApp::clear_input() { input->clear(); }

}  // namespace tovu::app
