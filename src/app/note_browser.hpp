#pragma once
// NoteBrowser: the notes of a vault to read and follow. A list of the notes (a tree by folder, or
// flat by name or by last change), the chosen note rendered read-only with the chat's Markdown
// renderer, its links working (a click opens the note it names; a link that names nothing is
// drawn apart and says so), and a "Linked from" pane with each note that links to it and the line
// around the link. "Edit" turns the note into plain text; "Save" writes it through the vault's page
// write, so the change is recorded and travels like any other.
//
// The vault is read on a worker (its links and times, seconds for a large vault); the window stays
// live meanwhile.
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/vault_read_job.hpp"
#include "tovu_client_sdk/vault/link_graph.hpp"

class QComboBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTextBrowser;
class QTreeWidget;
class QTreeWidgetItem;

namespace tovu::app {

struct PageContext;

class NoteBrowser : public QWidget {
    Q_OBJECT

public:
    // The vaults it offers: the global one, and the current project's when there is one.
    using Vaults = std::function<std::vector<std::pair<std::string, std::filesystem::path>>()>;
    NoteBrowser(PageContext& context, Vaults vaults, QWidget* parent = nullptr);

    // Reads the chosen vault again (on the worker); `then` runs once it is read.
    void reload(std::function<void()> then = {});
    // Opens the note at that path of the vault (reading the vault first when it is another one).
    void open_note(const std::filesystem::path& vault_root, const std::string& rel_path);
    // Follows a link of the open note as its rendered view gives it.
    void follow(const QString& href);
    void edit();
    void save();
    bool editing() const;
    bool reading() const { return job_.running(); }

    const std::string& open_path() const { return open_; }
    const LinkGraph& graph() const { return data_->graph; }
    const std::filesystem::path& vault_root() const { return data_->root; }

    // The note's text with its wiki links as Markdown links the view can follow ("note:" links),
    // code left as it is.
    static std::string with_followable_links(const std::string& text);

signals:
    void note_opened(const QString& rel_path);

private:
    struct Data {
        std::filesystem::path root;
        LinkGraph graph;
        std::vector<std::int64_t> mtimes;  // of the notes, by node
    };
    // The vaults offered, the chosen one kept when it is still there.
    void fill_choices();
    void fill_list();
    // Opens the note asked for by open_note once its vault is the one read.
    void open_pending();
    void show_note(std::uint32_t node);
    std::optional<std::uint32_t> node_of(const std::string& rel_path) const;

    PageContext& context_;
    Vaults vaults_;
    std::shared_ptr<const Data> data_;
    std::string open_;  // the open note's path, "" for none
    std::optional<std::pair<std::string, std::string>> pending_;  // vault folder, note path
    QComboBox* vault_choice_ = nullptr;
    QComboBox* order_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* status_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QTextBrowser* view_ = nullptr;
    QPlainTextEdit* editor_ = nullptr;
    QPushButton* edit_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QListWidget* linked_from_ = nullptr;
    VaultReadJob job_;  // last: its end waits for the worker
};

}  // namespace tovu::app
