// The full-text index's rows.
#include "tovu_client_sdk/store/search_records.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>

#include "tovu_client_sdk/store/store_guard.hpp"

namespace tovu {
namespace {

// A source without a row starts at 0, below the row ids SQLite assigns by default, so its first
// catch-up begins with the first row.
std::int64_t progress_of(SQLite::Database& db, const std::string& source) {
    SQLite::Statement read(db, "SELECT last_rowid FROM search_progress WHERE source = ?");
    read.bind(1, source);
    return read.executeStep() ? read.getColumn(0).getInt64() : 0;
}

// The table serves two uses: the last row read of a source table, and a "vault:" key whose mere
// presence is the message.
void set_progress(SQLite::Database& db, const std::string& source, std::int64_t rowid) {
    SQLite::Statement write(db, "INSERT OR REPLACE INTO search_progress (source, last_rowid) VALUES (?, ?)");
    write.bind(1, source);
    write.bind(2, rowid);
    write.exec();
}

// The statements of note writes, prepared once per transaction.
class NoteWriter {
public:
    // Keeps a reference to the database besides the statements prepared on it, so the writer must
    // not outlive the connection.
    explicit NoteWriter(SQLite::Database& db)
        : find_(db, "SELECT doc FROM search_note_docs WHERE vault_id = ? AND rel_path = ?"),
          add_doc_(db, "INSERT INTO search_note_docs (vault_id, rel_path, stamp) VALUES (?, ?, ?)"),
          stamp_(db, "UPDATE search_note_docs SET stamp = ? WHERE doc = ?"),
          drop_doc_(db, "DELETE FROM search_note_docs WHERE doc = ?"),
          drop_text_(db, "DELETE FROM search_notes WHERE rowid = ?"),
          add_text_(db, "INSERT INTO search_notes (rowid, title, body) VALUES (?, ?, ?)"),
          db_(db) {}

    // A note's row in search_note_docs and its text in search_notes share one number. A note
    // already indexed as doc 7 gets a new stamp, loses its text and has it inserted again as row
    // 7; a new note first receives a number from search_note_docs.
    void put(const std::string& vault_id, const SearchNote& note) {
        std::int64_t doc = existing(vault_id, note.rel_path);
        if (doc != 0) {
            run(stamp_, [&] { stamp_.bind(1, note.stamp), stamp_.bind(2, doc); });
            run(drop_text_, [&] { drop_text_.bind(1, doc); });
        } else {
            run(add_doc_, [&] { add_doc_.bind(1, vault_id), add_doc_.bind(2, note.rel_path), add_doc_.bind(3, note.stamp); });
            // Must be read before the text is inserted, since that insert changes the connection's
            // last row id.
            doc = db_.getLastInsertRowid();
        }
        run(add_text_, [&] { add_text_.bind(1, doc), add_text_.bind(2, note.title), add_text_.bind(3, note.body); });
    }

    // Both halves go, the text and the doc row, so neither is left pointing at a missing partner.
    // A path that is not indexed is no error.
    void remove(const std::string& vault_id, const std::string& rel_path) {
        const std::int64_t doc = existing(vault_id, rel_path);
        if (doc == 0) return;
        run(drop_text_, [&] { drop_text_.bind(1, doc); });
        run(drop_doc_, [&] { drop_doc_.bind(1, doc); });
    }

private:
    // Resets before binding, not after running, so a statement is usable again whatever state its
    // last run left it in.
    template <class Bind>
    static void run(SQLite::Statement& statement, Bind&& bind) {
        statement.reset();
        bind();
        statement.exec();
    }

    // 0 stands for "not indexed", which put and remove both test for. The statement stays on its
    // row until the next call resets it.
    std::int64_t existing(const std::string& vault_id, const std::string& rel_path) {
        find_.reset();
        find_.bind(1, vault_id);
        find_.bind(2, rel_path);
        return find_.executeStep() ? find_.getColumn(0).getInt64() : 0;
    }

