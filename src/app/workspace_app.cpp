#include "app/workspace_app.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QShowEvent>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QScreen>
#include <QShortcut>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>

#include "app/approval_dialog.hpp"
#include "app/artifacts_panel.hpp"
#include "app/chat_page.hpp"
#include "app/module_buttons.hpp"
#include "app/paged_list_model.hpp"
#include "app/policy_dialog.hpp"
#include "app/prompts.hpp"
#include "app/style.hpp"
#include "app/sync_panel.hpp"
#include "app/search_box.hpp"
#include "app/vault_tab.hpp"
#include "app/window_state.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/vault/manager.hpp"

namespace tovu::app {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QListView* make_list(const char* name, const char* accessible_name, QAbstractItemModel* model) {
    auto* list = new QListView;
    list->setObjectName(name);
    list->setAccessibleName(accessible_name);
    // Setting a model gives the view a new selection model. The constructor connects to that
    // object and other methods block its signals, so the model is set once here and later only
    // refilled.
    list->setModel(model);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Long entries end in "..." instead of pushing the rest behind a scroll bar.
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setTextElideMode(Qt::ElideRight);
    // Lets the view assume one height for all rows instead of measuring each, which suits a model
    // that reads its rows in pages.
    list->setUniformItemSizes(true);
    return list;
}

// A side column that starts at `width` and may be narrowed to `minimum`; its widgets stack from the top.
std::pair<QFrame*, QVBoxLayout*> column_frame(const char* name, int minimum) {
    auto* frame = new QFrame;
    frame->setObjectName(name);
    frame->setMinimumWidth(minimum);
    return {frame, style::stacked_layout(frame)};
}

// A conversation's entry shows its title; the tooltip holds the id as well.
PagedListModel::Row conversation_entry(const Json& conversation) {
    const std::string id = text_or(conversation, "id");
    const std::string title = text_or(conversation, "title");
    return {.id = id, .shown = q(title), .tooltip = q(id + " | " + title)};
}

// The path serves as the row's id. That is why choosing a row can pass its id on as the project,
// and why a remembered project can be looked up by its path.
PagedListModel::Row project_entry(const Json& project) {
    const std::string path = text_or(project, "path");
    return {.id = path, .shown = q(path), .tooltip = {}};
}

// A list read through the manager's count, page and row operations, shown as `entry` makes it.
template <typename Manager>
PagedListModel::Source paged_source(std::shared_ptr<Manager> manager, int (Manager::*count)(),
                                    Json (Manager::*page)(int, int, std::optional<int>),
                                    int (Manager::*row)(const std::string&, std::optional<int>),
                                    PagedListModel::Row (*entry)(const Json&)) {
    return {.count = [manager, count] { return (*manager.*count)(); },
            .read_page = [manager, page](int offset, int limit, int counted) { return (*manager.*page)(offset, limit, counted); },
            .row_of = [manager, row](const std::string& id, int counted) { return (*manager.*row)(id, counted); },
            .row_from = entry};
}

// Markdown files dropped onto the vault page go into the current vault: `ingest` is given each
// local file whose name ends in ".md".
class MarkdownDrops final : public QObject {
public:
    MarkdownDrops(QWidget* target, std::function<void(const std::vector<fs::path>&)> ingest)
        : QObject(target), ingest_(std::move(ingest)) {
        target->setAcceptDrops(true);
        target->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
            auto* drag = static_cast<QDragMoveEvent*>(event);
            if (notes(drag->mimeData()).empty()) return QObject::eventFilter(watched, event);
            drag->acceptProposedAction();
            return true;
        }
        if (event->type() == QEvent::Drop) {
            auto* drop = static_cast<QDropEvent*>(event);
            auto files = notes(drop->mimeData());
            if (files.empty()) return QObject::eventFilter(watched, event);
            drop->acceptProposedAction();
            ingest_(files);
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    static std::vector<fs::path> notes(const QMimeData* data) {
        std::vector<fs::path> files;
        if (!data || !data->hasUrls()) return files;
        for (const QUrl& url : data->urls()) {
            if (!url.isLocalFile()) continue;
            fs::path file = path_from_text(url.toLocalFile().toStdString());
            if (is_note_file(file)) files.push_back(file);
        }
        return files;
    }
    static bool is_note_file(const fs::path& file) {
        std::error_code ec;
        std::string name = path_text(file.filename());
        return name.size() > 3 && name.ends_with(".md") && fs::is_regular_file(file, ec);
    }

    std::function<void(const std::vector<fs::path>&)> ingest_;
};

constexpr int kLeftWidth = 280;
// Messages read at a time from a shown conversation: some screens of them.
constexpr int kHistoryPage = 100;
constexpr int kRightWidth = 340;

}  // namespace

WorkspaceApp::WorkspaceApp(TOVUClientSDK& sdk_, Prompts& prompts, QWidget* parent)
    : QMainWindow(parent),
      sdk(sdk_),
      prompts_(prompts),
      context_{.sdk = sdk,
               .prompts = prompts,
               .current_project = [this] { return current_project(); },
               .show_status = [this](const std::string& text) { show_status(text); }} {
    setWindowTitle(kWindowTitle);
    resize(kWindowWidth, kWindowHeight);
    setObjectName("workspace_app");
    setStyleSheet(style::window_sheet());

    store = sdk.store;
    ChatFlow::_init_database(sdk, std::cout);
    // Counted beside the building of the widgets: on a year of use the count reads the whole
    // table, which takes about as long as building the window does.
    counting_conversations_ = std::async(std::launch::async, [manager = sdk.conversations] {
        return manager->count_conversations();
    });
    approver_ = std::make_shared<WindowApprover>(this);
    queued_view_ = std::make_unique<QueuedChatView>(this, static_cast<ChatView&>(*this));
    flow = std::make_unique<ChatFlow>(sdk, *queued_view_);
    flow->set_approver(approver_.get());
    try {
        sdk.vault->init_global({.sweep_temps = false});
        vault_sweep_ = std::make_unique<BackgroundTask>([vault = sdk.vault, search = sdk.search](const CancelHandle& cancel) {
            vault->sweep_abandoned_temps(vault->global_vault_path(), cancel);
            // Notes edited in another editor while the window was closed, or left by a write a
            // kill cut short, are recorded before anything here writes over them.
            vault->pick_up_all_disk_changes(cancel);
            // The search index brought up to date beside the window: the rows written while it
            // was closed, and the vault's folder as it is now (a vault of notes that existed before
            // the index, or notes another program changed). A failure leaves the index as it was.
            search->catch_up(cancel);
            search->index_vault(vault->global_vault_path(), {.cancel = cancel});
            search->index_unread_vaults({.cancel = cancel});
        });
    } catch (const std::exception&) {
        // A global vault that cannot be set up only leaves the vault page without content.
    }
    // After the database and the vault, which give the fonts' warm-up the time to end.
    QFont font = QApplication::font();
    font.setFamily(style::font_family());
    setFont(font);
    _build_ui();
    // What would change the conversation, the project or the policy under a running request, or
    // delete what it writes to.
    for (const char* name : {"add_project_button", "new_conversation_button", "conv_list", "projects_list",
                             "policy_button", "delete_local_button", "delete_all_button", "factory_reset_button"}) {
        if (auto* widget = findChild<QWidget*>(name)) clashing_.push_back(widget);
    }
    // ... and what would read the database or the vault while a factory reset removes them.
    resetting_clashes_ = clashing_;
    for (const char* name : {"conv_filter", "graph_button", "timeline_button", "cleanup_hot_button", "device_map_button"}) {
        if (auto* widget = findChild<QWidget*>(name)) resetting_clashes_.push_back(widget);
    }
    connect(conv_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { run_guarded(prompts_, this, [this] { _on_conv_select(); }); });
    connect(projects_list, &QListView::doubleClicked, this, [this](const QModelIndex& index) {
        if (!request_running()) choose_listed_project(index.row());
    });
    connect(chat_page_, &ChatPage::send_pressed, this, [this] { _send(); });
    connect(chat_page_, &ChatPage::stop_requested, this, [this] { stop_request(); });
    connect(chat_page_, &ChatPage::retry_requested, this, [this] {
        if (!request_running()) start_request(flow->unanswered(), true);
    });
    connect(vault_tab_, &VaultTab::factory_reset_done, this, [this] { after_factory_reset(); });
    // Nothing that reads or writes the database or the vault starts while the reset removes them.
    connect(vault_tab_, &VaultTab::factory_reset_started, this, [this] {
        set_clashing_enabled(resetting_clashes_, false, kResettingReason);
        chat_page_->setEnabled(false);
        show_status("Factory reset running...");
    });
    connect(vault_tab_, &VaultTab::factory_reset_ended, this, [this] {
        set_clashing_enabled(resetting_clashes_, true, kResettingReason);
        chat_page_->setEnabled(true);
        show_status("");
    });
    add_shortcuts();
    new MarkdownDrops(vault_tab_, [this](const std::vector<fs::path>& files) {
        run_guarded(prompts_, this, [this, &files] { ingest_dropped_notes(files); });
    });
    style::pass_tab_on(this);
    _refresh_lists();
    restore_state();
}

void WorkspaceApp::ingest_dropped_notes(const std::vector<fs::path>& files) {
    if (vault_tab_->resetting()) {
        prompts_.warning(this, "Vault", kResettingReason);
        return;
    }
    const std::string project = current_project();
    const fs::path vault = project.empty() ? sdk.vault->global_vault_path() : sdk.vault->project_vault_path(project);
    for (const fs::path& file : files) sdk.vault->ingest_markdown_file(vault, file);
    show_status(std::to_string(files.size()) + (files.size() == 1 ? " note" : " notes") + " added to " +
                (project.empty() ? std::string("the global vault") : "the vault of " + project) + ".");
}

void WorkspaceApp::add_shortcuts() {
    auto add = [this](QKeySequence keys, std::function<void()> handler) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, handler] { run_guarded(prompts_, this, handler); });
    };
    add(QKeySequence(Qt::CTRL | Qt::Key_N), [this] {
        if (!request_running() && !vault_tab_->resetting()) _new_conversation();
    });
    add(QKeySequence(Qt::CTRL | Qt::Key_F), [this] {
        notebook->setCurrentWidget(chat_page_);
        chat_page_->open_find();
    });
    add(QKeySequence(Qt::CTRL | Qt::Key_K), [this] { open_search(); });
    add(QKeySequence(Qt::CTRL | Qt::Key_1), [this] { notebook->setCurrentIndex(0); });
    add(QKeySequence(Qt::CTRL | Qt::Key_2), [this] { notebook->setCurrentIndex(1); });
    if (auto* button = findChild<QPushButton*>("new_conversation_button")) button->setToolTip("Start a new conversation (Ctrl+N)");
    notebook->setTabToolTip(0, "The conversation (Ctrl+1); Ctrl+F finds in it");
    notebook->setTabToolTip(1, "The global vault (Ctrl+2)");
}

