#pragma once
// DeviceMapDialog: the sync queue's state with a status line, the devices known to the shared
// database with their project counts, the projects (those of other devices "not on this device",
// with "Link folder..."), the open conflicts (one row per record, both sides with
// their differences marked beside the list, and Keep local, Keep remote, Keep both and Edit, each
// asking once before it writes), and "Sync now". Not modal; every load reads the database anew.
#include <QDialog>

#include <functional>
#include <memory>
#include <string>

#include "app/background_job.hpp"
#include "tovu_client_sdk/sdk.hpp"

class QLabel;
class QPlainTextEdit;
class QTextEdit;
class QPushButton;
class QTreeWidget;

namespace tovu {
class SharedStore;
class SyncClient;
}  // namespace tovu

namespace tovu::app {

class Prompts;
struct PageContext;

inline constexpr std::size_t kDeviceMapStatusChars = 2500;

// Sync status as the user sees it: two-space JSON, cut to `limit` characters.
std::string sync_status_text(SyncClient& sync, std::size_t limit);

struct DeviceMapOptions {
    std::string user_id;
    std::string device_id;
    std::shared_ptr<SharedStore> store;
    std::shared_ptr<SyncClient> sync_client;
    std::string server_url = default_server_url();
    // Says where a project of another device lives here (TOVUClientSDK::link_project); empty:
    // such projects are listed but cannot be linked from the map.
    std::function<Json(const std::string& project_id, const std::string& path)> link_project = {};
};

class DeviceMapDialog;

// Opens a device map over `window` on the facade of `context` (not modal; it deletes itself when
// closed).
DeviceMapDialog* open_device_map(QWidget* window, PageContext& context);

// A text of a conflict's two sides, with what only one of them holds marked, as HTML.
std::string conflict_diff_html(const std::string& local, const std::string& remote);

class DeviceMapDialog : public QDialog {
    Q_OBJECT

public:
    // Builds and shows the window, then loads.
    DeviceMapDialog(QWidget* parent, DeviceMapOptions options, Prompts& prompts);

    void _load();
    void _on_select();
    // Shows both sides of the selected conflict.
    void _show_conflict();
    // Settles the selected conflict by keeping "local", "remote" or "both", after one question;
    // then loads.
    void _keep(const std::string& side);
    // Opens the merge editor on the selected conflict, starting from the three-way merge; saving
    // asks once, then writes the text as the new version.
    void _edit();
    // Push, then pull, then load: on a worker, while "Sync now" is its Stop. Pressed again while
    // it runs, it stops the sync through its cancellation handle.
    void _manual_sync();
    // Asks for the folder of the selected project that is not on this device (through the
    // picker), links it there, says so and loads.
    void _link_folder();
    bool syncing() const { return job_.running(); }

    const std::string& user_id() const { return user_id_; }

signals:
    // After every load: how many records have an open conflict.
    void conflicts_changed(int records);

public:
    const std::string& server_url() const { return server_url_; }

private:
    // The listed conflict of the selected row, or null (with a note) when none is selected.
    const Json* selected_conflict();

    std::string user_id_;
    std::string device_id_;
    std::shared_ptr<SharedStore> store_;
    std::shared_ptr<SyncClient> sync_client_;
    std::string server_url_;
    Prompts& prompts_;
    QPlainTextEdit* status_box_ = nullptr;
    QTreeWidget* table_ = nullptr;
    QPlainTextEdit* details_box_ = nullptr;
    QLabel* summary_ = nullptr;
    QTreeWidget* projects_ = nullptr;
    QPushButton* link_button_ = nullptr;
    std::function<Json(const std::string&, const std::string&)> link_project_;
    QTreeWidget* conflicts_ = nullptr;
    QTextEdit* diff_ = nullptr;
    Json listed_ = Json::array();  // the open conflicts the list shows, in its order
    QPushButton* sync_button_ = nullptr;
    QLabel* progress_ = nullptr;
    BackgroundJob job_;
};

}  // namespace tovu::app
