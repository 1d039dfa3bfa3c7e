#pragma once
// VaultManager: vault folders of Markdown notes (the global one in the configuration folder, one
// per project in its .tovu/vault), their starter tree and registration in the shared database,
// and the page operations: hot cache, page records, ingestion, linting, folding, the wiki-link
// graph and the timeline.
//
// Creation only adds what is missing, so every operation may run again safely. File errors reach
// the caller as FileError, database errors as the store's. Queuing a vault's event never fails its
// registration; a page's row and its event are written together or not at all.
//
// Threads: the manager holds no state beyond what construction fixes, and every operation reads
// the files and rows anew over a connection of its own, so any operation may run on a worker
// thread beside another thread using the same manager (two writes of one page are ordered by the
// database's write lock). The reads of every note (the graphs and the timeline) take seconds on a
// large vault: a front end runs them on a worker and stops them through their VaultRead, whose
// cancellation may come from any thread and whose progress is told on the worker.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovu_client_sdk/common/cancellation.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/json_stream.hpp"
#include "tovu_client_sdk/vault/link_graph.hpp"
#include "tovu_client_sdk/vault/vault_read.hpp"

namespace tovu {

namespace fs = std::filesystem;

class SharedStore;
class VaultCleanupManager;

struct VaultInitOptions {
    bool sweep_temps = true;
};

class VaultManager {
public:
    // Reads nothing; keeps the store of the configuration folder and fixes the templates folder.
    VaultManager(fs::path config_dir, std::shared_ptr<SharedStore> store);

    const fs::path& config_dir() const { return config_dir_; }
    const fs::path& templates_dir() const { return templates_dir_; }
    const std::shared_ptr<SharedStore>& store() const { return store_; }

    // The configuration folder's vault/global, not resolved.
    const fs::path& global_vault_path() const { return global_vault_; }
    // The project folder's .tovu/vault.
    fs::path project_vault_path(const std::string& project_root) const;
    // The project's vault is registered here, whether or not its folder is still there.
    bool has_registered_vault(const std::string& project_root) const;

    // {"status": "ok", "vault_id", "root"}; "root" is the folder as configured.
    // `sweep_temps` false leaves the sweep of what killed writes left behind (a walk of every
    // folder, long on a large vault) to a later sweep_abandoned_temps, e.g. on a worker.
    Json init_global(const VaultInitOptions& options = {});
    // Removes the temporaries of page writes that were killed half-way, anywhere in the vault;
    // stops early once `cancel` is cancelled. A live write's temporary is never taken.
    void sweep_abandoned_temps(const fs::path& vault_root, const CancelHandle& cancel = nullptr) const;
    // {"status": "ok", "vault_id", "root"}; "root" is the vault folder's resolved path.
    Json init_project(const std::string& project_root);
    // {"status": "ok", "root", "created": [folders with a final "/", then files]}.
    Json ensure_vault_structure(const fs::path& vault_root, const std::string& title = "TOVU Vault");

    // Writes wiki/hot.md with the trimmed summary and records the page: {"status": "ok", "path"}.
    Json update_hot(const fs::path& vault_root, const std::string& summary);
    // Copies a file into the vault (at dest_rel, else under its own name), byte for byte, and
    // records it as a page when its name ends in ".md" and its bytes are UTF-8; anything else (an
    // image, a PDF) is an attachment, with no row and no event: {"status": "ok", "path", "rel",
    // "stored_as": "page" | "attachment"}. A destination outside the vault folder is refused; errors
    // name the source or the destination, never a temporary file.
    Json ingest_markdown_file(const fs::path& vault_root, const fs::path& source, const std::string& dest_rel = "");
    // Writes a page's whole text (through a temporary file, renamed into place under the record's
    // write lock, so it is whole or absent and agrees with its row and event) and records it. A destination outside the vault, or through a link that leads nowhere or
    // out of it, is refused before anything is created.
    void write_page(const fs::path& vault_root, const std::string& rel_path, const std::string& content);
    // Issues per line: a tab, a line longer than 500 characters (MarkdownLint, which also hands
    // them on one by one for a file too large to hold its issues).
    std::vector<std::string> lint_markdown_basic(const fs::path& file) const;
    // Keeps the first budget/2 and the last budget - budget/2 lines around a "..." marker when
    // the text has more lines than the budget; a negative budget is refused.
    static std::string fold_heading_stub(const std::string& content, std::int64_t budget = 80);
    // {"nodes": [sorted, unique], "edges": [{"from", "to"}, ...]} of the wiki links of every note.
    Json wiki_graph(const fs::path& vault_root) const;
    // The `limit` most recently modified notes, newest first: [{"path", "mtime_iso"}, ...]; notes
    // in folders whose name begins with "." (a trash, an app's settings) are no part of it.
    // CancelledError when the watch is cancelled.
    static Json timeline_events(const fs::path& vault_root, std::int64_t limit = 50, const VaultRead& watch = {});
    // Deletes wiki/hot.md and writes it anew: from the template with reset_template when there is
    // one (no record), else as an empty hot cache (recorded). {"status": "ok"}.
    Json cleanup_hot_cache(const fs::path& vault_root, bool reset_template = false);

