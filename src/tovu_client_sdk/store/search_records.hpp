#pragma once
// SearchRecords: the full-text index's tables (search_notes, search_note_docs, search_messages,
// search_progress) over the shared store's connections. It knows the index's schema and nothing of
// how a note's path is judged or how a query is read: SearchIndex (search.hpp) decides both.
//
// Threads: it holds only the store, so any thread may call it; two catch-ups at once (two threads,
// two processes) take turns on the database's write lock and index each row once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovu_client_sdk/store/shared_store.hpp"

namespace tovu {

// One note's text as the index keeps it.
struct SearchNote {
    std::string rel_path;  // "/" separators, no leading "/"
    std::string title;
    std::string body;
    std::string stamp;
};

enum class SearchScope { All, Notes, Chats };

struct SearchHit {
    std::string kind;  // "note" or "message"
    // A note: its vault and path ("vault_root" empty when the vault is no longer registered).
    std::string vault_id, vault_root, rel_path, title;
    // A message: its conversation and row.
    std::string conversation_id, conversation_title, message_id, role;
    // The best passage, the matched words between "**" and "**", "…" where the text was cut.
    std::string snippet;
    double score = 0;  // lower is better
};

class SearchRecords {
public:
    explicit SearchRecords(std::shared_ptr<SharedStore> store);

    // Indexes the page rows and messages written since the last catch-up, by any module: a page
    // row's text replaces the note's at the path `note_path` gives for its rel_path (a deleted
    // row removes it; a path it refuses with nullopt is left out). Works in short transactions,
    // asking `stop` before each; what was indexed stays. Returns how many rows it read.
    using NotePath = std::function<std::optional<std::string>(std::string_view rel_path)>;
    std::int64_t catch_up(const NotePath& note_path, const std::function<bool()>& stop = {});

    // The id of the vault registered at that folder (resolved path as text), if any.
    std::optional<std::string> vault_id_of(const std::string& root_path);
    // The stamps of the vault's indexed notes by path, to tell which files changed.
    std::unordered_map<std::string, std::string> note_stamps(const std::string& vault_id);
    // Replaces the texts of these notes of the vault, and removes those of `gone`, in one
    // transaction.
    void put_notes(const std::string& vault_id, const std::vector<SearchNote>& notes,
                   const std::vector<std::string>& gone = {});
    // Whether the vault's folder was ever read whole, and the mark that it was.
    bool vault_read(const std::string& vault_id);
    void mark_vault_read(const std::string& vault_id);
    // The folders of the registered vaults (global and projects') never read whole, in one query.
    std::vector<std::string> unread_vault_roots();
    // Forgets every note of the vault and that its folder was read, in one transaction: for a
    // vault whose folder was removed, so that no search finds what is no longer there.
    void drop_vault(const std::string& vault_id);

    // The best `limit` hits of an FTS5 query, best first; with scope All notes and messages are
    // ranked together.
    std::vector<SearchHit> query(const std::string& match, SearchScope scope, int limit);

private:
    std::shared_ptr<SharedStore> store_;
};

}  // namespace tovu