void WorkspaceApp::open_search() {
    if (!search_box_) {
        search_box_ = new SearchBox(this, sdk.search);
        connect(search_box_, &SearchBox::note_chosen, this, [this](const QString& root, const QString& rel) {
            run_guarded(prompts_, this, [&] {
                notebook->setCurrentWidget(vault_tab_);
                vault_tab_->open_note(path_from_text(root.toStdString()), rel.toStdString());
            });
        });
        connect(search_box_, &SearchBox::message_chosen, this, [this](const QString& id, const QString& word) {
            run_guarded(prompts_, this, [&] {
                if (request_running()) {
                    show_status("The conversation opens once the request has ended.");
                    return;
                }
                if (select_listed_conversation(id.toStdString())) _on_conv_select();
                notebook->setCurrentWidget(chat_page_);
                chat_page_->open_find();
                if (auto* find = chat_page_->findChild<QLineEdit*>("find_field")) find->setText(word);
                chat_page_->find_next(false, true);
            });
        });
    }
    search_box_->open_box();
}

WorkspaceApp::~WorkspaceApp() {
    // The worker may still be between two steps: stop it and let it end before what it uses goes.
    task_.reset();
}

// ---- layout ---------------------------------------------------------------------------------

void WorkspaceApp::_build_ui() {
    columns_ = new QSplitter(Qt::Horizontal);
    columns_->setObjectName("central");
    // The side columns give way on a small screen; the chat never does.
    columns_->setChildrenCollapsible(true);
    columns_->addWidget(build_left_column());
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
    columns_->addWidget(middle);
    columns_->addWidget(build_right_column());
    // The middle column takes what the window gains; the side columns keep their width.
    columns_->setStretchFactor(0, 0);
    columns_->setStretchFactor(1, 1);
    columns_->setStretchFactor(2, 0);
    columns_->setCollapsible(1, false);
    columns_->setSizes({kLeftWidth, kWindowWidth - kLeftWidth - kRightWidth, kRightWidth});
    setCentralWidget(columns_);
    statusBar()->setObjectName("status_bar");
    statusBar()->setSizeGripEnabled(true);
    // Small enough for a small or scaled screen: below the columns' own widths the side columns
    // collapse, and the chat keeps what its widgets need.
    setMinimumSize(kMinimumWidth, kMinimumHeight);
}

