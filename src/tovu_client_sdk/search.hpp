#pragma once
// SearchIndex: full-text search over the notes of the vaults and the messages of the
// conversations, one index in the shared database (SearchRecords).
//
// The index follows the rows: every page write, ingest, applied remote change and message leaves
// a row, and each search first indexes the rows written since the one before, by this module or
// any other. A vault's folder is read once in whole (index_vault), so that the notes of a vault
// that existed before the index, or that another program changed, are found too; after that only
// by a new call of index_vault (the window's start does it in the background).
//
// What the index keeps of a note is no more than a request may carry: notes in folders whose name
// begins with "." (a trash, an app's settings) and notes whose path the project scanner takes for
// a secret file (".env...", "id_..." keys and the like, at any level of the path) are never indexed.
//
// Threads: every operation may run on a worker thread beside other users of the store; index_vault
// takes seconds on a large vault and is watched through its VaultRead.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovu_client_sdk/common/cancellation.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/store/search_records.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/vault/vault_read.hpp"

namespace tovu {

namespace fs = std::filesystem;

struct SearchOptions {
    std::string text;                        // words, each to be found (letter case and accents ignored)
    SearchScope scope = SearchScope::All;
    int limit = 20;
    bool prefix = false;                     // the last word may be the start of a word (search as you type)
};

struct VaultIndexed {
    std::int64_t notes = 0;    // notes of the folder that the index holds
    std::int64_t changed = 0;  // of them, read anew
    std::int64_t removed = 0;  // notes gone from the folder, dropped
};

class SearchIndex {
public:
    SearchIndex(std::shared_ptr<SharedStore> store, fs::path global_vault);

    // Brings the index up to date (the rows since the last search; the folder of every vault
    // never read), then the best hits, best first. Empty for a text without words.
    std::vector<SearchHit> search(const SearchOptions& options);
    // The rows since the last catch-up, in short transactions (stopped between two once
    // cancelled); how many were read.
    std::int64_t catch_up(const CancelHandle& cancel = nullptr);
    // Reads the vault's folder: notes whose time or size changed are indexed anew, notes no
    // longer there dropped. Nothing for a folder registered as no vault. FileError when a note
    // cannot be read, CancelledError when the watch is cancelled (what was indexed stays).
    VaultIndexed index_vault(const fs::path& vault_root, const VaultRead& watch = {});
    // index_vault unless that vault's folder was read whole before.
    void index_vault_once(const fs::path& vault_root, const VaultRead& watch = {});
    // index_vault for every registered vault (the global one, each project's) whose folder was
    // never read whole and is here: a vault known only from another device's events, at a folder
    // this machine lacks, is left to its rows.
    void index_unread_vaults(const VaultRead& watch = {});

    // The path under which a note is indexed ("/" separators, no leading "/" or "./"), or nullopt
    // for a path that is never indexed (not a note, in a dot-folder, named like a secret).
    static std::optional<std::string> note_path(std::string_view rel_path);
    // The query of the index's language for the words of a text: each word quoted, all required.
    static std::string match_query(std::string_view text, bool prefix);
    // {"kind", ...}: a note's "vault", "path", "title"; a message's "conversation_id",
    // "conversation_title", "message_id", "role"; then "snippet".
    static Json to_json(const SearchHit& hit);

private:
    std::shared_ptr<SharedStore> store_;
    SearchRecords records_;
    fs::path global_vault_;
};

}  // namespace tovu
