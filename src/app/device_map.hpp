#pragma once
// DeviceMapDialog: the sync queue's state, the devices known to the shared database with their
// project counts, and "Sync now". Not modal; every load reads the database anew.
#include <QDialog>

#include <memory>
#include <string>

#include "tovu_client_sdk/sdk.hpp"

class QPlainTextEdit;
class QTreeWidget;

namespace tovu {
class SharedStore;
class SyncClient;
}  // namespace tovu

namespace tovu::app {

class Prompts;

inline constexpr std::size_t kDeviceMapStatusChars = 2500;

// Sync status as the user sees it: two-space JSON, cut to `limit` characters.
std::string sync_status_text(SyncClient& sync, std::size_t limit);

struct DeviceMapOptions {
    std::string user_id;
    std::string device_id;
    std::shared_ptr<SharedStore> store;
    std::shared_ptr<SyncClient> sync_client;
    std::string server_url = default_server_url();
};

class DeviceMapDialog : public QDialog {
    Q_OBJECT

public:
    // Builds and shows the window, then loads.
    DeviceMapDialog(QWidget* parent, DeviceMapOptions options, Prompts& prompts);

    void _load();
    void _on_select();
    void _manual_sync();

    const std::string& user_id() const { return user_id_; }
    const std::string& server_url() const { return server_url_; }

private:
    std::string user_id_;
    std::string device_id_;
    std::shared_ptr<SharedStore> store_;
    std::shared_ptr<SyncClient> sync_client_;
    std::string server_url_;
    Prompts& prompts_;
    QPlainTextEdit* status_box_ = nullptr;
    QTreeWidget* table_ = nullptr;
    QPlainTextEdit* details_box_ = nullptr;
};

}  // namespace tovu::app