QWidget* WorkspaceApp::build_left_column() {
    auto [frame, layout] = column_frame("left_column", 220);

    style::add_padded(layout, new QLabel("Projects"), 10, 10, 4, 0, Qt::AlignLeft);
    projects_model_ = new PagedListModel(this);
    projects_list = make_list("projects_list", "Projects", projects_model_);
    projects_list->setToolTip("Double-click a project to make it the current one");
    projects_list->setMaximumHeight(projects_list->fontMetrics().lineSpacing() * 10 + 6);
    style::add_padded(layout, projects_list, 10, 0, 0);
    style::add_padded(layout, guarded_button(prompts_, this, "add_project_button", "Add Project", ButtonTone::Accent,
                                             [this] { _add_project(); }),
                      10, 6, 6);
    style::add_padded(layout, new QLabel("Conversations"), 10, 8, 4, 0, Qt::AlignLeft);
    conv_filter_ = new QLineEdit;
    conv_filter_->setObjectName("conv_filter");
    conv_filter_->setAccessibleName("Filter conversations by title");
    conv_filter_->setPlaceholderText("Filter by title");
    // The clear button shows only over a typed filter; it is made at the first one, since making it
    // looks its icon up in the desktop's icon theme, which takes longer than the rest of the column.
    connect(conv_filter_, &QLineEdit::textChanged, this, [this](const QString& typed) {
        if (!typed.isEmpty() && !conv_filter_->isClearButtonEnabled()) conv_filter_->setClearButtonEnabled(true);
        run_guarded(prompts_, this, [this] { _refresh_lists(); });
    });
    style::add_padded(layout, conv_filter_, 10, 0, 4);
    conversations_model_ = new PagedListModel(this);
    conv_list = make_list("conv_list", "Conversations", conversations_model_);
    conv_list->setToolTip("Right-click a conversation to rename or delete it");
    conv_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(conv_list, &QListView::customContextMenuRequested, this, [this](const QPoint& at) { show_conversation_menu(at); });
    style::add_padded(layout, conv_list, 10, 0, 0, 1);
    style::add_padded(layout, guarded_button(prompts_, this, "new_conversation_button", "New Conversation",
                                             ButtonTone::Accent, [this] { _new_conversation(); }),
                      10, 6, 6);
    return frame;
}

