/*
 * Keeps projects, conversations, messages, workflows and sync events in one SQLite database per
 * configuration folder. A query takes a connection inside detail::store_guarded, prepares its
 * statement on it and drops both when the block ends, the statement first because it is declared
 * last. Results leave as Json gathered by rows_of or go row by row to a JsonStreamWriter through
 * write_rows. The constructor sets the database up before the store can be used, and connect
 * repeats that when the file has vanished. The registry at the end gives threads that ask for the
 * same folder the same store.
 */
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <SQLiteCpp/Transaction.h>

#include <optional>

#include <algorithm>
#include <iterator>
#include <set>
#include <mutex>

#include "tovu_client_sdk/common/device_id.hpp"
#include "tovu_client_sdk/common/env.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/store/sync_repository.hpp"
#include "tovu_client_sdk/store/sync_statements.hpp"
#include "tovu_client_sdk/store/legacy_import.hpp"
#include "tovu_client_sdk/store/migrate.hpp"
#include "tovu_client_sdk/store/statement_binding.hpp"
#include "tovu_client_sdk/store/store_guard.hpp"

namespace tovu {
namespace {

// The stores of get_shared_store, one per configuration folder, and the one asked for last.
struct StoreRegistry {
    // Held for the whole of store_of, the making of a store included, so that two threads asking
    // for a new folder at once end up with one store.
    std::mutex mutex;
    // Owning pointers: a store made once stays alive here even when no caller holds it any more.
    std::vector<std::shared_ptr<SharedStore>> stores;
    // Null until the first request. It answers the requests that name no folder, so these follow
    // whichever folder was named last.
    std::shared_ptr<SharedStore> current;
};

// A function-local static is built on first use, and C++ makes that building thread-safe, so the
// registry does not depend on the order in which globals are initialised.
StoreRegistry& registry() {
    static StoreRegistry instance;
    return instance;
}

}  // namespace

// Steps the statement to its end and holds the whole result in memory. No rows give an empty
// array, not null. Moving `row` out is allowed because for_each_row starts a new object for the
// next one.
Json rows_of(SQLite::Statement& statement) {
    Json rows = Json::array();
    for_each_row(statement, [&rows](Json& row) { rows.push_back(std::move(row)); });
    return rows;
}

// Reads all the rows before it keeps the first, so the SQL should carry its own LIMIT 1. An empty
// result is nullopt, which a caller can tell apart from a row full of nulls.
std::optional<Json> first_row(SQLite::Statement& statement) {
    Json rows = rows_of(statement);
    if (rows.empty()) return std::nullopt;
    return std::move(rows[0]);
}

// The visitor may change the row or move it away. Columns become keys by name, so of two result
// columns with the same name the later one wins; a join needs aliases to keep both.
void for_each_row(SQLite::Statement& statement, const std::function<void(Json&)>& visit) {
    const int columns = statement.getColumnCount();
    while (statement.executeStep()) {
        Json row = Json::object();
        for (int i = 0; i < columns; ++i) {
            SQLite::Column c = statement.getColumn(i);
            const char* name = statement.getColumnName(i);
            // SQLite types each value and not the column, so the choice is made anew per row: one
            // column can give a number in one row and a string in the next. Text and blobs both
            // take the default branch.
            switch (c.getType()) {
                case SQLITE_INTEGER: row[name] = c.getInt64(); break;
                case SQLITE_FLOAT: row[name] = c.getDouble(); break;
                case SQLITE_NULL: row[name] = nullptr; break;
                default: row[name] = c.getString(); break;
            }
        }
        visit(row);
    }
}

// The same mapping of types as in for_each_row, without a Json value in between. A change to one
// belongs in the other too, or the list_ and write_ forms of a query would differ.
void write_row_column(SQLite::Statement& statement, int index, JsonStreamWriter& out) {
    SQLite::Column c = statement.getColumn(index);
    switch (c.getType()) {
        case SQLITE_INTEGER: out.number(c.getInt64()); break;
        case SQLITE_FLOAT: out.value(c.getDouble()); break;
        case SQLITE_NULL: out.value(nullptr); break;
        // The length comes from getBytes, so text holding a zero byte is written whole. The view
        // points into SQLite's own buffer, which the next step may overwrite, so it is handed on
        // at once.
        default: out.string(std::string_view(c.getText(), static_cast<std::size_t>(c.getBytes()))); break;
    }
}

// With a `tail`, the last `tail_columns` columns are not written under their names but left for it
// to read: of 5 columns with tail_columns 2, columns 0 to 2 are written here and `tail` adds to
// the same object from 3 and 4. Without one, the number is ignored.
void write_rows(SQLite::Statement& statement, JsonStreamWriter& out, const RowTail& tail, int tail_columns) {
    const int columns = statement.getColumnCount() - (tail ? tail_columns : 0);
    // Copied once before the first step: the pointers SQLite gives for names need not outlive a
    // statement that it prepares anew on stepping.
    std::vector<std::string> names;
    for (int i = 0; i < columns; ++i) names.emplace_back(statement.getColumnName(i));
    // Opened before the first step, so that a query without rows still writes an empty array.
    out.begin_array();
    while (statement.executeStep()) {
        out.begin_object();
        for (int i = 0; i < columns; ++i) {
            out.key(names[static_cast<std::size_t>(i)]);
            write_row_column(statement, i, out);
        }
        if (tail) tail(statement, out);
        out.end_object();
    }
    out.end_array();
}

// At most `limit` rows of `table`'s list (`select` ... FROM `table`, ordered by `order` descending
// and then by the later insertion), from row `offset` on. OFFSET steps through every row before
// the page, so a page in the list's second half (where the oldest entry, or the end a reader
// scrolled to, sits) is read from the other end in the reverse order and turned round: NULLs sort
// first ascending and last descending, so the two orders are exact mirrors.
// A list's condition: `where` is the callers' constant SQL ("" for every row), which may name the
// parameter :pattern, bound to `pattern`.
struct ListWhere {
    std::string where;
    // Set exactly when `where` names :pattern. Binding a parameter the statement does not have is
    // an error, and one left unbound counts as NULL.
    std::optional<std::string> pattern;
};

// Needed after preparing a statement that contains where_clause: with :pattern unbound the LIKE
// would compare with NULL and match no row.
void bind_pattern(SQLite::Statement& q, const ListWhere& list) {
    if (list.pattern) q.bind(":pattern", *list.pattern);
}

// `joiner` fits the condition to its place: " WHERE " to open a clause, " AND " to extend one, ""
// when the caller writes the word itself. An empty condition drops the joiner as well. Since the
// text is joined with AND, a condition containing OR has to bring its own parentheses, as
// kLiveConversation does.
std::string where_clause(const ListWhere& list, const char* joiner = " WHERE ") {
    return list.where.empty() ? std::string() : joiner + list.where;
}

// COUNT(*) yields one row even for an empty table, so the result of the step needs no test.
int count_rows(SQLite::Database& db, const std::string& table, const ListWhere& list) {
    SQLite::Statement q(db, "SELECT COUNT(*) FROM " + table + where_clause(list));
    bind_pattern(q, list);
    q.executeStep();
    return q.getColumn(0).getInt();
}

// `counted`: the list's length as the caller counted it, so that a view reading page after page
// does not count the whole table again for each.
Json page_rows(SQLite::Database& db, const std::string& select, const std::string& table, const std::string& order,
               int offset, int limit, const ListWhere& list = {}, std::optional<int> counted = std::nullopt) {
    // SQLite reads a negative LIMIT as no limit at all, so without the clamp a negative page size
    // would fetch the whole list instead of nothing.
    offset = std::max(offset, 0);
    limit = std::max(limit, 0);
    const std::string head = select + " FROM " + table + where_clause(list) + " ORDER BY " + order;
    // `counted` has to be the length under this same `list`, since the offset from the far end is
    // worked out from it.
    const int total = counted ? *counted : count_rows(db, table, list);
    // An offset at or beyond the end also takes the forward query, which simply finds nothing
    // there; the arithmetic for the far end would go negative. An empty table comes this way too.
    if (offset < total / 2 || offset >= total) {
        SQLite::Statement q(db, head + " DESC, rowid DESC LIMIT :limit OFFSET :offset");
        bind_pattern(q, list);
        q.bind(":limit", limit);
        q.bind(":offset", offset);
        return rows_of(q);
    }
    // Cut to what is left of the list. With total 10, offset 7 and limit 5, taken is 3 and the
    // reverse offset 10 - 7 - 3 = 0, so rows 9, 8, 7 are read and turned round to 7, 8, 9. Uncut,
    // the reverse offset would be -2. In mid-list, offset 5 and limit 2 skip 3 rows from the end
    // and read 6, 5.
    const int taken = std::min(limit, total - offset);
    SQLite::Statement q(db, head + " ASC, rowid ASC LIMIT :limit OFFSET :offset");
    bind_pattern(q, list);
    q.bind(":limit", taken);
    q.bind(":offset", total - offset - taken);
    Json rows = rows_of(q);
    std::reverse(rows.begin(), rows.end());
    return rows;
}

// The row of the entry whose `key` column holds `value` in a list of `table` ordered by `order`
// descending, then by the later insertion: how many entries come before it (a missing `order`
// sorts last, as ORDER BY ... DESC puts NULL); -1 when there is no such entry. The names are the
// callers' constants, never the user's text.
int row_in_list(SQLite::Database& db, const std::string& table, const std::string& order, const std::string& key,
                const std::string& value, const ListWhere& list = {}, std::optional<int> counted = std::nullopt);

// With the list's length known, an entry near the list's end (where the oldest conversation, the
// one a window often opens at, sits) is placed by counting the few entries behind it, at most
// half the list; -2 when more than that lie behind it (or the entry is not there), for the count
// from the front.
int row_from_the_end(SQLite::Database& db, const std::string& table, const std::string& order, const std::string& key,
                     const std::string& value, const ListWhere& list, int counted) {
    // The list's own condition applies to the entry as well, so one that the filter leaves out is
    // not found here. Should several rows share the key, the earliest inserted is taken, the same
    // choice row_in_list makes.
    SQLite::Statement entry(db, "SELECT " + order + ", rowid FROM " + table + " WHERE " + key + " = :value" +
                                    where_clause(list, " AND ") + " ORDER BY rowid LIMIT 1");
    bind_pattern(entry, list);
    entry.bind(":value", value);
    if (!entry.executeStep()) return -2;
    // An entry with a NULL time stands after all the timed ones in descending order, so what lies
    // behind it is counted by other conditions.
    const bool untimed = entry.getColumn(0).isNull();
    const std::string at = untimed ? std::string() : entry.getColumn(0).getString();
    const std::int64_t rowid = entry.getColumn(1).getInt64();
    // One more than the accepted number, so that reaching it means "too many". With counted 10 it
    // is 6: up to 5 entries behind are accepted, and a sixth ends the attempt.
    const int half = counted / 2 + 1;
    // Behind it: the same time inserted earlier, an earlier time, then every entry without one.
    const std::string where = where_clause(list, "") + (list.where.empty() ? "" : " AND ");
    // Counts the rows meeting `condition`, but no further than `bound`: the LIMIT sits in the
    // inner SELECT, so SQLite stops stepping there instead of counting the whole tail of the list.
    const auto behind = [&](const std::string& condition, int bound) {
        SQLite::Statement q(db, "SELECT COUNT(*) FROM (SELECT 1 FROM " + table + " WHERE " + where + condition +
                                    " LIMIT :bound)");
        bind_pattern(q, list);
        // The conditions name different parameters, and binding one that the statement lacks would
        // throw, so each is bound only where its name occurs.
        if (condition.find(":at") != std::string::npos) q.bind(":at", at);
        if (condition.find(":rowid") != std::string::npos) q.bind(":rowid", rowid);
        q.bind(":bound", bound);
        q.executeStep();
        return q.getColumn(0).getInt();
    };
    // The row-value comparison means an earlier time, or the same time with a smaller rowid. It is
    // never true for a NULL time, which is why the untimed entries need a count of their own.
    int after = untimed ? behind(order + " IS NULL AND rowid < :rowid", half)
                        : behind("(" + order + ", rowid) < (:at, :rowid)", half);
    // Only the rest of the allowance is passed on, so the sum cannot pass `half`. If 2 timed
    // entries lie behind and half is 6, at most 4 untimed ones are counted.
    if (!untimed && after < half) after += behind(order + " IS NULL", half - after);
    // Rows are numbered from 0 at the front: with 10 entries and 3 behind, the row is 10 - 1 - 3 =
    // 6. A negative result means that `counted` was too small for the rows found, and the front
    // count settles it instead.
    const int row = counted - 1 - after;
    return after < half && row >= 0 ? row : -2;
}

int row_in_list(SQLite::Database& db, const std::string& table, const std::string& order, const std::string& key,
                const std::string& value, const ListWhere& list, std::optional<int> counted) {
    if (counted) {
        // The -2 stays inside this function: it leads to the statement below, which finds the row
        // from the front and also decides whether the entry exists at all.
        const int row = row_from_the_end(db, table, order, key, value, list, *counted);
        if (row != -2) return row;
    }
    // Two counts each, so that an index on `order` answers them.
    const std::string count = "(SELECT COUNT(*) FROM " + table + " WHERE " + where_clause(list, "") +
                              (list.where.empty() ? "" : " AND ");
    // Inside the counts, bare column names belong to the inner table and those with e. to the
    // entry sought. For rowids 1 to 4 with times 5, 7, 7 and NULL, rowid 2 has no later time and
    // one equal time inserted after it, so its row is 1. Rowid 4 has three timed entries before it
    // and no later untimed one, so its row is 3.
    SQLite::Statement q(db, "SELECT CASE WHEN e." + order + " IS NULL THEN " + count + order + " IS NOT NULL) + " + count +
                                order + " IS NULL AND rowid > e.rowid) ELSE " + count + order + " > e." + order +
                                ") + " + count + order + " = e." + order + " AND rowid > e.rowid) END FROM " + table +
                                " AS e WHERE e." + key + " = :value" + where_clause(list, " AND ") +
                                " ORDER BY e.rowid LIMIT 1");
    // The condition stands in this statement several times, but a named parameter has one value
    // throughout, so one binding serves them all.
    bind_pattern(q, list);
    q.bind(":value", value);
    return q.executeStep() ? q.getColumn(0).getInt() : -1;
}

// Keeps the pool's settings in one place. Foreign keys are asked for explicitly because SQLite
// enforces them per connection and not by default; the busy timeout of 30000 ms is half a minute.
std::shared_ptr<ConnectionPool> store_connections(const fs::path& db_path) {
    return ConnectionPool::shared({.db_path = db_path, .busy_timeout_ms = 30000, .foreign_keys = true});
}

// The order matters: the pool needs the database path, and ensure_db_exists looks at the schema
// through connect, which needs the pool. If the set-up fails the constructor throws, so no store
// without its tables comes into being.
SharedStore::SharedStore(const fs::path& config_dir) : config_dir_(config_dir) {
    data_dir_ = get_data_dir(config_dir_);
    db_path_ = get_db_path(config_dir_);
    pool_ = store_connections(db_path_);
    ensure_db_exists();
}

std::vector<std::string> SharedStore::missing_tables() {
    // One read of the schema rather than a statement per table: this runs at every start.
    std::set<std::string> present;
    detail::store_guarded([&] {
        auto db = connect();
        SQLite::Statement tables(*db, "SELECT name FROM sqlite_master WHERE type = 'table'");
        while (tables.executeStep()) present.insert(tables.getColumn(0).getString());
    });
    std::vector<std::string> missing;
    // set_difference needs both ranges sorted, which std::set provides; the names come back sorted
    // too. Tables beyond the required ones are not reported.
    const std::set<std::string>& required = migration_tables();
    std::set_difference(required.begin(), required.end(), present.begin(), present.end(),
                        std::back_inserter(missing));
    return missing;
}

// Makes two attempts, because a failed set-up may succeed when it is repeated. What goes wrong in
// the first is dropped and only the second one's error reaches the caller. Creating the folder
// stands before both attempts, so its failure is thrown at once as the file system's own error.
void SharedStore::ensure_db_exists() {
    fs::create_directories(data_dir_);
    // Turns a list of missing tables into an error that names them, joined as "a, b". An empty
    // list passes silently.
    auto check = [](const std::vector<std::string>& missing) {
        if (!missing.empty()) {
            std::string names;
            for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
            throw StoreError("Shared store schema is incomplete; missing tables: " + names);
        }
    };
    try {
        ensure_shared_store_ready(config_dir_);
        std::vector<std::string> missing = missing_tables();
        // Tables still missing after a set-up that reported no error get another pass at once;
        // only if that does not help does the check throw and start the second attempt. A call
        // thus runs the set-up at most three times.
        if (!missing.empty()) {
            ensure_shared_store_ready(config_dir_);
            missing = missing_tables();
        }
        check(missing);
        return;
    } catch (const std::exception&) {
        // fall through to the second attempt
    }
    try {
        ensure_shared_store_ready(config_dir_);
        check(missing_tables());
    } catch (const std::exception& e) {
        // Adds the database's path to the inner error, so that a user with several configuration
        // folders can tell which one failed.
        throw StoreError("Failed to initialize TOVU shared store at " + path_text(db_path_) + ": " + e.what());
    }
}

PooledConnection SharedStore::connect() {
    // A factory reset removes the file under the running process: the next operation sets the
    // database up again, as a start would, rather than working on an empty file without tables.
    // The flag keeps that set-up's own look at the schema from coming back here.
    static thread_local bool setting_up = false;
    std::error_code ec;
    // A failure to look at the path is not taken for a missing file: with `ec` set, the set-up is
    // skipped and the checkout itself shows whether the database can be opened.
    if (!setting_up && !fs::exists(db_path_, ec) && !ec) {
        setting_up = true;
        try {
            ensure_db_exists();
        } catch (...) {
            // Cleared on the failing path as well: left true, it would switch off the look for a
            // missing file on this thread from then on.
            setting_up = false;
            throw;
        }
        setting_up = false;
    }
    return detail::store_guarded([this] { return pool_->checkout(); });
}

void SharedStore::close_idle_connections() { ConnectionPool::close_idle_for(db_path_); }

// The first write of a folder without a bridge gives it an id of its own, kept from then on.
std::string SharedStore::get_or_create_device_id() { return ensure_device_id(config_dir_).id; }

// An unset or empty variable gives the fallback, and so does one of blanks only, since trimming
// leaves nothing of it: " abc " becomes "abc", while "   " yields `fallback` as it was passed.
std::string SharedStore::current_module_id(const std::string& fallback) {
    auto value = get_env("TOVU_MODULE_ID");
    std::string id = trim(value && !value->empty() ? *value : fallback);
    return id.empty() ? fallback : id;
}

// `sql` has to have one positional parameter, which receives `key`. One step is enough, as only
// the existence of a row matters and not how many there are.
bool SharedStore::yields_row(const char* sql, const std::string& key) {
    return detail::store_guarded([&] {
        auto db = connect();
        SQLite::Statement q(*db, sql);
        q.bind(1, key);
        return q.executeStep();
    });
}

// `bind` runs after preparing and before the first step, the one moment at which SQLite accepts
// bindings. The connection stays taken until the last row has gone to `out`, so a slow writer
// holds it that long.
void SharedStore::write_query(const std::string& sql, const std::function<void(SQLite::Statement&)>& bind,
                              JsonStreamWriter& out) {
    detail::store_guarded([&] {
        auto db = connect();
        SQLite::Statement q(*db, sql);
        bind(q);
        write_rows(q, out);
    });
}

Json SharedStore::list_projects() {
    return detail::store_guarded([this] {
        auto db = connect();
        SQLite::Statement q(*db, "SELECT id, name, root_path, created_at, updated_at FROM projects ORDER BY updated_at DESC");
        return rows_of(q);
    });
}


// Uses the table and the order that project_row uses, so a row number from there can serve as an
// offset here. count_projects gives the number for `counted`.
Json SharedStore::list_projects_page(int offset, int limit, std::optional<int> counted) {
    return detail::store_guarded([&] {
        auto db = connect();
        return page_rows(*db, "SELECT id, name, root_path, created_at, updated_at", "projects", "updated_at", offset, limit,
                         {}, counted);
    });
}

int SharedStore::count_projects() {
    return detail::store_guarded([&] {
        auto db = connect();
        return db->execAndGet("SELECT COUNT(*) FROM projects").getInt();
    });
}

// The path is compared as exact text with what register_project stored, which is the result of
// normal_path; another spelling of the same folder gives -1.
int SharedStore::project_row(const std::string& root_path, std::optional<int> counted) {
    return detail::store_guarded([&] {
        auto db = connect();
        return row_in_list(*db, "projects", "updated_at", "root_path", root_path, {}, counted);
    });
}

// Registering a folder again refreshes its row instead of adding one, as long as the id comes out
// the same. Its new updated_at also moves the project to the front of the lists, which are ordered
// by that column.
Json SharedStore::register_project(const std::string& path) {
    std::string root = normal_path(path);
    // A project linked here from another device keeps that device's id for this folder.
    std::string id = linked_project_id(root).value_or(_uid_for_path(root));
    std::string name = last_component(root);
    detail::store_guarded([&] {
        auto db = connect();
        std::string now = now_timestamp();
        SQLite::Statement exists(*db, "SELECT 1 FROM projects WHERE id = ?");
        exists.bind(1, id);
        if (exists.executeStep()) {
            // An UPDATE rather than a replacing insert, so that created_at keeps the time of the
            // first registration.
            SQLite::Statement up(*db, "UPDATE projects SET name = ?, root_path = ?, updated_at = ? WHERE id = ?");
            up.bind(1, name);
            up.bind(2, root);
            up.bind(3, now);
            up.bind(4, id);
            up.exec();
        } else {
            SQLite::Statement ins(*db,
                                  "INSERT INTO projects (id, user_id, name, root_path, created_at, updated_at) "
                                  "VALUES (?, 'local', ?, ?, ?, ?)");
            ins.bind(1, id);
            ins.bind(2, name);
            ins.bind(3, root);
            ins.bind(4, now);
            ins.bind(5, now);
            ins.exec();
        }
    });
    return Json{{"id", id}, {"path", root}, {"name", name}};
}

// A missing and an empty title both give the default one. title_new_conversation compares with
// that same constant to see whether the conversation has been named yet.
std::string SharedStore::new_conversation(const std::optional<std::string>& title) {
    std::string id = uuid4();
    std::string text = title && !title->empty() ? *title : kDefaultConversationTitle;
    detail::store_guarded([&] {
        auto db = connect();
        std::string now = now_timestamp();
        SQLite::Statement ins(*db,
                              "INSERT INTO conversations (id, user_id, project_id, title, created_at, updated_at) "
                              "VALUES (?, 'local', NULL, ?, ?, ?)");
        ins.bind(1, id);
        ins.bind(2, text);
        ins.bind(3, now);
        ins.bind(4, now);
        ins.exec();
    });
    return id;
}

// Leaves the conversation's own row alone, so a new message neither changes its updated_at nor
// moves it in the lists, which go by created_at. `deleted` is written as 0 explicitly because the
// message queries test deleted = 0, and a NULL there would hide the message.
Json SharedStore::add_message(const std::string& conversation_id, const std::string& role, const std::string& content) {
    std::string id = uuid4();
    detail::store_guarded([&] {
        auto db = connect();
        SQLite::Statement ins(*db,
                              "INSERT INTO messages (id, conversation_id, role, content, created_at, version, deleted) "
                              "VALUES (?, ?, ?, ?, ?, 1, 0)");
        ins.bind(1, id);
        ins.bind(2, conversation_id);
        ins.bind(3, role);
        ins.bind(4, content);
        ins.bind(5, now_timestamp());
        ins.exec();
    });
    return Json{{"status", "ok"}, {"id", id}};
}

namespace {

// Conversations made within one tick share a timestamp; the insertion order breaks the tie, so
// that pages read one after another neither repeat nor skip a row. A deleted one is never listed.
constexpr const char* kLiveConversation = "(deleted IS NULL OR deleted = 0)";
// The condition of kLiveConversation is written out again, as a pointer constant cannot be joined
// to a string literal; has_conversation spells it out too. The three have to change together, or a
// conversation could be listed and yet be reported as absent.
constexpr const char* kConversationsQuery =
    "SELECT id, title, created_at, project_id FROM conversations WHERE (deleted IS NULL OR deleted = 0) "
    "ORDER BY created_at DESC, rowid DESC";
// Oldest first. Messages without a time lead the result, because SQLite puts NULL first in
// ascending order; message_page relies on that place for them.
constexpr const char* kMessagesQuery =
    "SELECT role, content, created_at FROM messages WHERE conversation_id = ? AND deleted = 0 ORDER BY created_at ASC";
// The same rows from the other end of the same index: messages stored within one tick come in
// insertion order there, so the turned-round page is the end of kMessagesQuery's order.
constexpr const char* kRecentMessagesQuery =
    "SELECT role, content, created_at FROM messages WHERE conversation_id = ? AND deleted = 0 "
    "ORDER BY created_at DESC, rowid DESC LIMIT ?";

// The live conversations, or those whose title holds the text (its LIKE wildcards taken literally).
ListWhere conversations_where(const std::string& title_filter) {
    if (title_filter.empty()) return {.where = kLiveConversation, .pattern = std::nullopt};
    std::string pattern = "%";
    // The backslash is escaped along with the wildcards because it is the ESCAPE character itself:
    // 50%_a becomes %50\%\_a%. Going byte by byte does not harm UTF-8, since the three characters
    // are ASCII and never occur inside a longer sequence.
    for (char c : title_filter) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    // The title reaches SQL as a bound value, so quotes in it need no care. SQLite's LIKE by
    // default ignores case for ASCII letters only.
    return {.where = std::string(kLiveConversation) + " AND title LIKE :pattern ESCAPE '\\'", .pattern = pattern};
}

}  // namespace

Json SharedStore::list_conversations() {
    return detail::store_guarded([this] {
        auto db = connect();
        SQLite::Statement q(*db, kConversationsQuery);
        return rows_of(q);
    });
}

// `counted` has to come from count_conversations with the same `title_filter`; the length of the
// unfiltered list would place the pages of the second half wrongly.
Json SharedStore::list_conversations_page(int offset, int limit, const std::string& title_filter,
                                          std::optional<int> counted) {
    return detail::store_guarded([&] {
        auto db = connect();
        return page_rows(*db, "SELECT id, title, created_at, project_id", "conversations", "created_at", offset, limit,
                         conversations_where(title_filter), counted);
    });
}

int SharedStore::count_conversations(const std::string& title_filter) {
    return detail::store_guarded([&] {
        auto db = connect();
        return count_rows(*db, "conversations", conversations_where(title_filter));
    });
}

// The row is the position within the filtered list and so fits list_conversations_page with the
// same filter. A deleted conversation, or one whose title does not match, gives -1.
int SharedStore::conversation_row(const std::string& conversation_id, const std::string& title_filter,
                                  std::optional<int> counted) {
    return detail::store_guarded([&] {
        auto db = connect();
        return row_in_list(*db, "conversations", "created_at", "id", conversation_id, conversations_where(title_filter),
                           counted);
    });
}

bool SharedStore::rename_conversation(const std::string& conversation_id, const std::string& title) {
    return detail::store_guarded([&] {
        auto db = connect();
        SQLite::Statement up(*db, "UPDATE conversations SET title = ?, updated_at = ? WHERE id = ? AND " +
                                      std::string(kLiveConversation));
        up.bind(1, title);
        up.bind(2, now_timestamp());
        up.bind(3, conversation_id);
        // exec returns the number of rows changed, so false means that there is no live
        // conversation with this id. Setting the title it already has still counts as a change.
        return up.exec() > 0;
    });
}

// Marks rows instead of removing them. The messages are marked as well because the message queries
// look only at a message's own `deleted` and never at its conversation's.
bool SharedStore::delete_conversation(const std::string& conversation_id) {
    return detail::store_guarded([&] {
        auto db = connect();
        SQLite::Transaction transaction(*db);
        SQLite::Statement mark(*db, "UPDATE conversations SET deleted = 1, updated_at = ? WHERE id = ? AND " +
                                        std::string(kLiveConversation));
        mark.bind(1, now_timestamp());
        mark.bind(2, conversation_id);
        // An unknown or already deleted conversation ends here. The transaction goes out of scope
        // without a commit and is rolled back, with nothing changed.
        if (mark.exec() == 0) return false;
        SQLite::Statement messages(*db, "UPDATE messages SET deleted = 1 WHERE conversation_id = ? AND deleted = 0");
        messages.bind(1, conversation_id);
        messages.exec();
        transaction.commit();
        return true;
    });
}

bool SharedStore::title_new_conversation(const std::string& conversation_id, const std::string& title) {
    return detail::store_guarded([&] {
        auto db = connect();
        // The test and the write are one statement, so no message or chosen title can slip in
        // between them and be overlooked. Only a conversation that still has the default title and
        // no undeleted message is renamed; otherwise no row changes and the result is false.
        SQLite::Statement up(*db,
                             "UPDATE conversations SET title = :title, updated_at = :now WHERE id = :id AND title = :default "
                             "AND NOT EXISTS (SELECT 1 FROM messages WHERE conversation_id = :id AND deleted = 0)");
        up.bind(":title", title);
        up.bind(":now", now_timestamp());
        up.bind(":id", conversation_id);
        up.bind(":default", kDefaultConversationTitle);
        return up.exec() > 0;
    });
}

// Deleted messages do not count. An unknown id has no messages either and so also gives true;
// has_conversation tells the two apart.
bool SharedStore::conversation_is_empty(const std::string& conversation_id) {
    return !yields_row("SELECT 1 FROM messages WHERE conversation_id = ? AND deleted = 0 LIMIT 1", conversation_id);
}

Json SharedStore::get_messages(const std::string& conversation_id) {
    return detail::store_guarded([&] {
        auto db = connect();
        SQLite::Statement q(*db, kMessagesQuery);
        q.bind(1, conversation_id);
        return rows_of(q);
    });
}

bool SharedStore::has_project_vault(const std::string& project_id) {
    return yields_row("SELECT 1 FROM vaults WHERE project_id = ? AND vault_type = 'project' AND deleted = 0", project_id);
}

bool SharedStore::has_conversation(const std::string& conversation_id) {
    return yields_row("SELECT 1 FROM conversations WHERE id = ? AND (deleted IS NULL OR deleted = 0)", conversation_id);
}

Json SharedStore::recent_messages(const std::string& conversation_id, int limit) {
    return detail::store_guarded([&] {
        auto db = connect();
        SQLite::Statement q(*db, kRecentMessagesQuery);
        q.bind(1, conversation_id);
        // The clamp keeps a negative limit from meaning "no limit" to SQLite, as in page_rows.
        q.bind(2, std::max(limit, 0));
        Json rows = rows_of(q);
        // The query takes the newest rows first so that LIMIT keeps the right end; turned round,
        // they read oldest first as in get_messages.
        std::reverse(rows.begin(), rows.end());
        return rows;
    });
}

// Pages backwards from the newest message, each page oldest first. With limit 2 and rowids 1 to 5
// in order of time, the first call reads 5, 4, 3, drops 3 and returns 4, 5 with the cursor at 4.
// The next reads 3, 2, 1 and returns 2, 3 with the cursor at 2. The last finds only 1 and leaves
// `earlier` unset, which ends the paging.
MessagePage SharedStore::message_page(const std::string& conversation_id, const std::optional<MessageCursor>& before,
                                      int limit) {
    return detail::store_guarded([&] {
        auto db = connect();
        limit = std::max(limit, 0);
        // Newest first, one more than the page: it tells whether anything comes before the page.
        // The row-value bound keeps the index's range; a message without a time sorts before all
        // that have one (NULL first in get_messages' order), so those come after the timed ones.
        constexpr const char* kColumns = "SELECT rowid, role, content, created_at FROM messages "
                                         "WHERE conversation_id = :id AND deleted = 0";
        // Keeps the cursor beside the row, because the rowid it needs is not part of what the
        // caller receives.
        struct Read {
            MessageCursor at;
            Json row;
        };
        std::vector<Read> read;
        // Shared by the timed and the untimed read of one page. The limit is what is still lacking
        // to limit + 1: if a limit of 20 got 5 timed rows, the second read asks for 16.
        const auto take = [&](SQLite::Statement& q) {
            q.bind(":id", conversation_id);
            q.bind(":limit", limit + 1 - static_cast<int>(read.size()));
            while (q.executeStep()) {
                Read one;
                one.at.rowid = q.getColumn(0).getInt64();
                // A cursor without created_at stands for an untimed message, and on the next call
                // it selects the branch that reads only those.
                if (!q.getColumn(3).isNull()) one.at.created_at = q.getColumn(3).getString();
                one.row = Json::object();
                one.row["role"] = q.getColumn(1).isNull() ? Json(nullptr) : Json(q.getColumn(1).getString());
                one.row["content"] = q.getColumn(2).isNull() ? Json(nullptr) : Json(q.getColumn(2).getString());
                one.row["created_at"] = one.at.created_at ? Json(*one.at.created_at) : Json(nullptr);
                read.push_back(std::move(one));
            }
        };
        // Tells whether the cursor stands among the timed messages. It is consulted only when
        // there is a cursor.
        const bool timed_before = !before || before->created_at;
        if (!before) {
            // No bound and no second read are needed here: descending order puts the untimed
            // messages last, so this one query runs through both kinds.
            SQLite::Statement q(*db, std::string(kColumns) + " ORDER BY created_at DESC, rowid DESC LIMIT :limit");
            take(q);
        } else if (before->created_at) {
            // A row-value comparison with a NULL time is never true, so this read stops at the
            // last timed message and leaves the untimed ones to the next.
            SQLite::Statement q(*db, std::string(kColumns) +
                                         " AND (created_at, rowid) < (:at, :rowid) ORDER BY created_at DESC, rowid DESC "
                                         "LIMIT :limit");
            q.bind(":at", *before->created_at);
            q.bind(":rowid", before->rowid);
            take(q);
        }
        // Runs at exactly `limit` rows too, because it takes one more to know whether anything
        // comes earlier. After a timed cursor all the untimed messages are still to come, so no
        // bound applies; after an untimed one, only those with a smaller rowid are.
        if (before && static_cast<int>(read.size()) <= limit) {
            SQLite::Statement q(*db, std::string(kColumns) + " AND created_at IS NULL" +
                                         (timed_before ? "" : " AND rowid < :rowid") + " ORDER BY rowid DESC LIMIT :limit");
            if (!timed_before) q.bind(":rowid", before->rowid);
            take(q);
        }
        MessagePage page;
        page.rows = Json::array();
        // The extra row only proves that there is more. The cursor is set to the oldest row kept,
        // since the next page starts strictly before it. With limit 0 no row is kept and the
        // caller's own cursor is handed back, so no message is passed over.
        if (static_cast<int>(read.size()) > limit) {
            read.pop_back();
            page.earlier = read.empty() ? std::optional<MessageCursor>(before) : read.back().at;
        }
        // Only the Json part is moved out, and the cursor was copied before, so `earlier` does not
        // depend on these elements.
        for (auto it = read.rbegin(); it != read.rend(); ++it) page.rows.push_back(std::move(it->row));
        return page;
    });
}

// Runs the query constant that list_conversations runs, so both give the same rows in the same
// order; this one never holds the list in memory.
void SharedStore::write_conversations(JsonStreamWriter& out) {
    write_query(kConversationsQuery, [](SQLite::Statement&) {}, out);
}

void SharedStore::write_messages(const std::string& conversation_id, JsonStreamWriter& out) {
    write_query(kMessagesQuery, [&](SQLite::Statement& q) { q.bind(1, conversation_id); }, out);
}

// Inserts a new row under a new id on each call and does not look for an existing workflow of that
// name. The row goes into workflow_executions, the table that create_workflow_execution fills too.
std::string SharedStore::ensure_workflow(const WorkflowOptions& options) {
    std::string id = uuid4();
    // Serialised before a connection is taken, so a graph that cannot be written out fails without
    // touching the database.
    std::string graph = to_column_json(options.graph);
    detail::store_guarded([&] {
        auto db = connect();
        std::string now = now_timestamp();
        SQLite::Statement ins(*db,
                              "INSERT INTO workflow_executions (id, user_id, name, graph_json, state, created_at, updated_at) "
                              "VALUES (?, 'local', ?, ?, 'draft', ?, ?)");
        ins.bind(1, id);
        ins.bind(2, options.name);
        ins.bind(3, graph);
        ins.bind(4, now);
        ins.bind(5, now);
        ins.exec();
    });
    return id;
}

// Reads the whole of workflow_executions, so runs made by create_workflow_execution appear here as
// well, with the 'draft' they were inserted with as their state unless it has changed since.
Json SharedStore::list_workflows() {
    return detail::store_guarded([this] {
        auto db = connect();
        SQLite::Statement q(*db,
                            "SELECT id, name, state, created_at, updated_at FROM workflow_executions ORDER BY updated_at DESC");
        return rows_of(q);
    });
}

// Writes a definition's row and its sync event as one unit and returns the id, a new one when none
// or an empty one was given. The version stored can be higher than the one asked for, and the
// caller is not told which it became.
std::string SharedStore::upsert_workflow_definition(const UpsertWorkflowDefinitionOptions& options) {
    std::string id = options.definition_id && !options.definition_id->empty() ? *options.definition_id : uuid4();
    std::string workflow = to_column_json(options.workflow_json);
    // Device and module are settled before the transaction opens, so the write lock is not held
    // meanwhile.
    std::string device = get_or_create_device_id();
    std::string module = current_module_id();
    detail::store_guarded([&] {
        auto db = connect();
        // The row and the event that carries it to the other devices are written together, so
        // that a definition never exists here without travelling, nor travels without existing.
        SQLite::Transaction tx(*db, SQLite::TransactionBehavior::IMMEDIATE);
        std::string now = now_timestamp();
        // A write over a version this device holds goes one above it: other devices order the
        // writes by version, and two writes at one version would be a tie they settle blindly.
        std::int64_t version = options.version;
        // IMMEDIATE has already taken the write lock, so no other connection can raise the version
        // between this read and the insert. With a deferred transaction, two writers could both
        // read 3 and both try to write 4.
        const std::int64_t held = detail::entity_version_on(*db, "workflow_definition", id);
        // Asking for 1 over a held 3 gives 4; asking for 7 over a held 3 keeps 7.
        if (held >= version) version = held + 1;
        // The event names the version it was built on, as every change made here does.
        std::optional<std::string> parent;
        // The parent stays unset for a first version, and also when no event with an id carries
        // the held one. Both spellings of the entity type are searched, and the order by event_id
        // makes the choice a fixed one if several events share the version.
        if (held > 0) {
            SQLite::Statement head(*db,
                                   "SELECT event_id FROM sync_events WHERE entity_id = ? AND entity_type IN "
                                   "('workflow_definition', 'workflow_definitions') AND entity_version = ? AND "
                                   "event_id IS NOT NULL ORDER BY event_id DESC LIMIT 1");
            head.bind(1, id);
            head.bind(2, static_cast<int64_t>(held));
            if (head.executeStep()) parent = head.getColumn(0).getString();
        }
        // The carried-over values are read inside the one statement, before the row is replaced.
        SQLite::Statement ins(
            *db,
            "INSERT OR REPLACE INTO workflow_definitions (id, user_id, project_id, name, description, workflow_json, "
            "version, created_device_id, created_module_id, created_at, updated_at, sync_state, deleted) "
            "VALUES (:id, 'local', :project, :name, :description, :workflow, :version, :device, :module, "
            "COALESCE((SELECT created_at FROM workflow_definitions WHERE id = :id), :now), :now, "
            "COALESCE((SELECT sync_state FROM workflow_definitions WHERE id = :id), 'local'), "
            "COALESCE((SELECT deleted FROM workflow_definitions WHERE id = :id), 0))");
        // :id stands in the statement several times and is bound once. REPLACE deletes the old
        // row, so created_at, sync_state and deleted have to be read back from it, while the
        // device and module become those of this write. A column added to the table needs the same
        // treatment if it is to survive an update.
        ins.bind(":id", id);
        // bind_optional takes a position, so the name is looked up first.
        detail::bind_optional(ins, ins.getIndex(":project"), options.project_id);
        ins.bind(":name", options.name);
        detail::bind_optional(ins, ins.getIndex(":description"), options.description);
        ins.bind(":workflow", workflow);
        ins.bind(":version", static_cast<int64_t>(version));
        ins.bind(":device", device);
        ins.bind(":module", module);
        ins.bind(":now", now);
        ins.exec();
        // An absent value becomes an explicit null, so the payload has the same keys whether or
        // not it was given.
        auto optional_json = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
        Json payload{{"id", id},
                     {"name", options.name},
                     {"description", optional_json(options.description)},
                     {"project_id", optional_json(options.project_id)},
                     {"workflow_json", options.workflow_json},
                     {"created_device_id", device},
                     {"created_module_id", module}};
        // The event carries the version as raised above, both in its id and in its own field, so
        // that it agrees with the row just written.
        detail::insert_sync_event(*db,
                                  {.user_id = "local",
                                   .event_id = sync_event_id("workflow_definition", id, "upsert", version, device),
                                   .event_type = "upsert",
                                   .entity_type = "workflow_definition",
                                   .entity_id = id,
                                   .payload = std::move(payload),
                                   .entity_version = version,
                                   .source_device_id = device,
                                   .parent_event_id = parent},
                                  device, now, std::nullopt);
        // An exception before this point leaves the transaction uncommitted, and its destructor
        // rolls back the row and the event together.
        tx.commit();
    });
    return id;
}

namespace {

// A NULL `deleted` counts as live, as it does in has_workflow_definition; the two conditions have
// to stay alike so that a listed definition is also found there.
constexpr const char* kWorkflowDefinitionsQuery =
    "SELECT id, name, version, project_id, created_at, updated_at, deleted FROM workflow_definitions "
    "WHERE deleted = 0 OR deleted IS NULL ORDER BY updated_at DESC";

// Decides both whether the SQL gets its WHERE and whether a value is bound. If the two disagreed,
// a bind would fail for want of a parameter, or an unbound one would match nothing. An empty id
// means no filter.
bool by_definition(const std::optional<std::string>& workflow_definition_id) {
    return workflow_definition_id && !workflow_definition_id->empty();
}

// Without an id the query covers the whole table, the rows from ensure_workflow included.
std::string workflow_executions_query(const std::optional<std::string>& workflow_definition_id) {
    std::string sql =
        "SELECT id, workflow_definition_id, status, created_at, updated_at, result_json, error FROM workflow_executions";
    if (by_definition(workflow_definition_id)) sql += " WHERE workflow_definition_id = ?";
    return sql + " ORDER BY updated_at DESC";
}

void bind_definition(SQLite::Statement& q, const std::optional<std::string>& workflow_definition_id) {
    if (by_definition(workflow_definition_id)) q.bind(1, *workflow_definition_id);
}

}  // namespace

Json SharedStore::list_workflow_definitions() {
    return detail::store_guarded([this] {
        auto db = connect();
        SQLite::Statement q(*db, kWorkflowDefinitionsQuery);
        return rows_of(q);
    });
}

bool SharedStore::has_workflow_definition(const std::string& definition_id) {
    return yields_row("SELECT 1 FROM workflow_definitions WHERE id = ? AND (deleted = 0 OR deleted IS NULL)", definition_id);
}

void SharedStore::write_workflow_definitions(JsonStreamWriter& out) {
    write_query(kWorkflowDefinitionsQuery, [](SQLite::Statement&) {}, out);
}

// Notes the definition's version as it is now, so a later change to the definition does not alter
// what the run says it was started from. The caller's status goes into its own column, while
// `state` starts as 'draft' whatever that status is.
std::string SharedStore::create_workflow_execution(const CreateWorkflowExecutionOptions& options) {
    std::string id = uuid4();
    std::string graph = to_column_json(options.graph);
    // Stays empty when there is no result, so that an absent result is told apart from a result
    // that is JSON null.
    std::optional<std::string> result;
    if (options.result_json) result = to_column_json(*options.result_json);
    std::string device = get_or_create_device_id();
    std::string module = current_module_id("tovu_brinel");
    detail::store_guarded([&] {
        auto db = connect();
        // A missing definition and a null version both count as version 1.
        SQLite::Statement q(*db, "SELECT version FROM workflow_definitions WHERE id = ?");
        q.bind(1, options.workflow_definition_id);
        // The step comes first in the condition because a column can be read only once a row is
        // there. A definition at version 4 gives 4, even one marked deleted, since the query does
        // not ask about that.
        std::int64_t version = (q.executeStep() && !q.getColumn(0).isNull()) ? q.getColumn(0).getInt64() : 1;
        std::string now = now_timestamp();
        SQLite::Statement ins(*db,
                              "INSERT INTO workflow_executions (id, user_id, name, graph_json, state, created_at, updated_at, "
                              "workflow_definition_id, workflow_definition_version, device_id, module_id, status, "
                              "result_json, error) VALUES (?, 'local', ?, ?, 'draft', ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        ins.bind(1, id);
        ins.bind(2, options.name);
        ins.bind(3, graph);
        ins.bind(4, now);
        ins.bind(5, now);
        ins.bind(6, options.workflow_definition_id);
        ins.bind(7, static_cast<int64_t>(version));
        ins.bind(8, device);
        ins.bind(9, module);
        ins.bind(10, options.status);
        detail::bind_optional(ins, 11, result);
        detail::bind_optional(ins, 12, options.error);
        ins.exec();
    });
    return id;
}

Json SharedStore::list_workflow_executions(const std::optional<std::string>& workflow_definition_id) {
    return detail::store_guarded([&] {
        auto db = connect();
        SQLite::Statement q(*db, workflow_executions_query(workflow_definition_id));
        bind_definition(q, workflow_definition_id);
        return rows_of(q);
    });
}

// Shares the query and the binding with list_workflow_executions, so the filter means the same in
// both.
void SharedStore::write_workflow_executions(const std::optional<std::string>& workflow_definition_id,
                                            JsonStreamWriter& out) {
    write_query(workflow_executions_query(workflow_definition_id),
                [&](SQLite::Statement& q) { bind_definition(q, workflow_definition_id); }, out);
}

std::optional<Json> SharedStore::get_sync_event_by_event_id(const std::string& event_id) {
    // An empty id names no event, so it is answered without a query.
    if (event_id.empty()) return std::nullopt;
    return detail::store_guarded([&]() -> std::optional<Json> {
        auto db = connect();
        // Should several rows carry the same event id, the one with the lowest row id is returned.
        // The LIMIT also keeps first_row from gathering more than it needs.
        SQLite::Statement q(*db, "SELECT * FROM sync_events WHERE event_id = ? ORDER BY id LIMIT 1");
        q.bind(1, event_id);
        return first_row(q);
    });
}

std::int64_t SharedStore::enqueue_sync_event(const EnqueueSyncEventOptions& options) {
    // An empty source counts as none given. The device's own id is asked for only then, and before
    // the connection is taken.
    std::string source = options.source_device_id && !options.source_device_id->empty() ? *options.source_device_id
                                                                                        : get_or_create_device_id();
    return detail::store_guarded([&]() -> std::int64_t {
        auto db = connect();
        return detail::insert_sync_event(*db, options, source, now_timestamp(), std::nullopt);
    });
}

// Ordered by row id, so older events come before those queued after them. The `id` of a row is
// what mark_sync_event_sent and increment_sync_event_retry expect.
Json SharedStore::list_pending_sync_events(const std::string& user_id, std::int64_t limit) {
    return detail::store_guarded([&] {
        auto db = connect();
        SQLite::Statement q(*db, "SELECT * FROM sync_events WHERE user_id = ? AND pushed = 0 ORDER BY id ASC LIMIT ?");
        q.bind(1, user_id);
        q.bind(2, static_cast<int64_t>(limit));
        return rows_of(q);
    });
}

// Once `pushed` is 1 the event no longer appears among the pending ones. An unknown row id changes
// nothing and raises no error.
void SharedStore::mark_sync_event_sent(std::int64_t row_id) {
    detail::store_guarded([&] {
        auto db = connect();
        SQLite::Statement up(*db, "UPDATE sync_events SET pushed = 1 WHERE id = ?");
        up.bind(1, static_cast<int64_t>(row_id));
        up.exec();
    });
}

void SharedStore::increment_sync_event_retry(std::int64_t row_id, const std::string& err) {
    detail::store_guarded([&] {
        auto db = connect();
        // NULL + 1 is NULL in SQL, so without COALESCE a row whose count was never set would stay
        // uncounted; with it, NULL becomes 1 and 2 becomes 3. `pushed` is left alone, so an unsent
        // event stays pending and is offered again.
        SQLite::Statement up(*db,
                             "UPDATE sync_events SET retry_count = COALESCE(retry_count, 0) + 1, last_error = ? WHERE id = ?");
        up.bind(1, utf8_prefix(err, 2000));
        up.bind(2, static_cast<int64_t>(row_id));
        up.exec();
    });
}

void SharedStore::mark_sync_event_applied(const std::string& event_id) {
    // Without this return, an empty id would mark every event stored with an empty event_id as
    // applied.
    if (event_id.empty()) return;
    detail::store_guarded([&] {
        auto db = connect();
        SQLite::Statement up(*db, "UPDATE sync_events SET applied = 1, applied_at = ? WHERE event_id = ?");
        up.bind(1, now_timestamp());
        up.bind(2, event_id);
        up.exec();
    });
}

// A plain read on its own connection: another writer may raise the version right after it. A write
// that builds on the version has to read it inside its own transaction, as
// upsert_workflow_definition does.
std::int64_t SharedStore::get_entity_version(const std::string& entity_type, const std::string& entity_id) {
    return detail::store_guarded([&] {
        auto db = connect();
        return detail::entity_version_on(*db, entity_type, entity_id);
    });
}

namespace {

// The registered store of the folder, made now when there is none (`made` says which).
std::shared_ptr<SharedStore> store_of(const std::optional<fs::path>& config_dir, bool& made) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    made = false;
    // An empty path counts as no folder given.
    const bool given = config_dir && !config_dir->empty();
    // The default folder is used only while no store has been asked for yet; afterwards a request
    // without a folder gets the latest store.
    if (!given && reg.current) return reg.current;
    const fs::path folder = given ? *config_dir : default_config_dir();
    for (const auto& store : reg.stores) {
        if (same_folder_text(path_text(folder), path_text(store->config_dir()))) {
            // Finding a store changes the current one as well, so naming a folder redirects later
            // requests that name none, on other threads too.
            reg.current = store;
            return store;
        }
    }
    auto store = std::make_shared<SharedStore>(folder);  // a failure leaves the registry as it was
    reg.stores.push_back(store);
    reg.current = store;
    made = true;
    return store;
}

}  // namespace

std::shared_ptr<SharedStore> get_shared_store(const std::optional<fs::path>& config_dir) {
    bool made = false;
    return store_of(config_dir, made);
}

// A store found in the registry may have been set up long ago, so its database is checked again.
// One just made went through the same set-up in its constructor and is spared a second run. The
// check comes after store_of has released the registry's lock, so it does not hold up requests for
// other stores.
std::shared_ptr<SharedStore> get_ready_shared_store(const fs::path& config_dir) {
    bool made = false;
    auto store = store_of(config_dir, made);
    if (!made) store->ensure_db_exists();
    return store;
}

namespace testing {
// Drops only the registry's own references: a store that a caller still holds lives on, while the
// next request makes a new one, even for the same folder.
void reset_shared_store() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.stores.clear();
    reg.current.reset();
}
}  // namespace testing

}  // namespace tovu
