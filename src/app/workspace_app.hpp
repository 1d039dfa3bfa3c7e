#pragma once
// WorkspaceApp: the one main window. Projects and conversations on the left, the chat and the
// vault pages in the middle, artifacts, sync and the module buttons on the right. Each page is a
// widget of its own; the window holds what they share (the facade, the chat flow with the
// current project and conversation) and the left column's lists.
#include <QMainWindow>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "app/page_context.hpp"
#include "app/queued_chat_view.hpp"
#include "clients/tovu_workspace/background_task.hpp"
#include "clients/tovu_workspace/chat_flow.hpp"

class QLineEdit;
class QListView;
class QPoint;
class QSplitter;
class QTabWidget;
class QWidget;

namespace tovu {
class TOVUClientSDK;
class SharedStore;
}  // namespace tovu

namespace tovu::app {

class Prompts;
class ChatPage;
class VaultTab;
class SearchBox;
class ArtifactsPanel;
class SyncPanel;
class ModuleButtons;
class PagedListModel;
class WindowApprover;

inline constexpr const char* kWindowTitle = "TOVU Workspace v5.2";
inline constexpr int kWindowWidth = 1320;
inline constexpr int kWindowHeight = 780;
inline constexpr int kMinimumWidth = 640;
inline constexpr int kMinimumHeight = 440;
// How long a closing window waits for a stopped request's worker.
inline constexpr std::chrono::milliseconds kCloseWait{5000};
inline constexpr const char* kBusyReason = "Not available while a request runs: press Stop first.";
inline constexpr const char* kResettingReason = "Not available while the factory reset runs.";

class WorkspaceApp : public QMainWindow, private ChatView {
    Q_OBJECT

public:
    // Start-up on the facade it is given (which must outlive the window): database check,
    // ask/continue client and loop, global vault, widgets, lists.
    WorkspaceApp(TOVUClientSDK& sdk, Prompts& prompts, QWidget* parent = nullptr);
    ~WorkspaceApp() override;

    const std::string& current_project() const { return flow->current_project(); }
    const std::string& current_conversation() const { return flow->current_conversation(); }

    void _refresh_lists();
    void _add_project();
    void _new_conversation();
    void _on_conv_select();
    void _load_chat_history();
    // Send, or Stop while a request runs.
    void _send();
    void _show_policy_settings();
    // The conversations list's context menu: a new title (asked for), and the soft delete (asked
    // about); deleting the current conversation leaves none current.
    void rename_conversation(int row);
    void delete_conversation(int row);
    // Double-click on a listed project: it becomes the current project.
    void choose_listed_project(int row);

    // The request runs on a worker; the window stays live meanwhile.
    bool request_running() const { return task_ != nullptr; }
    // Stops the running request through its cancellation handle; the worker ends on its own.
    void stop_request();

    // Asks the user about held tool requests; the tool runner calls it on the request's worker.
    WindowApprover& approver() const { return *approver_; }
    ChatPage& chat_page() const { return *chat_page_; }
    ModuleButtons& module_buttons() const { return *module_buttons_; }
    VaultTab& vault_tab() const { return *vault_tab_; }
    // Ctrl+K: the search over notes and conversations, made at its first use.
    void open_search();
    SearchBox* search_box() const { return search_box_; }
    ArtifactsPanel& artifacts_panel() const { return *artifacts_panel_; }
    SyncPanel& sync_panel() const { return *sync_panel_; }

    TOVUClientSDK& sdk;
    std::shared_ptr<SharedStore> store;
    std::unique_ptr<ChatFlow> flow;  // holds orvix, orvix_loop, current_project, current_conversation

signals:
    // A request ended (answered, refused, failed or stopped) and the window is idle again.
    void request_finished();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void start_request(const std::string& text, bool retry);
    void end_request(SendOutcome outcome, const std::string& unanswered);
    // Disables what would clash with a running request, with a tooltip saying why.
    void set_request_running(bool running);
    void update_title();
    void show_conversation_menu(const QPoint& at);
    void add_shortcuts();
    // Markdown files dropped onto the vault page: into the current project's vault, else the global one.
    void ingest_dropped_notes(const std::vector<std::filesystem::path>& files);
    // Fits the window into the available area of its screen, moving it there when it lies outside.
    void fit_into_screen();
    // Collapses the side columns that do not fit beside the chat, and opens them again when they do.
    void fit_columns();
    std::map<int, int> collapsed_widths_;
    bool fitting_columns_ = false;
    void show_status(const std::string& text);
    // Geometry, column sizes, tab, conversation and project of the last run; what is gone is dropped.
    void restore_state();
    // Selects the listed conversation of that id, reading only its page of the list, without
    // loading it as if the user had picked it; false when it is not listed.
    bool select_listed_conversation(const std::string& id);
    void save_state();
    void _build_ui();
    QWidget* build_left_column();
    QWidget* build_right_column();
    // The current conversation went with the old database.
    void after_factory_reset();

    // ChatView
    void append_chat(const std::string& text) override;
    void set_meta(const std::string& line) override;
    void warn(const std::string& title, const std::string& text) override;
    void report_failure(const std::string& message) override;
    void conversations_changed() override;
    void clear_input() override;
    void append_turn(Turn turn, const std::string& prefix, const std::string& body, const std::string& suffix) override;
    void progress(const std::string& step) override;
    void api_error(long status, const Json& reply) override;
    void not_answered(const std::string& reason, const std::string& details) override;
    void tool_step(const std::string& line, const std::string& details) override;

    Prompts& prompts_;
    PageContext context_;
    QListView* projects_list = nullptr;
    PagedListModel* projects_model_ = nullptr;
    QListView* conv_list = nullptr;
    QLineEdit* conv_filter_ = nullptr;
    // The meta line of each conversation's last answer in this run.
    std::map<std::string, std::string> meta_by_conversation_;
    PagedListModel* conversations_model_ = nullptr;
    QSplitter* columns_ = nullptr;
    QTabWidget* notebook = nullptr;
    ChatPage* chat_page_ = nullptr;
    VaultTab* vault_tab_ = nullptr;
    ArtifactsPanel* artifacts_panel_ = nullptr;
    SyncPanel* sync_panel_ = nullptr;
    ModuleButtons* module_buttons_ = nullptr;
    std::vector<QWidget*> clashing_;  // disabled while a request runs
    std::vector<QWidget*> resetting_clashes_;  // disabled while a factory reset runs
    std::string failure_;
    std::string unanswered_reason_;
    std::string unanswered_details_;
    std::shared_ptr<WindowApprover> approver_;
    // Declared last: the worker ends before the flow, the view and the approver it uses go.
    std::unique_ptr<QueuedChatView> queued_view_;
    std::unique_ptr<BackgroundTask> task_;
    // Sweeps what killed page writes left in the global vault: a walk of every folder, which on a
    // large vault would hold up the start. Closing the window stops it.
    SearchBox* search_box_ = nullptr;
    std::unique_ptr<BackgroundTask> vault_sweep_;
    // The conversations' count begun at the start, until the first fill of the list takes it.
    std::future<int> counting_conversations_;
};

}  // namespace tovu::app