QWidget* WorkspaceApp::build_right_column() {
    auto [frame, layout] = column_frame("right_column", 280);
    // Passes a function instead of the text, so the panel gets the chat as it is when it asks. The
    // function uses chat_page_, which _build_ui creates before it builds this column.
    artifacts_panel_ = new ArtifactsPanel(context_, [this] { return chat_page_->chat_text(); });
    layout->addWidget(artifacts_panel_, 1);
    sync_panel_ = new SyncPanel(context_);
    layout->addWidget(sync_panel_);
    style::add_padded(layout, guarded_button(prompts_, this, "policy_button", "Execution Policy", ButtonTone::Slate,
                                             [this] { _show_policy_settings(); }),
                      10, 4, 4);
    module_buttons_ = new ModuleButtons(context_);
    layout->addWidget(module_buttons_);
    return frame;
}

// ---- lists and conversations ----------------------------------------------------------------

void WorkspaceApp::_refresh_lists() {
    projects_model_->reset(paged_source(sdk.projects, &ProjectManager::count_projects,
                                        &ProjectManager::list_projects_page, &ProjectManager::project_row,
                                        project_entry));
    {
        QSignalBlocker block_conversations(conv_list->selectionModel());
        const std::string filter = conv_filter_->text().trimmed().toStdString();
        auto manager = sdk.conversations;
        // The count begun at the start serves the first fill.
        std::optional<int> counted;
        if (counting_conversations_.valid()) counted = counting_conversations_.get();
        conversations_model_->reset(
            {.count = [manager, filter, counted] { return counted && filter.empty() ? *counted : manager->count_conversations(filter); },
             .read_page = [manager, filter](int offset, int limit, int counted) {
                 return manager->list_conversations_page(offset, limit, filter, counted);
             },
             .row_of = [manager, filter](const std::string& id, int counted) {
                 return manager->conversation_row(id, filter, counted);
             },
             .row_from = conversation_entry});
    }
    // The current conversation stays selected across refills.
    select_listed_conversation(current_conversation());
    artifacts_panel_->refresh();
}

