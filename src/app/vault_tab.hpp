#pragma once
// The "Vault" page: the note browser (the vault's notes to read, follow and edit), the Knowledge
// Graph as a table of the notes with their links, the timeline grouped by day, the hot cache reset,
// the device map, and the cleanups that take a backup before they delete anything. The table, the
// timeline and their saving as JSON read every note, which takes seconds on a large vault: they
// run on a worker, with the buttons that would start another read or change the vault under it
// disabled meanwhile.
#include <QWidget>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/background_job.hpp"
#include "app/vault_read_job.hpp"

class QLabel;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QTreeWidget;

namespace tovu {
class VaultCleanupManager;
class VaultManager;
}

namespace tovu::app {

namespace fs = std::filesystem;
class NoteBrowser;
struct PageContext;

class VaultTab : public QWidget {
    Q_OBJECT

public:
    // Reads the global vault's folder for the info line and creates the cleanup manager (which
    // creates the backup folder).
    explicit VaultTab(PageContext& context, QWidget* parent = nullptr);

    // Shows the note browser, reading the vault the first time.
    void show_notes();
    void _vault_graph();
    void _vault_timeline();
    void _vault_cleanup();
    void _vault_device_map();
    void _delete_project_local();
    void _delete_project_all();
    void _factory_reset();
    // Writes the whole document shown (graph or timeline) into a file the user picks.
    void save_json();
    // Stops the dump or the saving that runs, what was shown or saved before staying, or a factory
    // reset while it takes its backup.
    void stop_reading();
    bool reading() const { return job_.running(); }
    bool resetting() const { return reset_job_.running(); }
    // Opens the graph view of the global vault, its notes joined by their resolved links.
    void open_graph_view();
    // Shows the note browser, at that note of the vault.
    void open_note(const fs::path& vault_root, const std::string& rel_path);
    NoteBrowser* browser() const { return browser_; }

signals:
    // The device was reset and its store and global vault set up again: whatever the window
    // still shows of the old database is stale.
    void factory_reset_done();
    // A confirmed factory reset began on its worker, and it ended (done, stopped or failed).
    void factory_reset_started();
    void factory_reset_ended();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Asks the question and runs a cleanup that reports a backup folder.
    void delete_project(const char* question, bool all_devices);

    enum class Document { None, Graph, Timeline };
    // The document's JSON text, streamed in pieces, so that a large vault's graph is never held
    // whole. Runs on the worker.
    static void write_document(const VaultManager& vault, Document document, const VaultRead& watch,
                               const std::function<void(std::string_view)>& sink);
    // Reads the document's rows on the worker and shows them as a table or a list by day.
    void show_document(Document document);
    // Runs the read on the worker, the clashing buttons disabled until `done`.
    void start_reading(std::function<void(const VaultRead&)> work, std::function<void(const JobOutcome&)> done);

    PageContext& context_;
    std::shared_ptr<VaultCleanupManager> cleanup_mgr_;
    BackgroundJob reset_job_;
    QLabel* vault_info_ = nullptr;
    QStackedWidget* shown_page_ = nullptr;
    NoteBrowser* browser_ = nullptr;
    QTableWidget* graph_table_ = nullptr;
    QTreeWidget* timeline_list_ = nullptr;
    QLabel* dump_size_ = nullptr;
    QPushButton* save_json_button_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    std::vector<QWidget*> clashing_;  // disabled while a read runs
    Document shown_ = Document::None;
    VaultReadJob job_;  // last: its end waits for the worker, which uses nothing of the page
};

}  // namespace tovu::app
