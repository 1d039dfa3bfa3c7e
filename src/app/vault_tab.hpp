#pragma once
// The "Vault" page: graph and timeline dumps of the global vault, the hot cache reset, the device
// map, and the cleanups that take a backup before they delete anything.
#include <QWidget>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QLabel;
class QPlainTextEdit;
class QPushButton;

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
    // Writes the whole document shown (graph or timeline) into a file the user picks.
    void save_json();
    // Opens the graph view of the global vault, its notes joined by their resolved links.
    void open_graph_view();

    // The most of a document the page shows; the rest is saved, not pasted.
    static constexpr std::size_t kShownBytes = 1024 * 1024;

signals:
    // The device was reset and its store and global vault set up again: whatever the window
    // still shows of the old database is stale.
    void factory_reset_done();

private:
    // Asks the question and runs a cleanup that reports a backup folder.
    void delete_project(const char* question, bool all_devices);

    enum class Document { None, Graph, Timeline };
    // The document's JSON text, streamed in pieces, so that a large vault's graph is never held whole.
    void write_document(Document document, const std::function<void(std::string_view)>& sink) const;
    // Shows the document's first kShownBytes and its whole size.
    void show_document(Document document);

    PageContext& context_;
    std::shared_ptr<VaultCleanupManager> cleanup_mgr_;
    QLabel* vault_info_ = nullptr;
    QPlainTextEdit* vault_dump_ = nullptr;
    QLabel* dump_size_ = nullptr;
    QPushButton* save_json_button_ = nullptr;
    Document shown_ = Document::None;
};

}  // namespace tovu::app