// Only highlights the entry: signals are blocked, so neither the flow's conversation nor the shown
// history changes, and a caller that wants those must set them itself. The result tells whether
// the id is listed.
bool WorkspaceApp::select_listed_conversation(const std::string& id) {
    QSignalBlocker block_conversations(conv_list->selectionModel());
    int row = conversations_model_->row_of(id);
    // A conversation added or removed by another program since the count may shift the rows.
    if (row < 0 || conversations_model_->id_at(row) != id) return false;
    QModelIndex index = conversations_model_->index(row);
    conv_list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    conv_list->scrollTo(index);
    return true;
}

// Cancelling the folder choice changes nothing. A failed registration leaves through the exception
// and skips the refill, while a failed vault setup is swallowed and the project is listed all the
// same.
void WorkspaceApp::_add_project() {
    auto folder = prompts_.pick_directory(this);
    if (!folder) return;
    flow->set_current_project(*folder);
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
    // An empty current conversation is already a new one: pressing again makes no second.
    const std::string current = current_conversation();
    if (current.empty() || !sdk.conversations->conversation_is_empty(current)) {
        flow->set_current_conversation(sdk.conversations->new_conversation());
    }
    _refresh_lists();
    _load_chat_history();
}

void WorkspaceApp::rename_conversation(int row) {
    const std::string id = conversations_model_->id_at(row);
    if (id.empty()) return;
    const std::string title = conversations_model_->data(conversations_model_->index(row), Qt::DisplayRole).toString().toStdString();
    auto typed = prompts_.ask_text(this, "Rename conversation", "Title:", title);
    if (!typed || trim(*typed).empty() || trim(*typed) == title) return;
    sdk.conversations->rename_conversation(id, *typed);
    _refresh_lists();
}

void WorkspaceApp::delete_conversation(int row) {
    const std::string id = conversations_model_->id_at(row);
    if (id.empty()) return;
    const std::string title = conversations_model_->data(conversations_model_->index(row), Qt::DisplayRole).toString().toStdString();
    if (!prompts_.ask_yes_no(this, "Delete conversation", "Delete the conversation \u201c" + title + "\u201d?",
                             "Its messages go with it. Id: " + id)) {
        return;
    }
    sdk.conversations->delete_conversation(id);
    meta_by_conversation_.erase(id);
    if (id == current_conversation()) {
        flow->set_current_conversation({});
        _load_chat_history();
    }
    _refresh_lists();
}

