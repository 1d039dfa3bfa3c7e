#pragma once
// The vault's view of what the program wrote to each note's file, for the scan that finds notes
// changed, added or deleted on disk by anything else, and the two writes it needs besides the
// page write: a note deleted on disk, and a file brought back from its row.
//
// Threads: every function opens its own connection, so any may run on a worker thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovu_client_sdk/store/page_files.hpp"

namespace tovu {

namespace fs = std::filesystem;

class SharedStore;

struct NoteFileRecord {
    std::string page_id;
    std::string rel_path;
    bool deleted = false;
    std::optional<detail::FileMark> mark;  // what the program last wrote there
};

struct VaultFileRecords {
    std::string vault_id;
    std::string name;
    std::vector<NoteFileRecord> notes;  // every page row of the vault, deleted ones too
};

// The vault registered at the folder (its text as stored) with its pages and their marks, read in
// one snapshot; nothing when no vault is registered there.
std::optional<VaultFileRecords> vault_file_records(SharedStore& store, const std::string& root_path);

// The folders of this device's own vaults (not deleted): each the home of its identity, or, where
// no home is kept, one that a device with one of these ids registered.
std::vector<std::string> home_vault_roots(SharedStore& store, const std::vector<std::string>& device_ids);

// The mark remembered under the id, or nothing.
std::optional<detail::FileMark> page_file_mark(SharedStore& store, const std::string& id);

// Remembers each file as the program wrote it just now, under its id (a page's, or the id a
// starter note would have as a page), with the version of the page's row when it has one.
void remember_page_files(SharedStore& store, const std::vector<std::pair<std::string, fs::path>>& files,
                         const std::string& now);

// The text of the page's row while it is not deleted.
std::optional<std::string> live_page_text(SharedStore& store, const std::string& page_id);

// A note deleted on disk outside the program: the page's row is marked deleted one version up
// (its text stays, and is the content of the queued delete event as of the version before),
// and the event is queued, in one transaction that first checks the file is still gone.
struct LocalPageDeletion {
    std::string page_id;
    fs::path file;
    std::string device_id;
    std::string module_id;
    std::string now;
};
// false when the file is back or the row is gone or deleted already (nothing written).
bool record_local_page_deletion(SharedStore& store, const LocalPageDeletion& deletion);

}  // namespace tovu