    SQLite::Statement find_, add_doc_, stamp_, drop_doc_, drop_text_, add_text_;
    SQLite::Database& db_;
};

// Rows a catch-up reads in one transaction: some tens of milliseconds of work.
constexpr std::int64_t kCatchUpBatch = 2000;

// A hit before its text is fetched. The flag tells which index the row id belongs to, as the same
// number can occur in both.
struct Ranked {
    bool note;
    std::int64_t rowid;
    // SQLite's full-text rank, where smaller is better: -3.2 comes before -1.1.
    double score;
};

// A table name cannot be bound as a parameter, so it is joined into the SQL and must be a fixed
// name from the code, as both callers pass; the search text itself is bound.
void best_of(SQLite::Database& db, const char* table, bool note, const std::string& match, int limit,
             std::vector<Ranked>& out) {
    SQLite::Statement top(db, std::string("SELECT rowid, rank FROM ") + table + " WHERE " + table +
                                  " MATCH ? ORDER BY rank LIMIT ?");
    top.bind(1, match);
    top.bind(2, limit);
    while (top.executeStep()) out.push_back({note, top.getColumn(0).getInt64(), top.getColumn(1).getDouble()});
}

}  // namespace

SearchRecords::SearchRecords(std::shared_ptr<SharedStore> store) : store_(std::move(store)) {}

// Indexes rows whose row id lies above the stored progress, pages first and messages once the
// pages are done. The result counts all rows read, including deleted and skipped ones.
std::int64_t SearchRecords::catch_up(const NotePath& note_path, const std::function<bool()>& stop) {
    return detail::store_guarded([&] {
        auto db = store_->connect();
        // Cheap when nothing is new: two look-ups by row id before any lock is taken.
        const auto newest = [&](const char* sql) { return db->execAndGet(sql).getInt64(); };
        // The upper ends are fixed once per call, so rows that keep arriving cannot keep the loop
        // running; they are left to the next call.
        const std::int64_t pages_top = newest("SELECT IFNULL(MAX(rowid), 0) FROM vault_pages");
        const std::int64_t messages_top = newest("SELECT IFNULL(MAX(rowid), 0) FROM messages");
        std::int64_t read = 0;
        // In batches, each its own transaction: a first catch-up over a million messages never
        // holds the database's write lock for more than a moment, and a stop keeps what was done.
        for (;;) {
            // Asked before the lock is taken, so a stop waits for at most the batch in hand and
            // loses none of it.
            if (stop && stop()) break;
            SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
            // Read again under the lock for each batch, because another connection may have moved
            // the progress on in the meantime.
            const std::int64_t pages_from = progress_of(*db, "vault_pages");
            const std::int64_t messages_from = progress_of(*db, "messages");
            if (pages_from >= pages_top && messages_from >= messages_top) break;
            std::int64_t batch = 0;
            if (pages_from < pages_top) {
                NoteWriter notes(*db);
                SQLite::Statement pages(*db,
                                        "SELECT rowid, vault_id, rel_path, title, content, deleted FROM vault_pages "
                                        "WHERE rowid > ? ORDER BY rowid LIMIT ?");
                pages.bind(1, pages_from);
                pages.bind(2, kCatchUpBatch);
                std::int64_t last = pages_top;
                while (pages.executeStep()) {
                    ++batch;
                    last = pages.getColumn(0).getInt64();
                    const std::string vault_id = pages.getColumn(1).getString();
                    const std::optional<std::string> path = note_path(pages.getColumn(2).getString());
                    // A path that note_path turns down is not indexed, yet it counts in the batch
                    // and moves the progress, so it is not read again.
                    if (!path) continue;
                    // Rows come in row id order, so when several rows lead to the same path the
                    // last one decides whether the note is indexed or removed.
                    if (pages.getColumn(5).getInt() != 0) {
                        notes.remove(vault_id, *path);
                        continue;
                    }
                    // The stamp names the row the text came from, for example "row:42".
                    notes.put(vault_id, {*path, pages.getColumn(3).getString(), pages.getColumn(4).getString(),
                                         "row:" + std::to_string(last)});
                }
                // A full batch may have more behind it, so progress stops at its last row. A short
                // one has reached the end and jumps to the top, which ends the loop even if the
                // top rows were deleted meanwhile. With 4500 unbroken rows progress goes 2000,
                // 4000, 4500.
                set_progress(*db, "vault_pages", batch < kCatchUpBatch ? pages_top : last);
            } else {
                SQLite::Statement messages(*db, "SELECT rowid, content, deleted FROM messages WHERE rowid > ? "
                                                "ORDER BY rowid LIMIT ?");
                messages.bind(1, messages_from);
                messages.bind(2, kCatchUpBatch);
                // The index row takes the message's own row id, which query joins on, and
                // replacing makes reading a message twice harmless.
                SQLite::Statement add(*db, "INSERT OR REPLACE INTO search_messages (rowid, body) VALUES (?, ?)");
                std::int64_t last = messages_top;
                while (messages.executeStep()) {
                    ++batch;
                    last = messages.getColumn(0).getInt64();
                    // Messages deleted before they are read stay out of the index; those deleted
                    // afterwards are filtered out by query.
                    if (messages.getColumn(2).getInt() != 0) continue;
                    add.reset();
                    add.bind(1, last);
                    add.bind(2, messages.getColumn(1).getString());
                    add.exec();
                }
                set_progress(*db, "messages", batch < kCatchUpBatch ? messages_top : last);
            }
            // Index rows and progress are committed together, so an interrupted batch is simply
            // read again.
            transaction.commit();
            read += batch;
        }
        return read;
    });
}

// If several vaults that are not deleted share the folder, the one updated last is chosen.
std::optional<std::string> SearchRecords::vault_id_of(const std::string& root_path) {
    return detail::store_guarded([&]() -> std::optional<std::string> {
        auto db = store_->connect();
        SQLite::Statement find(*db, "SELECT id FROM vaults WHERE root_path = ? AND deleted = 0 ORDER BY updated_at DESC LIMIT 1");
        find.bind(1, root_path);
        if (!find.executeStep()) return std::nullopt;
        return find.getColumn(0).getString();
    });
}

std::unordered_map<std::string, std::string> SearchRecords::note_stamps(const std::string& vault_id) {
    return detail::store_guarded([&] {
        auto db = store_->connect();
        SQLite::Statement read(*db, "SELECT rel_path, stamp FROM search_note_docs WHERE vault_id = ?");
        read.bind(1, vault_id);
        std::unordered_map<std::string, std::string> stamps;
        while (read.executeStep()) stamps.emplace(read.getColumn(0).getString(), read.getColumn(1).getString());
        return stamps;
    });
}

// All changes are committed as one. Removals run after the writes, so a path given in both lists
// ends up removed.
void SearchRecords::put_notes(const std::string& vault_id, const std::vector<SearchNote>& notes,
                              const std::vector<std::string>& gone) {
    detail::store_guarded([&] {
        auto db = store_->connect();
        SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
        NoteWriter writer(*db);
        for (const SearchNote& note : notes) writer.put(vault_id, note);
        for (const std::string& rel_path : gone) writer.remove(vault_id, rel_path);
        transaction.commit();
    });
}

// Looks for the row alone; the number stored with it does not matter.
bool SearchRecords::vault_read(const std::string& vault_id) {
    return detail::store_guarded([&] {
        auto db = store_->connect();
        SQLite::Statement read(*db, "SELECT 1 FROM search_progress WHERE source = ?");
        read.bind(1, "vault:" + vault_id);
        return read.executeStep();
    });
}

void SearchRecords::mark_vault_read(const std::string& vault_id) {
    detail::store_guarded([&] {
        auto db = store_->connect();
        set_progress(*db, "vault:" + vault_id, 1);
    });
}

// The key built here in SQL must match the "vault:" prefix used by vault_read, mark_vault_read and
// drop_vault. A folder shared by several unread vaults is returned once.
std::vector<std::string> SearchRecords::unread_vault_roots() {
    return detail::store_guarded([&] {
        std::vector<std::string> roots;
        auto db = store_->connect();
        SQLite::Statement read(*db, "SELECT DISTINCT root_path FROM vaults v WHERE deleted = 0 AND NOT EXISTS "
                                    "(SELECT 1 FROM search_progress WHERE source = 'vault:' || v.id)");
        while (read.executeStep()) roots.push_back(read.getColumn(0).getString());
        return roots;
    });
}

void SearchRecords::drop_vault(const std::string& vault_id) {
    detail::store_guarded([&] {
        auto db = store_->connect();
        SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
        // The order matters: the texts are found through search_note_docs, so they go before those
        // rows do. Dropping the progress key makes the vault count as unread again.
        for (const char* sql : {"DELETE FROM search_notes WHERE rowid IN (SELECT doc FROM search_note_docs WHERE vault_id = ?)",
                                "DELETE FROM search_note_docs WHERE vault_id = ?",
                                "DELETE FROM search_progress WHERE source = 'vault:' || ?"}) {
            SQLite::Statement drop(*db, sql);
            drop.bind(1, vault_id);
            drop.exec();
        }
        transaction.commit();
    });
}

// Ranks first and fetches details second, for the winners alone. Each index supplies up to limit
// rows, which is enough for the merged best: with a limit of 10, at most 20 ranks are sorted and
// cut to 10.
std::vector<SearchHit> SearchRecords::query(const std::string& match, SearchScope scope, int limit) {
    return detail::store_guarded([&] {
        std::vector<SearchHit> hits;
        if (limit <= 0) return hits;
        auto db = store_->connect();
        // The ranks first, the passages only of the hits shown: a snippet costs far more than a
        // rank, and a common word matches thousands of rows.
        std::vector<Ranked> ranked;
        if (scope != SearchScope::Chats) best_of(*db, "search_notes", true, match, limit, ranked);
        if (scope != SearchScope::Notes) best_of(*db, "search_messages", false, match, limit, ranked);
        // The stable sort keeps equal scores in the order they were added, so a note comes before
        // a message of the same score.
        std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.score < b.score; });
        if (ranked.size() > static_cast<std::size_t>(limit)) ranked.resize(static_cast<std::size_t>(limit));

        // The match is repeated because snippet marks the words of the running query; -1 lets it
        // pick the best column. The deleted test sits in the join, so a note whose vault row is
        // gone or deleted is still found, with an empty root.
        SQLite::Statement note(*db,
                               "SELECT d.vault_id, IFNULL(v.root_path, ''), d.rel_path, n.title, "
                               "snippet(search_notes, -1, '**', '**', '…', 16) FROM search_notes n "
                               "JOIN search_note_docs d ON d.doc = n.rowid "
                               "LEFT JOIN vaults v ON v.id = d.vault_id AND v.deleted = 0 "
                               "WHERE search_notes MATCH ? AND n.rowid = ?");
        // Here the deleted tests sit in the WHERE clause, so the hit disappears with its message
        // or conversation, while a message without any conversation row is kept with an empty
        // title.
        SQLite::Statement message(*db,
                                  "SELECT m.conversation_id, IFNULL(c.title, ''), m.id, m.role, "
                                  "snippet(search_messages, 0, '**', '**', '…', 16) FROM search_messages s "
                                  "JOIN messages m ON m.rowid = s.rowid "
                                  "LEFT JOIN conversations c ON c.id = m.conversation_id "
                                  "WHERE search_messages MATCH ? AND s.rowid = ? AND m.deleted = 0 "
                                  "AND (c.deleted IS NULL OR c.deleted = 0)");
        for (const Ranked& r : ranked) {
            SQLite::Statement& row = r.note ? note : message;
            row.reset();
            row.bind(1, match);
            row.bind(2, r.rowid);
            // A dropped hit is not replaced by the next best, so the result can be shorter than
            // the limit.
            if (!row.executeStep()) continue;  // its message or conversation was deleted since
            SearchHit hit;
            hit.score = r.score;
            if (r.note) {
                hit.kind = "note";
                hit.vault_id = row.getColumn(0).getString();
                hit.vault_root = row.getColumn(1).getString();
                hit.rel_path = row.getColumn(2).getString();
                hit.title = row.getColumn(3).getString();
            } else {
                hit.kind = "message";
                hit.conversation_id = row.getColumn(0).getString();
                hit.conversation_title = row.getColumn(1).getString();
                hit.message_id = row.getColumn(2).getString();
                hit.role = row.getColumn(3).getString();
            }
            // Both queries put the snippet in column 4, so one line serves either kind; keep that
            // position when adding columns.
            hit.snippet = row.getColumn(4).getString();
            hits.push_back(std::move(hit));
        }
        return hits;
    });
}

}  // namespace tovu