void WorkspaceApp::show_conversation_menu(const QPoint& at) {
    const QModelIndex index = conv_list->indexAt(at);
    if (!index.isValid() || request_running()) return;
    QMenu menu(this);
    menu.setObjectName("conversation_menu");
    const int row = index.row();
    menu.addAction("Rename\u2026", this, [this, row] { run_guarded(prompts_, this, [this, row] { rename_conversation(row); }); });
    menu.addAction("Delete\u2026", this, [this, row] { run_guarded(prompts_, this, [this, row] { delete_conversation(row); }); });
    menu.exec(conv_list->viewport()->mapToGlobal(at));
}

void WorkspaceApp::_on_conv_select() {
    auto selected = conv_list->selectionModel()->selectedRows();
    // A cleared selection is not a choice: the current conversation stays as it is.
    if (selected.isEmpty()) return;
    std::string id = conversations_model_->id_at(selected.front().row());
    // A row that no longer yields an id must not reach the flow, where an empty id stands for no
    // conversation.
    if (id.empty()) return;
    flow->set_current_conversation(id);
    _load_chat_history();
}

void WorkspaceApp::_load_chat_history() {
    // The conversation's end first, and the rest a page at a time as the reader goes back to it:
    // a conversation of a hundred thousand messages opens as fast as one of ten.
    struct Reader {
        ChatFlow* flow;
        std::string conversation;
        std::optional<MessageCursor> before;
        bool done = false;
        std::vector<TranscriptEntry> next() {
            std::vector<TranscriptEntry> turns;
            if (done) return turns;
            ChatFlow::HistoryPage page = flow->chat_history_page(conversation, before, kHistoryPage);
            for (const auto& [role, line] : page.lines) {
                std::string prefix = turn_label(role);
                std::string body = line.substr(prefix.size(), line.size() - prefix.size() - 2);
                turns.push_back({.turn = role == "assistant" ? Turn::Assistant : Turn::User,
                                 .prefix = prefix,
                                 .body = body,
                                 .suffix = "\n\n"});
            }
            before = std::move(page.earlier);
            done = !before;
            return turns;
        }
    };
    auto reader = std::make_shared<Reader>(Reader{.flow = flow.get(), .conversation = current_conversation(), .before = {}});
    std::vector<TranscriptEntry> turns = reader->next();
    ChatPage::EarlierTurns earlier;
    if (!reader->done) earlier = [reader] { return reader->next(); };
    chat_page_->show_history(std::move(turns), std::move(earlier));
    // The meta line of this conversation's last answer in this run, if it had one.
    auto meta = meta_by_conversation_.find(current_conversation());
    chat_page_->set_meta(meta == meta_by_conversation_.end() ? std::string() : meta->second);
}

void WorkspaceApp::_send() {
    if (request_running()) {
        stop_request();
        return;
    }
    // The field empties at once: what is typed during the wait is the next request, and Edit
    // brings this one back.
    std::string text = chat_page_->take_input();
    if (text.empty()) return;
    start_request(text, false);
}

void WorkspaceApp::start_request(const std::string& text, bool retry) {
    failure_.clear();
    unanswered_reason_.clear();
    unanswered_details_.clear();
    if (retry) chat_page_->clear_unanswered();
    CancelHandle handle = make_cancel_handle();
    approver_->set_cancel(handle);
    // The worker first, then the widgets: the request is on its way while they change, and what
    // the worker shows comes through the event queue, after this.
    task_ = std::make_unique<BackgroundTask>([this, text, retry](const CancelHandle& cancel) {
        SendOutcome outcome = retry ? flow->retry(cancel) : flow->_send(text, cancel);
        std::string unanswered = flow->unanswered();
        QMetaObject::invokeMethod(
            this, [this, outcome, unanswered] { end_request(outcome, unanswered); }, Qt::QueuedConnection);
    }, handle);
    set_request_running(true);
}

// Only asks. The widgets stay locked until the worker ends and end_request runs. With no task
// there is nothing to do.
void WorkspaceApp::stop_request() {
    if (task_) task_->cancel();
}

