// Notes changed on disk by anything but the program (another editor, a sync folder, a write cut
// short by a kill) become page writes like any other, and a row whose file never arrived gets it.
//
// The scan reads each note's size and time only; a note's bytes are read when those differ from
// what the program last wrote there, so a large vault that nobody touched costs a walk of its
// folders and one read of its rows.
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovu_client_sdk/common/device_id.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/store/page_file_records.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/vault/manager.hpp"
#include "tovu_client_sdk/vault/starter_tree.hpp"
#include "tovu_client_sdk/vault/vault_files.hpp"

namespace tovu {
namespace {

// A row's path that names a note the walk would meet: relative, inside the vault, in no folder
// that a note app keeps out of sight.
bool walked_note_path(const std::string& rel) {
    if (rel.empty() || rel.front() == '/' || !detail::is_note_name(rel)) return false;
    std::string_view rest = rel;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part.starts_with('.')) return false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return rel.find('\\') == std::string::npos;
}

bool same_bytes_by_stat(const detail::FileMark& mark, const detail::FileStat& stat) {
    return mark.size == stat.size && mark.mtime_ns && stat.mtime_ns && *mark.mtime_ns == *stat.mtime_ns;
}

enum class Seen { same, touched, changed };

// Whether the file still holds what the mark says; `touched` when only its time moved.
Seen compare(const detail::FileMark& mark, const fs::path& file, const std::optional<detail::FileStat>& stat) {
    if (!stat) return Seen::changed;
    if (same_bytes_by_stat(mark, *stat)) return Seen::same;
    if (stat->size != mark.size) return Seen::changed;
    const auto now = detail::mark_of_file(file);
    return now && now->sha256 == mark.sha256 ? Seen::touched : Seen::changed;
}

// The starter note's text at that path, for a vault set up under that title.
std::optional<std::string> starter_text(const std::string& rel, const std::string& title) {
    for (const auto& file : detail::starter_files(title)) {
        if (file.rel_path == rel) return file.content;
    }
    return std::nullopt;
}

std::optional<std::string> text_of_file(const fs::path& file) {
    try {
        return read_text_file(file, Utf8Errors::Replace);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

Json VaultManager::pick_up_disk_changes(const fs::path& vault_root, const CancelHandle& cancel) {
    Json counts{{"edited", 0}, {"added", 0}, {"deleted", 0}, {"restored", 0}};
    std::error_code ec;
    if (!fs::is_directory(vault_root, ec)) return counts;
    const fs::path root = canonical_or_absolute(vault_root);
    const std::string root_text = path_text(root);
    std::optional<VaultFileRecords> records = vault_file_records(*store_, root_text);
    if (!records) return counts;
    // Views into the rows, which stay where they are for the whole scan.
    std::unordered_map<std::string_view, std::size_t> by_path;
    by_path.reserve(records->notes.size());
    for (std::size_t i = 0; i < records->notes.size(); ++i) by_path.emplace(records->notes[i].rel_path, i);
    std::vector<bool> on_disk(records->notes.size(), false);

    // What remote changes were writing when a kill may have taken their rows back.
    std::unordered_map<std::string, std::vector<std::string>> intended;  // by page id, the hashes
    std::unordered_map<std::string, std::vector<std::string>> intended_at;  // by path
    for (auto& intent : detail::read_write_intents(config_dir_)) {
        intended[intent.page_id].push_back(intent.sha256);
        intended_at[intent.rel_path].push_back(std::move(intent.sha256));
    }
    const auto among = [](const auto& map, const std::string& key, const std::string& sha) {
        auto it = map.find(key);
        return it != map.end() && std::find(it->second.begin(), it->second.end(), sha) != it->second.end();
    };
    // A file that holds exactly what a remote change was writing is that change cut short.
    const auto cut_short = [&](const auto& map, const std::string& key, const fs::path& file) {
        if (map.empty()) return false;
        const auto mark = detail::mark_of_file(file);
        return mark && among(map, key, mark->sha256);
    };

    const std::string now = now_timestamp();
    std::vector<std::pair<std::string, fs::path>> unchanged;  // marks to refresh or to take
    std::vector<std::string> changed;                          // paths to record as page writes
    std::vector<const NoteFileRecord*> back_to_row;            // files to bring back to their rows
    std::vector<fs::path> undone;                              // files of rows a kill took back
    const std::string prefix = path_text(root / "");
    detail::walk_vault(root, {.skip_dot_folders = true}, [&](const fs::path& file, bool) {
        if (cancel) cancel->throw_if_cancelled();
        // Not followed: a link would make the note it points at, in or out of the vault, a
        // second page.
        const auto stat = detail::stat_of_file(file, false);
        if (!stat) return;
        const std::string text = path_text(file);
        const std::string rel = text.starts_with(prefix) ? text.substr(prefix.size()) : detail::relative_text(root, file);
        auto known = by_path.find(rel);
        if (known != by_path.end()) on_disk[known->second] = true;
        if (known != by_path.end() && !records->notes[known->second].deleted) {
            const NoteFileRecord& note = records->notes[known->second];
            if (note.mark) {
                switch (compare(*note.mark, file, stat)) {
                    case Seen::same: return;
                    case Seen::touched: unchanged.emplace_back(note.page_id, file); return;
                    case Seen::changed: break;
                }
                if (cut_short(intended, note.page_id, file)) {
                    back_to_row.push_back(&note);
                } else {
                    changed.push_back(rel);
                }
                return;
            }
            // A row written before marks were kept: its text says whether the file moved on.
            const auto text = text_of_file(file);
            if (text && text == live_page_text(*store_, note.page_id)) {
                unchanged.emplace_back(note.page_id, file);
            } else if (cut_short(intended, note.page_id, file)) {
                back_to_row.push_back(&note);
            } else {
                changed.push_back(rel);
            }
            return;
        }
        if (cut_short(known == by_path.end() ? intended_at : intended,
                      known == by_path.end() ? rel : records->notes[known->second].page_id, file)) {
            // The first version of a note, or a note written again after its deletion, whose
            // row a kill took back: the next pull brings it again.
            undone.push_back(file);
            return;
        }
        if (known == by_path.end()) {
            // A starter note nobody edited is the program's, not a note of the user's.
            const std::string starter = local_page_id(root_text, rel);
            if (auto mark = page_file_mark(*store_, starter)) {
                const Seen seen = compare(*mark, file, stat);
                if (seen == Seen::same) return;
                if (seen == Seen::touched) {
                    unchanged.emplace_back(starter, file);
                    return;
                }
            } else if (auto text = starter_text(rel, records->name); text && text == text_of_file(file)) {
                // Set up before starter notes were remembered.
                unchanged.emplace_back(starter, file);
                return;
            }
        }
        // A new note, or one written again after it was deleted.
        changed.push_back(rel);
    });
    remember_page_files(*store_, unchanged, now);
    std::vector<std::pair<std::string, fs::path>> restored;
    for (const NoteFileRecord* note : back_to_row) {
        const auto text = live_page_text(*store_, note->page_id);
        if (!text) continue;
        const fs::path file = root / path_from_text(note->rel_path);
        replace_file(file, *text);
        restored.emplace_back(note->page_id, file);
    }
    for (const auto& file : undone) {
        std::error_code gone;
        fs::remove(file, gone);
    }
    for (const auto& rel : changed) {
        if (cancel) cancel->throw_if_cancelled();
        // A note that cannot be read now would be recorded empty: it waits for the next scan.
        if (!text_of_file(root / path_from_text(rel))) continue;
        const auto known = by_path.find(rel);
        const bool added = known == by_path.end() || records->notes[known->second].deleted;
        _touch_page_record(root, rel);
        counts[added ? "added" : "edited"] = counts[added ? "added" : "edited"].get<std::int64_t>() + 1;
    }

    const auto [device_id, module_id] = _device_module_ids();
    for (std::size_t i = 0; i < records->notes.size(); ++i) {
        const NoteFileRecord& note = records->notes[i];
        if (note.deleted || on_disk[i] || !walked_note_path(note.rel_path)) continue;
        if (cancel) cancel->throw_if_cancelled();
        const fs::path file = root / path_from_text(note.rel_path);
        // Whatever stands there (a link, a folder) is not the note gone.
        if (detail::entry_exists(file)) continue;
        if (note.mark && !among(intended, note.page_id, std::string())) {
            // The program wrote the file and it is gone: someone deleted the note.
            if (record_local_page_deletion(*store_, {.page_id = note.page_id,
                                                     .file = file,
                                                     .device_id = device_id,
                                                     .module_id = module_id,
                                                     .now = now})) {
                counts["deleted"] = counts["deleted"].get<std::int64_t>() + 1;
            }
            continue;
        }
        // A row whose file never reached this folder: the row's text is the note.
        const auto text = live_page_text(*store_, note.page_id);
        if (!text) continue;
        detail::make_dirs(file.parent_path());
        replace_file(file, *text);
        restored.emplace_back(note.page_id, file);
    }
    remember_page_files(*store_, restored, now);
    counts["restored"] = static_cast<std::int64_t>(restored.size() + undone.size());
    return counts;
}

Json VaultManager::pick_up_all_disk_changes(const CancelHandle& cancel) {
    Json counts{{"edited", 0}, {"added", 0}, {"deleted", 0}, {"restored", 0}};
    const DeviceIdentity identity = read_device_identity(config_dir_, {.form = DeviceIdForm::AsWritten});
    std::vector<std::string> own = identity.own_ids;
    if (own.empty()) own.push_back(identity.id);
    for (const auto& root : home_vault_roots(*store_, own)) {
        const Json one = pick_up_disk_changes(path_from_text(root), cancel);
        for (auto& [key, value] : counts.items()) value = value.get<std::int64_t>() + one[key].get<std::int64_t>();
    }
    detail::clear_write_intents(config_dir_);
    return counts;
}

}  // namespace tovu
