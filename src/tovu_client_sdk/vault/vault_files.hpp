#pragma once
// File-system steps shared by the vault and its cleanup. Failures become FileError so that they
// reach callers in the library's own error hierarchy.
#include <filesystem>
#include <functional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovu_client_sdk/vault/vault_read.hpp"

namespace tovu::detail {

namespace fs = std::filesystem;

// Something is at the path: a file, a folder or a link (even a dangling one, so that nothing is
// ever written through a link that points elsewhere).
bool entry_exists(const fs::path& path);

// Creates the folder with all missing parents; an existing folder is no error.
void make_dirs(const fs::path& path);

// Creates the folder (and missing parents) readable by its owner only; false when something is
// at that path already, so that a caller can pick another name instead of sharing a folder.
bool make_private_dir(const fs::path& path);

// Flushes everything written so far on the file system that holds the path to the disk.
void flush_file_system(const fs::path& path);

// A copy of `from` (bytes, modification time, permission bits) as a flushed temporary file beside
// `to`, to be put in place later with place_staged; nothing at `to` changes meanwhile.
fs::path stage_copy(const fs::path& from, const fs::path& to);
// Renames a staged file over its destination.
void place_staged(const fs::path& staged, const fs::path& to);

// Copies a file's bytes, modification time and permission bits, replacing an existing file;
// errors name `shown` in place of `to` when given.
void copy_file_with_times(const fs::path& from, const fs::path& to, const fs::path& shown = {});

// A note's file name: it ends in ".md" (letter case ignored on Windows).
bool is_note_name(std::string_view name);

// Copies every file and subfolder of `from` into `to`, merging into existing folders and
// replacing files of the same path. Links are copied as links, not followed. `cancel` is looked at
// before each entry (CancelledError once triggered; what was copied stays).
void copy_tree_merge(const fs::path& from, const fs::path& to, const CancelHandle& cancel = {});

// Copies a link as a link, replacing whatever is at `to`.
void copy_link(const fs::path& from, const fs::path& to);

// Removes the file or folder with everything in it; nothing there is no error.
void remove_tree(const fs::path& path);

// Removes what can be removed of the file or folder and ignores the rest.
void remove_tree_best_effort(const fs::path& path);

// Calls visit(path) for every note below the folder, at any depth: an entry whose name ends in
// ".md" (letter case ignored on Windows) and that is, or links to, a regular file. A link that
// leads nowhere and a folder named like a note are passed over; links to folders are not entered;
// unreadable subfolders are skipped; a root that is not a folder has no notes. Each folder is read
// whole and closed before the walk goes deeper, so a deep tree never holds more than one folder
// open at a time.
void for_each_note(const fs::path& root, const std::function<void(const fs::path&)>& visit);
// The same walk, watched: stopped before a note once `watch` is cancelled, its progress told after
// each note.
void for_each_note(const fs::path& root, const std::function<void(const fs::path&)>& visit, const VaultRead& watch);

// What a walk of the vault passes besides the notes of every folder.
struct VaultWalk {
    // Folders whose name begins with "." (".trash", ".obsidian", ".git") hold what a note app keeps
    // out of sight: deleted notes, settings, history.
    bool skip_dot_folders = false;
    // The other regular files too (attachments: images, PDFs, ...), each given with note = false.
    bool files = false;
};
// The walk of for_each_note, its scope chosen; the watch sees the notes only.
void walk_vault(const fs::path& root, const VaultWalk& scope,
                const std::function<void(const fs::path&, bool note)>& visit);
void walk_vault(const fs::path& root, const VaultWalk& scope,
                const std::function<void(const fs::path&, bool note)>& visit, const VaultRead& watch);

// Where a page written at `rel` below the vault folder goes, with every link on the way resolved:
// FileError before anything is created when the path leads outside the vault folder, or passes
// through (or ends in) a link that leads nowhere or out of the vault.
fs::path page_destination(const fs::path& vault_root, const std::string& rel);

// Every regular file below the folder (links not followed) with its size in bytes, by path
// relative to the folder with "/" separators, in path order.
std::vector<std::pair<std::string, std::uintmax_t>> files_with_sizes(const fs::path& root);

// The path relative to root with "/" separators.
std::string relative_text(const fs::path& root, const fs::path& path);

}  // namespace tovu::detail
