#pragma once
// WorkspaceApp: the one main window. Projects and conversations on the left, the chat and the
// vault in the middle, artifacts, sync and the module buttons on the right. Every handler runs to
// its end on the GUI thread; a failure that ends one is shown in an error box.
#include <QMainWindow>

#include <functional>
#include <memory>
#include <string>

#include "clients/tovu_workspace/chat_flow.hpp"
#include "tovu_client_sdk/common/json.hpp"

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QBoxLayout;
class QWidget;

namespace tovu {
class TOVUClientSDK;
class SharedStore;
class VaultCleanupManager;
}  // namespace tovu

namespace tovu::app {

class Prompts;

inline constexpr const char* kWindowTitle = "TOVU Workspace v5.2";
inline constexpr int kWindowWidth = 1320;
inline constexpr int kWindowHeight = 780;

class WorkspaceApp : public QMainWindow, private ChatView {
    Q_OBJECT

public:
    // Start-up: facade, database check, ask/continue client and loop, global vault, widgets, lists.
    // An error of the facade's construction reaches the caller and no widget is built.
    explicit WorkspaceApp(Prompts& prompts, QWidget* parent = nullptr);
    ~WorkspaceApp() override;

    const std::string& current_project() const { return flow->current_project; }
    const std::string& current_conversation() const { return flow->current_conversation; }

    // Main window (chat)
    void _refresh_lists();
    void _add_project();
    void _new_conversation();
    void _on_conv_select();
    void _load_chat_history();
    void _send();

    // Vault page
    void _vault_graph();
    void _vault_timeline();
    void _vault_cleanup();
    void _delete_project_local();
    void _delete_project_all();
    void _factory_reset();

    // Artifacts and modules
    void _create_artifact();
    std::string _artifacts_dir();
    void _export(const std::string& fmt);
    void _open_module(const std::string& module_id);

    // Policy and sync
    void _show_policy_settings();
    void _refresh_sync_status();
    void _vault_device_map();

    TOVUClientSDK& sdk;
    std::shared_ptr<SharedStore> store;
    std::unique_ptr<ChatFlow> flow;  // holds orvix, orvix_loop, current_project, current_conversation
    Json artifacts = Json::array();
    std::shared_ptr<VaultCleanupManager> _cleanup_mgr;

private:
    void _build_ui();
    QWidget* build_left_column();
    QWidget* build_chat_page();
    QWidget* build_vault_page();
    QWidget* build_right_column();
    // A button whose handler runs guarded.
    QPushButton* add_button(const char* name, const char* text, const char* background, std::function<void()> handler);
    // Runs a handler; an error that escapes it is shown in an error box.
    void guarded(const std::function<void()>& handler);
    std::string global_vault_path();
    // Asks the question and runs a cleanup that reports a backup folder.
    void delete_project(const char* question, bool all_devices);

    // ChatView
    void append_chat(const std::string& text) override;
    void set_meta(const std::string& line) override;
    void warn(const std::string& title, const std::string& text) override;
    void report_failure(const std::string& message) override;
    void conversations_changed() override;
    void clear_input() override;

    Prompts& prompts_;
    QListWidget* projects_list = nullptr;
    QListWidget* conv_list = nullptr;
    QLabel* meta_label = nullptr;
    QPlainTextEdit* chat = nullptr;
    QLineEdit* input = nullptr;
    QLabel* vault_info = nullptr;
    QPlainTextEdit* vault_dump = nullptr;
    QListWidget* artifacts_list = nullptr;
    QLabel* sync_label = nullptr;
    QTabWidget* notebook = nullptr;
};

}  // namespace tovu::app
