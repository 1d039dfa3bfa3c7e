#pragma once
// The "Vault" page: graph and timeline dumps of the global vault, the hot cache reset, the device
// map, and the cleanups that take a backup before they delete anything.
#include <QWidget>

#include <memory>
#include <string>

class QLabel;
class QPlainTextEdit;

namespace tovu {
class VaultCleanupManager;
}

namespace tovu::app {

struct PageContext;

class VaultTab : public QWidget {
    Q_OBJECT

public:
    // Reads the global vault's folder for the info line and creates the cleanup manager (which
    // creates the backup folder).
    explicit VaultTab(PageContext& context, QWidget* parent = nullptr);

    void _vault_graph();
    void _vault_timeline();
    void _vault_cleanup();
    void _vault_device_map();
    void _delete_project_local();
    void _delete_project_all();
    void _factory_reset();

signals:
    // The device was reset and its store and global vault set up again: whatever the window
    // still shows of the old database is stale.
    void factory_reset_done();

private:
    // Asks the question and runs a cleanup that reports a backup folder.
    void delete_project(const char* question, bool all_devices);

    PageContext& context_;
    std::shared_ptr<VaultCleanupManager> cleanup_mgr_;
    QLabel* vault_info_ = nullptr;
    QPlainTextEdit* vault_dump_ = nullptr;
};

}  // namespace tovu::app
