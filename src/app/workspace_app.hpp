#pragma once
// WorkspaceApp: the one main window. Projects and conversations on the left, the chat and the
// vault pages in the middle, artifacts, sync and the module buttons on the right. Each page is a
// widget of its own; the window holds what they share (the facade, the chat flow with the
// current project and conversation) and the left column's lists.
#include <QMainWindow>

#include <memory>
#include <string>

#include "app/page_context.hpp"
#include "clients/tovu_workspace/chat_flow.hpp"

class QListWidget;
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
class ArtifactsPanel;
class SyncPanel;
class ModuleButtons;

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

    void _refresh_lists();
    void _add_project();
    void _new_conversation();
    void _on_conv_select();
    void _load_chat_history();
    void _send();
    void _show_policy_settings();

    ChatPage& chat_page() const { return *chat_page_; }
    VaultTab& vault_tab() const { return *vault_tab_; }
    ArtifactsPanel& artifacts_panel() const { return *artifacts_panel_; }
    SyncPanel& sync_panel() const { return *sync_panel_; }

    TOVUClientSDK& sdk;
    std::shared_ptr<SharedStore> store;
    std::unique_ptr<ChatFlow> flow;  // holds orvix, orvix_loop, current_project, current_conversation

private:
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

    Prompts& prompts_;
    PageContext context_;
    QListWidget* projects_list = nullptr;
    QListWidget* conv_list = nullptr;
    QTabWidget* notebook = nullptr;
    ChatPage* chat_page_ = nullptr;
    VaultTab* vault_tab_ = nullptr;
    ArtifactsPanel* artifacts_panel_ = nullptr;
    SyncPanel* sync_panel_ = nullptr;
    ModuleButtons* module_buttons_ = nullptr;
};

}  // namespace tovu::app