    // Notes changed on disk outside the program since it last wrote them (another editor, a sync
    // folder, a write cut short) become page writes: an edited or added note a new version, a
    // deleted one a soft delete that keeps its last text; a row whose file is missing (no file was
    // ever written for it here) gets its file. Only notes of the registered vault at that folder,
    // never in dot-folders, never through links. {"edited", "added", "deleted", "restored"}.
    // CancelledError between notes once `cancel` is cancelled (what was recorded stays).
    Json pick_up_disk_changes(const fs::path& vault_root, const CancelHandle& cancel = nullptr);
    // The same for every vault of this device's own (the home of its identity), counts summed.
    Json pick_up_all_disk_changes(const CancelHandle& cancel = nullptr);

    // A new cleanup manager on this manager's store, without a sync engine, for the user "local".
    std::shared_ptr<VaultCleanupManager> cleanup_manager() const;

    // The document of wiki_graph written as text, streamed: memory stays at a few hundred bytes
    // per note whatever the size of the text. Every note is read before the first byte is
    // written, so a note that cannot be read (FileError) or a read cancelled through the watch
    // (CancelledError) leaves the output untouched.
    static void write_wiki_graph(const fs::path& vault_root, JsonStreamWriter& out, const VaultRead& watch = {});

    // The notes joined by the links a reader follows, targets matched to notes (link_graph.hpp);
    // FileError when a note cannot be read, CancelledError when the watch is cancelled. It only
    // reads the vault's files.
    static LinkGraph link_graph(const fs::path& vault_root, const VaultRead& watch = {});

private:
    friend struct VaultManagerTestPeer;

    // Copies what is missing; the notes it copied are remembered as written by the program.
    void _copy_tree_if_missing(const fs::path& source, const fs::path& destination);
    // Remembers the notes at these paths of the vault as the program's own starter notes.
    void _remember_starter_notes(const fs::path& vault_root, const std::vector<std::string>& rel_paths);
    std::string _project_uuid(const std::string& project_root) const;
    // Device id from local_bridge_token.json (untrimmed, "unknown-device" when unavailable) and
    // the module id with the fallback "tovu_vault".
    std::pair<std::string, std::string> _device_module_ids() const;
    void _enqueue_vault_sync_event(const std::string& entity_type, const std::string& entity_id, const Json& payload,
                                   std::int64_t version = 1);
    std::string _register_vault_fs(const std::string& vault_type, const std::string& name,
                                   const std::string& root_path, const std::optional<std::string>& project_id,
                                   const std::optional<std::string>& project_name);

    // Mirrors the page file into its vault_pages row (new version) and queues a vault_page event;
    // does nothing for an unregistered vault. A page outside the vault folder is refused.
    void _touch_page_record(const fs::path& vault_root, const std::string& rel_path);
    // Records the page of rel_path (see _touch_page_record); place(), when given, puts the file
    // in place first, under the record's write lock.
    void _record_page(const fs::path& vault_root, const std::string& rel_path, const std::function<void()>& place);

    fs::path config_dir_;
    fs::path global_vault_;
    fs::path templates_dir_;
    std::shared_ptr<SharedStore> store_;
};

// A convenience for other modules of the family: a new manager at every call, on the given folder
// or the default configuration folder, with that folder's store (get_shared_store).
std::shared_ptr<VaultManager> get_vault_manager(const std::optional<fs::path>& config_dir = std::nullopt);

}  // namespace tovu
