// What the apply step does beyond rows for notes and vaults: a remote page reaches the note's
// file in this device's own vault folder, and a remote vault never moves that folder.
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/page_files.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/store/sync_repository.hpp"
#include "tovu_client_sdk/sync/sync_engine.hpp"

namespace tovu {
namespace {

bool deleted(const Json& row) {
    auto it = row.find("deleted");
    return it != row.end() && it->is_number_integer() && it->get<std::int64_t>() != 0;
}

// Only notes become files: a row of any other name would let a remote change place any file.
bool is_note_path(const std::string& rel) {
    if (rel.size() < 4) return false;
    std::string end = rel.substr(rel.size() - 3);
    for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return end == ".md";
}

}  // namespace

std::optional<std::string> SyncEngine::page_text_before(SyncWrite& write, const std::string& page_id) {
    auto row = write.entity_row(SyncEntityKind::vault_page, page_id);
    if (!row || deleted(*row)) return std::nullopt;
    return text_of(*row, "content");
}

std::optional<fs::path> SyncEngine::own_vault_root(SyncWrite& write, const std::string& vault_id) {
    if (vault_id.empty()) return std::nullopt;
    auto vault = write.entity_row(SyncEntityKind::vault, vault_id);
    // Only this device's own vault has its folder here; another device's path may name anything.
    if (!vault || !is_home_vault(write, vault_id, *vault)) return std::nullopt;
    const std::string root = text_of(*vault, "root_path");
    if (root.empty()) return std::nullopt;
    return path_from_text(root);
}

SyncedVaultRow SyncEngine::keep_local_root(SyncWrite& write, SyncedVaultRow row) {
    auto local = write.entity_row(SyncEntityKind::vault, row.id);
    if (!local || !is_home_vault(write, row.id, *local)) return row;
    // Where the vault lives here is this device's to say: another device's folder path names a
    // folder of that device.
    row.root_path = text_of(*local, "root_path");
    row.created_device_id = text_of(*local, "created_device_id");
    if (const std::string module = text_of(*local, "created_module_id"); !module.empty()) row.created_module_id = module;
    return row;
}

std::string SyncEngine::page_path_before(SyncWrite& write, const std::string& page_id) {
    auto row = write.entity_row(SyncEntityKind::vault_page, page_id);
    if (!row || deleted(*row)) return {};
    return text_of(*row, "rel_path");
}

namespace {

// The note's file in the vault folder, or nothing for a path that leads out of it (by "..", an
// absolute path or a link) or names no note.
std::optional<fs::path> note_file(const fs::path& base, const std::string& rel) {
    if (!is_note_path(rel) || path_from_text(rel).is_absolute()) return std::nullopt;
    const fs::path file = canonical_or_absolute(base / path_from_text(rel));
    if (!is_within(base, file) || file == base) return std::nullopt;
    return file;
}

void remove_note_file(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) throw FileError("cannot delete " + path_text(file) + ": " + ec.message());
}

}  // namespace

void SyncEngine::place_page_file(SyncWrite& write, const std::string& page_id,
                                 const std::optional<std::string>& text_before, const std::string& now,
                                 const std::string& rel_before) {
    auto page = write.entity_row(SyncEntityKind::vault_page, page_id);
    if (!page) return;
    const std::optional<fs::path> root = own_vault_root(write, text_of(*page, "vault_id"));
    if (!root) return;
    const fs::path base = canonical_or_absolute(*root);
    const std::string rel = text_of(*page, "rel_path");
    const std::optional<fs::path> file = note_file(base, rel);
    if (!file) return;
    // Text on disk that the program did not write (another editor's save, a write cut short) is
    // not replaced unseen: the file stays, and the next page write here records it first.
    if (write.page_file_unseen(page_id, *file, text_before, local_page_id(path_text(*root), rel))) return;
    const bool gone = deleted(*page);
    const std::string content = gone ? std::string() : text_of(*page, "content");
    // A note moved to another path leaves its old file, unless someone changed that file here:
    // then it stays, and the next look at the vault takes it for a note of its own.
    std::optional<fs::path> moved_from;
    if (!gone && !rel_before.empty() && rel_before != rel) {
        moved_from = note_file(base, rel_before);
        if (moved_from && (*moved_from == *file ||
                           write.page_file_unseen(page_id, *moved_from, text_before,
                                                  local_page_id(path_text(*root), rel_before)))) {
            moved_from.reset();
        }
    }
    detail::note_write_intent(store_->config_dir(),
                              {.page_id = page_id, .rel_path = rel, .sha256 = gone ? "" : sha256_hex(content)});
    if (moved_from) detail::note_write_intent(store_->config_dir(), {.page_id = page_id, .rel_path = rel_before, .sha256 = ""});
    if (gone) {
        remove_note_file(*file);
    } else {
        std::error_code made;
        fs::create_directories(file->parent_path(), made);
        if (made) throw FileError("cannot create folder " + path_text(file->parent_path()) + ": " + made.message());
        replace_file(*file, content);
        // The new file first: a kill between the two leaves both, never neither.
        if (moved_from) remove_note_file(*moved_from);
    }
    write.remember_page_file(page_id, *file, now);
}

}  // namespace tovu
