/*
 * Sets up the global vault and the project vaults on disk, registers them in the shared store, and
 * keeps page files in step with their store records. Setup makes the folder, copies templates,
 * fills in starter entries and then registers the vault; templates and starter files never replace
 * what is already there. Page writes stage their bytes first and then go through _record_page,
 * which renames the file and reads it back inside the store's write. The graph, timeline, lint and
 * folding methods only read. The store handed to the constructor is used throughout, so a manager
 * cannot exist without one.
 */
#include "tovu_client_sdk/vault/manager.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tovu_client_sdk/common/device_id.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/program_files.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/legacy_import.hpp"
#include "tovu_client_sdk/store/page_file_records.hpp"
#include "tovu_client_sdk/store/record_identity.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/vault/cleanup.hpp"
#include "tovu_client_sdk/vault/markdown_lint.hpp"
#include "tovu_client_sdk/vault/markdown_text.hpp"
#include "tovu_client_sdk/vault/starter_tree.hpp"
#include "tovu_client_sdk/vault/vault_files.hpp"
#include "tovu_client_sdk/vault/wiki_graph.hpp"

namespace tovu {
namespace {

constexpr const char* kGlobalVaultName = "TOVU Global Vault";

// One process-wide slot, made at first use. It is returned by reference so that the testing hook
// at the end can assign to it. Only the constructor reads it, so a change reaches managers built
// afterwards and leaves existing ones as they are.
std::optional<fs::path>& templates_override() {
    static std::optional<fs::path> dir;
    return dir;
}

// Vault ids and page ids are derived from the text of this path, so callers resolve a root before
// using it as a key; otherwise two spellings of one folder would count as two vaults.
fs::path resolved(const fs::path& path) { return canonical_or_absolute(path); }

// Replaces each backslash whatever the platform, so that a relative path has one spelling in the
// store: "wiki\hot.md" becomes "wiki/hot.md".
std::string with_slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace

// The initialisers read the member config_dir_, since the parameter of nearly the same name has
// been moved from by then. Members are initialised in the order they are declared, so config_dir_
// must stay declared ahead of global_vault_.
VaultManager::VaultManager(fs::path config_dir, std::shared_ptr<SharedStore> store)
    : config_dir_(std::move(config_dir)),
      global_vault_(config_dir_ / "vault" / "global"),
      templates_dir_(templates_override() ? *templates_override() : program_data_dir() / "templates"),
      store_(std::move(store)) {
    if (!store_) throw Error("the vault manager needs the store of " + path_text(config_dir_));
}

fs::path VaultManager::project_vault_path(const std::string& project_root) const {
    return path_from_text(project_root) / ".tovu" / "vault";
}

// Safe to repeat at each start in the sense that existing entries stay and the vault id comes out
// the same. The returned root is the path as configured, while the registered one is resolved, so
// the two texts can differ when a link is involved.
Json VaultManager::init_global(const VaultInitOptions& options) {
    detail::make_dirs(global_vault_);
    if (options.sweep_temps) sweep_abandoned_temps(global_vault_);
    // Templates come before the starter structure: ensure_vault_structure skips paths that exist,
    // so a template wins over the built-in starter file of the same path. Swapping the two calls
    // would reverse that.
    _copy_tree_if_missing(templates_dir_ / "global", global_vault_);
    ensure_vault_structure(global_vault_, kGlobalVaultName);
    std::string vault_id =
        _register_vault_fs("global", kGlobalVaultName, path_text(resolved(global_vault_)), std::nullopt, std::nullopt);
    return Json{{"status", "ok"}, {"vault_id", vault_id}, {"root", path_text(global_vault_)}};
}

// An empty cancel handle means the sweep cannot be cancelled. The callback holds the handle by
// reference, which is enough because it is only needed while this call runs.
void VaultManager::sweep_abandoned_temps(const fs::path& vault_root, const CancelHandle& cancel) const {
    remove_abandoned_temps(vault_root, true, [&cancel] { return cancel && cancel->cancelled(); });
}

// Follows the steps of init_global, but always sweeps temporary files and ties the vault to a
// project id. The title comes from the last folder of the project root: a project in "/work/alpha"
// gets "alpha Vault".
Json VaultManager::init_project(const std::string& project_root) {
    const fs::path vault = project_vault_path(project_root);
    detail::make_dirs(vault);
    remove_abandoned_temps(vault, true);
    _copy_tree_if_missing(templates_dir_ / "project", vault);
    const std::string title = last_component(normal_path(project_root)) + " Vault";
    ensure_vault_structure(vault, title);
    const std::string project_id = _project_uuid(project_root);
    const std::string root = path_text(resolved(vault));
    std::string vault_id = _register_vault_fs("project", title, root, project_id, last_component(normal_path(project_root)));
    return Json{{"status", "ok"}, {"vault_id", vault_id}, {"root", root}};
}

// Creates only what is missing and lists it in "created", folders with a trailing "/". A second
// run over a complete vault therefore returns an empty list and remembers no notes. The title
// matters only for starter files written in this run; those already present keep their old text.
Json VaultManager::ensure_vault_structure(const fs::path& vault_root, const std::string& title) {
    Json created = Json::array();
    std::vector<std::string> notes;
    for (std::string_view folder : detail::kStarterFolders) {
        const fs::path path = vault_root / path_from_text(folder);
        if (detail::entry_exists(path)) continue;
        detail::make_dirs(path);
        created.push_back(std::string(folder) + "/");
    }
    for (const auto& file : detail::starter_files(title)) {
        const fs::path path = vault_root / path_from_text(file.rel_path);
        if (detail::entry_exists(path)) continue;
        detail::make_dirs(path.parent_path());
        // Whole or absent: a starter file cut short by a killed start would never be written again.
        replace_file(path, file.content);
        created.push_back(file.rel_path);
        if (detail::is_note_name(file.rel_path)) notes.push_back(file.rel_path);
    }
    // Starter notes are the program's: a note of the same path from another device may replace
    // one nobody edited, and the scan for notes changed on disk passes them over.
    _remember_starter_notes(vault_root, notes);
    return Json{{"status", "ok"}, {"root", path_text(vault_root)}, {"created", created}};
}

// Mirrors the source tree below the destination, leaving files that exist untouched. A source that
// is not a folder is no error: the vault then gets only the built-in starter entries.
void VaultManager::_copy_tree_if_missing(const fs::path& source, const fs::path& destination) {
    std::error_code walk;
    if (!fs::is_directory(source, walk)) return;
    std::vector<std::string> notes;
    // The error code is shared by opening the walk and advancing it. A failure in either ends the
    // loop just as reaching the end does, so only the check after the loop tells a complete copy
    // from a broken one.
    fs::recursive_directory_iterator it(source, walk);
    for (const fs::recursive_directory_iterator end; !walk && it != end; it.increment(walk)) {
        const fs::path target = destination / it->path().lexically_relative(source);
        std::error_code ec;
        if (it->is_directory(ec)) {
            detail::make_dirs(target);
        } else if (!detail::entry_exists(target)) {
            detail::make_dirs(target.parent_path());
            // Staged and renamed: a template cut short by a killed start would never be copied again.
            detail::place_staged(detail::stage_copy(it->path(), target), target);
            // The path is taken relative to the template folder, which equals the path inside the
            // vault, and with "/" separators, as the page id is made from this text.
            const std::string rel = with_slashes(path_text(it->path().lexically_relative(source)));
            if (detail::is_note_name(rel)) notes.push_back(rel);
        }
    }
    if (walk) throw FileError("cannot read folder " + path_text(source) + ": " + walk.message());
    _remember_starter_notes(destination, notes);
}

// The ids use the resolved root, as _record_page does, so that a starter note and a later edit of
// it meet under one page id. The whole batch shares a single timestamp.
void VaultManager::_remember_starter_notes(const fs::path& vault_root, const std::vector<std::string>& rel_paths) {
    if (rel_paths.empty()) return;
    const std::string root = path_text(resolved(vault_root));
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& rel : rel_paths) files.emplace_back(local_page_id(root, rel), vault_root / path_from_text(rel));
    remember_page_files(*store_, files, now_timestamp());
}

// Both registration and lookup of a project vault go through here, so they agree on the id. The
// link is looked up by the normalised root; only without one is the id taken from the path.
std::string VaultManager::_project_uuid(const std::string& project_root) const {
    // A project that another device registered keeps its id here, so that its vault is the same
    // vault on both.
    if (auto linked = store_->linked_project_id(normal_path(project_root))) return *linked;
    return _uid_for_path(project_root);
}

bool VaultManager::has_registered_vault(const std::string& project_root) const {
    return store_->has_project_vault(_project_uuid(project_root));
}

// Device id first, module id second: callers unpack the pair by position, and both halves are
// strings, so a swap would compile unnoticed.
std::pair<std::string, std::string> VaultManager::_device_module_ids() const {
    return {read_device_id(config_dir_, {.form = DeviceIdForm::AsWritten}), store_->current_module_id("tovu_vault")};
}

// A version of 0 is sent as 1. The device id is fetched inside the try block as well, so a failure
// there also drops the event instead of failing the caller.
void VaultManager::_enqueue_vault_sync_event(const std::string& entity_type, const std::string& entity_id,
                                             const Json& payload, std::int64_t version) {
    // A vault or page write stands on its own: sync is best effort and catches up at the next write.
    try {
        store_->enqueue_sync_event({.user_id = "local",
                                    .event_id = uuid4(),
                                    .event_type = "upsert",
                                    .entity_type = entity_type,
                                    .entity_id = entity_id,
                                    .payload = payload,
                                    .entity_version = version == 0 ? 1 : version,
                                    .source_device_id = store_->get_or_create_device_id()});
    } catch (const std::exception&) {
    }
}

// The id is computed from the vault type and root path alone, so registering the same folder again
// updates its row and does not add a second. Callers must pass the resolved root, or the same
// folder would yield another id.
std::string VaultManager::_register_vault_fs(const std::string& vault_type, const std::string& name,
                                             const std::string& root_path,
                                             const std::optional<std::string>& project_id,
                                             const std::optional<std::string>& project_name) {
    const std::string vault_id = uuid5_url("vault:" + vault_type + ":" + root_path);
    const auto [device_id, module_id] = _device_module_ids();
    const std::string now = now_timestamp();
    const bool changed = store_->upsert_vault_row({.id = vault_id,
                                                   .vault_type = vault_type,
                                                   .project_id = project_id,
                                                   .name = name,
                                                   .root_path = root_path,
                                                   .device_id = device_id,
                                                   .module_id = module_id,
                                                   .now = now});
    // Announced only when the registration changed: a start that finds it as it was queues nothing.
    if (changed) {
        // The payload carries two keys: "id" depends on this machine's path, while
        // "vault_identity" is made from the type and project id without the path. The project name
        // travels only in the event; the row does not hold it.
        Json payload{{"id", vault_id},
                     {"vault_type", vault_type},
                     {"project_id", project_id ? Json(*project_id) : Json(nullptr)},
                     {"name", name},
                     {"root_path", root_path},
                     {"updated_at", now},
                     {"vault_identity", vault_identity(vault_type, project_id)}};
        if (project_name) payload["project_name"] = *project_name;
        _enqueue_vault_sync_event("vault", vault_id, payload);
    }
    return vault_id;
}

// The summary is trimmed and may be empty, which leaves a page holding only its "updated" header.
// cleanup_hot_cache relies on that to blank the page.
Json VaultManager::update_hot(const fs::path& vault_root, const std::string& summary) {
    const fs::path wiki = vault_root / "wiki";
    detail::make_dirs(wiki);
    const fs::path hot = wiki / "hot.md";
    // Replaced whole, so that the context pack never reads half a page, and renamed into place
    // while the record's write lock is held, so that file, row and event agree.
    StagedFile staged(hot, "---\nupdated: " + now_timestamp() + "\n---\n\n" + trim(summary) + "\n");
    _record_page(vault_root, "wiki/hot.md", [&] { staged.place(); });
    return Json{{"status", "ok"}, {"path", path_text(hot)}};
}

// Records the page as it stands on disk: the empty function tells _record_page that there is
// nothing to put in place first.
void VaultManager::_touch_page_record(const fs::path& vault_root, const std::string& rel_path) {
    _record_page(vault_root, rel_path, {});
}

// Brings the store's record of one page up to date with its file. `place`, when set, moves a
// staged file into position; it is handed to the store inside the callback, so the rename and the
// reading of the new text happen within the same store write. Staging beforehand keeps the slow
// part out of that write.
void VaultManager::_record_page(const fs::path& vault_root, const std::string& rel_path,
                                const std::function<void()>& place) {
    const fs::path root = resolved(vault_root);
    const std::string root_text = path_text(root);
    const std::string rel = with_slashes(rel_path);
    const auto [device_id, module_id] = _device_module_ids();
    fs::path page;
    std::string_view rest = rel_path;
    // Joining a path that starts with "/" would discard the root altogether, so leading slashes
    // are dropped first: "//wiki/a.md" becomes "wiki/a.md" below the root. A path of slashes alone
    // leaves an empty rest, for which the search finds nothing and the minimum clamps the count to
    // the length.
    if (rest.starts_with('/')) {
        rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
        page = root / path_from_text(rest);
    } else {
        page = resolved(root / path_from_text(rel_path));
    }
    // The page text travels to the sync service: a path that leads out of the vault would
    // send any file of the machine there.
    const bool inside = is_within(root, page);
    // The title is the file name without its extension, so "wiki/plan.md" is titled "plan". For a
    // page outside the vault the file is left empty, and the callback below throws.
    const LocalPageWrite write{.root_path = root_text,
                               .page_id = local_page_id(root_text, rel_path),
                               .rel_path = rel,
                               .title = path_text(path_from_text(rel).stem()),
                               .page_type = rel.ends_with("hot.md") ? "meta" : "concept",
                               .device_id = device_id,
                               .module_id = module_id,
                               .now = now_timestamp(),
                               .file = inside ? page : fs::path()};
    // Placing must come before reading, or the record would keep the old text beside the new file.
    // A page that is missing, or cannot be read, is recorded with empty text; bytes that are not
    // UTF-8 are replaced and do not fail the write.
    store_->record_local_page(write, [&] {
        if (place) place();
        if (!inside) throw FileError("page path lies outside the vault folder: " + rel_path);
        std::string content;
        std::error_code ec;
        if (fs::is_regular_file(page, ec)) {
            try {
                content = read_text_file(page, Utf8Errors::Replace);
            } catch (const Error&) {
                content.clear();
            }
        }
        return content;
    });
}

// Copies an outside file into the vault, replacing a file already at the destination. An empty
// dest_rel means the source's own file name at the vault's top. The result's "stored_as" tells
// whether a page record was made or the file was only placed.
Json VaultManager::ingest_markdown_file(const fs::path& vault_root, const fs::path& source,
                                        const std::string& dest_rel) {
    const std::string rel = dest_rel.empty() ? path_text(source.filename()) : dest_rel;
    const fs::path destination = detail::page_destination(vault_root, rel);
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) throw FileError("cannot read " + path_text(source) + ": not a file");
    detail::make_dirs(destination.parent_path());
    // Whole or not at all: the copy is staged beside the destination and renamed over it, so a
    // full disk or a killed process leaves the old note as it was; the rename happens under the
    // record's write lock, so that file, row and event agree.
    const fs::path staged = detail::stage_copy(source, destination);
    bool page = false;
    try {
        // Only text becomes a page: an image or a PDF kept as a page's text would come back as
        // replacement characters on every device. The staged copy is what is judged, so the
        // verdict fits the bytes placed even when the source changes meanwhile.
        page = detail::is_note_name(path_text(destination.filename())) &&
               is_valid_utf8(read_file_bytes(staged));
        if (page) {
            _record_page(vault_root, with_slashes(rel), [&] { detail::place_staged(staged, destination); });
        } else {
            detail::place_staged(staged, destination);
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove(staged, ignored);  // gone already when the rename happened
        throw;
    }
    return Json{{"status", "ok"},
                {"path", path_text(vault_root / path_from_text(rel))},
                {"rel", rel},
                {"stored_as", page ? "page" : "attachment"}};
}

// The destination is worked out before any folder is made, and the content is staged before the
// store is involved, so the store's write covers only the rename and the reading back.
void VaultManager::write_page(const fs::path& vault_root, const std::string& rel_path, const std::string& content) {
    const fs::path destination = detail::page_destination(vault_root, rel_path);
    detail::make_dirs(destination.parent_path());
    StagedFile staged(destination, content);
    _record_page(vault_root, rel_path, [&] { staged.place(); });
}

// Gathers the issues in the order the linter reports them; an empty list means it reported none.
std::vector<std::string> VaultManager::lint_markdown_basic(const fs::path& file) const {
    std::vector<std::string> issues;
    MarkdownLint(file).each_issue([&issues](const std::string& issue) { issues.push_back(issue); });
    return issues;
}

// Keeps the start and the end of a long text and puts "..." between them; a text within the budget
// comes back unchanged. The marker and its blank lines are not counted in the budget.
std::string VaultManager::fold_heading_stub(const std::string& content, std::int64_t budget) {
    if (budget < 0) throw Error("the line budget must not be negative");
    const auto lines = detail::split_lines(content);
    const auto m = static_cast<std::size_t>(budget);
    if (lines.size() <= m) return content;
    const std::size_t head = m / 2;
    const std::size_t tail = m == 0 ? lines.size() : m - head;
    std::string out;
    for (std::size_t i = 0; i < head; ++i) {
        out.append(lines[i]);
        out += '\n';
    }
    out += "\n...\n";
    // The line break goes before each tail line, so the folded text ends without one.
    for (std::size_t i = lines.size() - tail; i < lines.size(); ++i) {
        out += '\n';
        out.append(lines[i]);
    }
    return out;
}

Json VaultManager::wiki_graph(const fs::path& vault_root) const {
    return detail::WikiGraph::of_vault(vault_root).to_json();
}

// Writes the graph to the given writer, whereas wiki_graph returns it as one Json value; this one
// also takes a watch for the walk.
void VaultManager::write_wiki_graph(const fs::path& vault_root, JsonStreamWriter& out, const VaultRead& watch) {
    detail::WikiGraph::of_vault(vault_root, watch).write(out);
}

LinkGraph VaultManager::link_graph(const fs::path& vault_root, const VaultRead& watch) {
    return LinkGraph::of_vault(vault_root, watch);
}

// Lists the most recently changed notes with their times, at most `limit` of them. A limit of 0
// gives an empty list, though the vault is still walked.
Json VaultManager::timeline_events(const fs::path& vault_root, std::int64_t limit, const VaultRead& watch) {
    if (limit < 0) throw Error("the timeline limit must not be negative");
    struct Entry {
        fs::file_time_type mtime;
        fs::path path;
    };
    // Newest first; equal times by path, so that the order is stable from call to call.
    const auto newer = [](const Entry& a, const Entry& b) {
        return a.mtime != b.mtime ? a.mtime > b.mtime : a.path < b.path;
    };
    // Only the `limit` newest are kept while walking, so memory follows the result, not the vault.
    std::vector<Entry> heap;
    const auto keep = static_cast<std::size_t>(limit);
    detail::walk_vault(vault_root, {.skip_dot_folders = true}, [&](const fs::path& note, bool) {
        if (keep == 0) return;
        std::error_code ec;
        const auto mtime = fs::last_write_time(note, ec);
        // A note removed since the folder was read is simply no longer there.
        if (ec == std::errc::no_such_file_or_directory) return;
        if (ec) throw FileError("cannot read the time of " + path_text(note) + ": " + ec.message());
        Entry item{mtime, note};
        if (heap.size() < keep) {
            heap.push_back(std::move(item));
            std::push_heap(heap.begin(), heap.end(), newer);
        } else if (newer(item, heap.front())) {
            // pop_heap moves the oldest entry to the back, where it is overwritten; push_heap then
            // restores the order. Assigning to the front directly would break the heap.
            std::pop_heap(heap.begin(), heap.end(), newer);
            heap.back() = std::move(item);
            std::push_heap(heap.begin(), heap.end(), newer);
        }
    }, watch);
    // sort_heap sorts ascending by `newer`, which here means newest first. It needs an intact heap
    // built with the same comparison.
    std::sort_heap(heap.begin(), heap.end(), newer);
    Json out = Json::array();
    for (const auto& entry : heap) {
        // File times may count from another epoch than the system clock, so they are converted
        // before being formatted.
        const auto when = std::chrono::file_clock::to_sys(entry.mtime);
        out.push_back(Json{{"path", detail::relative_text(vault_root, entry.path)},
                           {"mtime_iso", format_timestamp(std::chrono::time_point_cast<Clock::duration>(when))}});
    }
    return out;
}

// Resets the hot page, either to its template or to an empty page. The template set is chosen by
// looking for "vault/global" in the path, with separators unified first so that Windows paths
// match too.
Json VaultManager::cleanup_hot_cache(const fs::path& vault_root, bool reset_template) {
    const fs::path hot = vault_root / "wiki" / "hot.md";
    const bool global = with_slashes(path_text(vault_root)).find("vault/global") != std::string::npos;
    const fs::path hot_template = templates_dir_ / (global ? "global" : "project") / "wiki" / "hot.md";
    std::error_code ec;
    // A page that is already gone is no error here: remove then returns false and leaves the error
    // code clear.
    fs::remove(hot, ec);
    if (ec) throw FileError("cannot delete " + path_text(hot) + ": " + ec.message());
    // When no template exists, a requested reset falls through to the empty page, so a hot page is
    // there afterwards in both cases.
    if (reset_template && fs::is_regular_file(hot_template, ec)) {
        detail::make_dirs(hot.parent_path());
        detail::place_staged(detail::stage_copy(hot_template, hot), hot);
    } else {
        update_hot(vault_root, "");
    }
    return Json{{"status", "ok"}};
}

// Each call makes a new cleanup manager over this manager's store, under the same "local" user
// that the sync events carry.
std::shared_ptr<VaultCleanupManager> VaultManager::cleanup_manager() const {
    return std::make_shared<VaultCleanupManager>(VaultCleanupOptions{.store = store_, .user_id = "local"});
}

// A missing or empty folder selects the default one. The manager is new on each call; the store is
// obtained for the same folder, so paths and records belong together.
std::shared_ptr<VaultManager> get_vault_manager(const std::optional<fs::path>& config_dir) {
    const fs::path folder = config_dir && !config_dir->empty() ? *config_dir : default_config_dir();
    return std::make_shared<VaultManager>(folder, get_shared_store(folder));
}

namespace testing {
// Passing nullopt brings back the program's own templates for managers built from then on.
void set_vault_templates_dir(const std::optional<fs::path>& dir) { templates_override() = dir; }
}  // namespace testing

}  // namespace tovu