void WorkspaceApp::end_request(SendOutcome outcome, const std::string& unanswered) {
    task_.reset();  // the worker has posted its last call and is ending
    set_request_running(false);
    switch (outcome) {
        case SendOutcome::NotSignedIn:
            // Nothing was sent: the request stays in the field, as typed.
            chat_page_->restore_input();
            break;
        case SendOutcome::ApiError:
        case SendOutcome::Failed:
            if (!unanswered.empty()) {
                chat_page_->show_unanswered(unanswered_reason_.empty() ? failure_ : unanswered_reason_,
                                            unanswered_details_.empty() ? failure_ : unanswered_details_);
            } else if (!failure_.empty()) {
                prompts_.error(this, "Workspace", failure_);
            }
            break;
        case SendOutcome::Stopped:
            chat_page_->show_stopped();
            break;
        default:
            break;
    }
    emit request_finished();
}

// The flag is inverted for the widgets: they are enabled exactly when no request runs. The page
// switches its own controls.
void WorkspaceApp::set_request_running(bool running) {
    chat_page_->set_running(running);
    set_clashing_enabled(clashing_, !running, kBusyReason);
}

void WorkspaceApp::closeEvent(QCloseEvent* event) {
    if (task_) {
        task_->cancel();
        // Waits for a limited time only, and closing goes on whether or not the worker has ended
        // by then. The destructor later lets a remaining worker finish.
        task_->wait_for(kCloseWait);
    }
    save_state();
    QMainWindow::closeEvent(event);
}

void WorkspaceApp::choose_listed_project(int row) {
    // The row's id is the project's path. An empty one means the row could not be resolved, and
    // the current project stays.
    const std::string path = projects_model_->id_at(row);
    if (path.empty()) return;
    flow->set_current_project(path);
    update_title();
}

void WorkspaceApp::restore_state() {
    WindowState state = WindowState::load(sdk.config_dir);
    if (!state.geometry.empty()) restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(state.geometry)));
    fit_into_screen();
    if (state.column_sizes.size() == 3) columns_->setSizes({state.column_sizes[0], state.column_sizes[1], state.column_sizes[2]});
    if (state.tab >= 0 && state.tab < notebook->count()) notebook->setCurrentIndex(state.tab);
    if (projects_model_->row_of(state.project) >= 0) {
        flow->set_current_project(state.project);
        update_title();
    }
    if (select_listed_conversation(state.conversation)) {
        flow->set_current_conversation(state.conversation);
        _load_chat_history();
    }
}

void WorkspaceApp::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The frame's own margins are known once the window is shown.
    if (!event->spontaneous()) fit_into_screen();
}

void WorkspaceApp::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    fit_columns();
}

void WorkspaceApp::fit_columns() {
    if (!columns_ || fitting_columns_) return;
    QScopedValueRollback<bool> fitting(fitting_columns_, true);
    // Side columns that no longer fit beside the chat are put away, the right one first; they come
    // back, with the widths they had, once there is room again.
    const int room = columns_->width();
    auto needs = [this](int index) { return columns_->widget(index)->minimumSizeHint().width() + columns_->handleWidth(); };
    const int middle = columns_->widget(1)->minimumSizeHint().width();
    auto shown = [this](int index) { return !columns_->widget(index)->isHidden(); };
    int used = middle + (shown(0) ? needs(0) : 0) + (shown(2) ? needs(2) : 0);
    for (int index : {2, 0}) {
        if (used > room && shown(index)) {
            collapsed_widths_[index] = columns_->sizes()[index];
            used -= needs(index);
            columns_->widget(index)->hide();
        }
    }
    for (int index : {0, 2}) {
        auto remembered = collapsed_widths_.find(index);
        if (shown(index) || remembered == collapsed_widths_.end()) continue;
        const int width = std::max(remembered->second, needs(index));
        if (used + width > room) break;
        used += width;
        columns_->widget(index)->show();
        QList<int> sizes = columns_->sizes();
        sizes[index] = width;
        sizes[1] = std::max(middle, sizes[1] - width);
        columns_->setSizes(sizes);
        collapsed_widths_.erase(remembered);
    }
}

void WorkspaceApp::fit_into_screen() {
    // A size remembered on a larger screen, or at a smaller scale, would put the compose row and
    // Send out of reach.
    QScreen* shown_on = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!shown_on) return;
    const QRect available = shown_on->availableGeometry();
    const QRect frame = frameGeometry();
    const QSize margins = frame.size() - geometry().size();
    QSize size = geometry().size().boundedTo(available.size() - margins).expandedTo(minimumSize());
    if (size != geometry().size()) resize(size);
    QRect placed(frame.topLeft(), size + margins);
    if (!available.contains(placed)) {
        placed.moveLeft(std::clamp(placed.left(), available.left(), std::max(available.left(), available.right() - placed.width() + 1)));
        placed.moveTop(std::clamp(placed.top(), available.top(), std::max(available.top(), available.bottom() - placed.height() + 1)));
        move(placed.topLeft());
    }
}

void WorkspaceApp::save_state() {
    WindowState state;
    state.geometry = saveGeometry().toBase64().toStdString();
    const QList<int> sizes = columns_->sizes();
    for (int index = 0; index < sizes.size(); ++index) {
        // A column put away for lack of room is remembered at the width it had.
        auto collapsed = collapsed_widths_.find(index);
        state.column_sizes.push_back(collapsed == collapsed_widths_.end() ? sizes[index] : collapsed->second);
    }
    state.tab = notebook->currentIndex();
    state.conversation = current_conversation();
    state.project = current_project();
    try {
        state.save(sdk.config_dir);
    } catch (const std::exception& e) {
        // Closing goes on: losing the remembered layout is no reason to keep the window open.
        std::cerr << "could not remember the window's state: " << e.what() << std::endl;
    }
}

void WorkspaceApp::show_status(const std::string& text) {
    if (text.empty()) {
        statusBar()->clearMessage();
    } else {
        statusBar()->showMessage(q(text));
    }
}

void WorkspaceApp::update_title() {
    std::string project = current_project();
    setWindowTitle(q(project.empty() ? std::string(kWindowTitle) : std::string(kWindowTitle) + " \u2014 " + project));
}

// The device id and the project are read at each opening. The dialog is shown without blocking the
// window and deletes itself when closed.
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
    flow->set_current_conversation({});
    flow->set_current_project({});
    meta_by_conversation_.clear();
    WindowState::forget(sdk.config_dir);
    chat_page_->clear_chat();
    chat_page_->set_meta("");
    update_title();
    _refresh_lists();
}

// ---- ChatView -------------------------------------------------------------------------------

void WorkspaceApp::append_chat(const std::string& text) { chat_page_->append_chat(text); }

void WorkspaceApp::set_meta(const std::string& line) {
    meta_by_conversation_[current_conversation()] = line;
    chat_page_->set_meta(line);
}

void WorkspaceApp::append_turn(Turn turn, const std::string& prefix, const std::string& body,
                               const std::string& suffix) {
    chat_page_->append_turn({.turn = turn, .prefix = prefix, .body = body, .suffix = suffix});
}

void WorkspaceApp::warn(const std::string& title, const std::string& text) { prompts_.warning(this, title, text); }

// Shown once the request has ended (end_request), beside the unanswered line when there is one.
void WorkspaceApp::report_failure(const std::string& message) { failure_ = message; }

// Refills through the same path as a start, so the current conversation stays selected and the
// artifacts are refreshed too.
void WorkspaceApp::conversations_changed() { _refresh_lists(); }

// The field was emptied when the request was taken from it.
void WorkspaceApp::clear_input() {}

// The window says why in words beside the marked request (not_answered), not with the raw line.
void WorkspaceApp::api_error(long /*status*/, const Json& /*reply*/) {}

void WorkspaceApp::not_answered(const std::string& reason, const std::string& details) {
    unanswered_reason_ = reason;
    unanswered_details_ = details;
}

void WorkspaceApp::tool_step(const std::string& line, const std::string& details) {
    chat_page_->append_turn({.turn = Turn::Note, .prefix = "", .body = line, .suffix = "\n", .details = details});
}

void WorkspaceApp::progress(const std::string& step) { chat_page_->set_progress(step); }

}  // namespace tovu::app
