#include "tovu_client_sdk/store/legacy_importers.hpp"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <iterator>
#include <map>
#include <utility>
#include <vector>
#include <memory>
#include <optional>

#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/legacy_import.hpp"

namespace tovu {
namespace {

bool source_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The JSON source's value; nullopt when the file is missing, unreadable or not JSON.
std::optional<Json> read_json_source(const fs::path& path) {
    if (!source_exists(path)) return std::nullopt;
    try {
        Json value = try_parse_json(read_file_bytes(path));
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Raised inside an importer when its old database cannot be used (no such table or column, not
// a database): the importer stops and keeps what it wrote so far.
struct SourceUnusable {};

// Runs one step of work on an old database, sorting its failures: a lock held by another
// process means "try again later", anything else means "this source has nothing for us".
template <typename F>
auto on_source(const std::string& name, F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const SQLite::Exception& e) {
        int code = e.getErrorCode() & 0xff;
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) throw LegacySourceBusy(name);
        throw SourceUnusable{};
    }
}

// The old value as JSON, so that its text form follows the one rule of the program.
Json column_json(const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_INTEGER: return column.getInt64();
        case SQLITE_FLOAT: return column.getDouble();
        case SQLITE_NULL: return nullptr;
        default: return replace_invalid_utf8(column.getString());
    }
}

std::string column_text(const SQLite::Column& column) {
    // The two common kinds directly: this runs for every old message.
    switch (column.getType()) {
        case SQLITE_INTEGER: return std::to_string(column.getInt64());
        case SQLITE_TEXT: {
            const char* text = column.getText();
            std::string_view view(text, static_cast<std::size_t>(column.getBytes()));
            return is_valid_utf8(view) ? std::string(view) : replace_invalid_utf8(view);
        }
        default: return to_text(column_json(column));
    }
}

bool column_empty(const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_NULL: return true;
        case SQLITE_INTEGER: return column.getInt64() == 0;
        case SQLITE_FLOAT: return column.getDouble() == 0.0;
        default: return column.getBytes() == 0;
    }
}

// Binds the old value exactly as stored (type included).
void bind_column(SQLite::Statement& statement, int index, const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_INTEGER: statement.bind(index, static_cast<int64_t>(column.getInt64())); break;
        case SQLITE_FLOAT: statement.bind(index, column.getDouble()); break;
        case SQLITE_NULL: statement.bind(index); break;
        case SQLITE_BLOB: statement.bind(index, column.getBlob(), column.getBytes()); break;
        default: statement.bind(index, column.getString()); break;
    }
}

// Runs an insert guarded by "WHERE NOT EXISTS": true when it wrote a row.
bool insert_once(SQLite::Statement& statement) {
    int changed = statement.exec();
    statement.reset();
    statement.clearBindings();
    return changed > 0;
}

void add_count(Json& report, const char* key, int64_t count) {
    report[key] = report.value(key, int64_t{0}) + count;
}

std::unique_ptr<SQLite::Database> open_source(const std::string& name, const fs::path& path) {
    return on_source(name, [&] { return std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READONLY); });
}

// Size and modification time of a companion file, or nothing when it is absent.
std::optional<std::pair<std::uintmax_t, fs::file_time_type>> file_stamp(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto when = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return std::make_pair(size, when);
}

const char* const kCompanions[] = {"-journal", "-wal", "-shm"};

// True for an old database that may not be read in place: one in WAL mode (even its readers write
// into the -shm file), or one whose journal only a writer may roll back.
bool needs_recovery(const fs::path& config_dir, const std::string& name) {
    if (source_exists(config_dir / (name + "-wal"))) return true;
    try {
        SQLite::Database probe((config_dir / name).string(), SQLite::OPEN_READONLY);
        probe.execAndGet("SELECT count(*) FROM sqlite_master");
        return false;
    } catch (const SQLite::Exception& e) {
        const int code = e.getErrorCode() & 0xff;
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) throw LegacySourceBusy(name);
        // Anything else (not a database at all) is the importer's concern.
        return code == SQLITE_READONLY || code == SQLITE_CANTOPEN;
    }
}

}  // namespace

fs::path _legacy_database_folder(const fs::path& config_dir, const std::string& name, const fs::path& scratch) {
    const fs::path path = config_dir / name;
    if (!source_exists(path)) return config_dir;
    if (!needs_recovery(config_dir, name)) return config_dir;
    std::vector<std::optional<std::pair<std::uintmax_t, fs::file_time_type>>> before;
    for (const char* suffix : kCompanions) before.push_back(file_stamp(config_dir / (name + suffix)));
    fs::create_directories(scratch);
    copy_file_contents(path, scratch / name);
    for (const char* suffix : kCompanions) {
        if (source_exists(config_dir / (name + suffix))) {
            copy_file_contents(config_dir / (name + suffix), scratch / (name + suffix));
        }
    }
    // A journal that changed while it was copied belongs to a writer still at work.
    for (std::size_t i = 0; i < std::size(kCompanions); ++i) {
        if (file_stamp(config_dir / (name + kCompanions[i])) != before[i]) throw LegacySourceBusy(name);
    }
    try {
        SQLite::Database recover((scratch / name).string(), SQLite::OPEN_READWRITE);
        recover.execAndGet("SELECT count(*) FROM sqlite_master");
    } catch (const SQLite::Exception&) {
        // Not recoverable: the importer then finds nothing it can use in the copy.
    }
    return scratch;
}

bool _legacy_import_marked(SQLite::Database& db) {
    db.exec("CREATE TABLE IF NOT EXISTS legacy_import_marker (name TEXT PRIMARY KEY, imported_at TEXT)");
    SQLite::Statement marker(db, "SELECT 1 FROM legacy_import_marker WHERE name = 'legacy_import_v1'");
    return marker.executeStep();
}

void _mark_legacy_import(SQLite::Database& db, const std::string& when) {
    SQLite::Statement insert(db, "INSERT OR REPLACE INTO legacy_import_marker (name, imported_at) VALUES ('legacy_import_v1', ?)");
    insert.bind(1, when);
    insert.exec();
}

void _import_projects(const fs::path& config_dir, SQLite::Database& db, Json& report) {
    auto source = read_json_source(config_dir / "projects.json");
    if (!source || !source->is_array()) return;
    std::string now = now_timestamp();
    SQLite::Statement insert(db,
                             "INSERT INTO projects (id, user_id, name, root_path, created_at, updated_at) "
                             "SELECT ?1, 'local', ?2, ?3, ?4, ?4 WHERE NOT EXISTS (SELECT 1 FROM projects WHERE id = ?1)");
    int64_t count = 0;
    for (const Json& item : *source) {
        if (!item.is_object()) continue;
        auto path = item.find("path");
        if (path == item.end() || is_empty(*path)) continue;
        std::string root = trim(to_text(*path));
        if (root.empty()) continue;
        insert.bind(1, _uid_for_path(root));
        insert.bind(2, last_component(normal_path(root)));
        insert.bind(3, root);
        insert.bind(4, now);
        if (insert_once(insert)) ++count;
    }
    add_count(report, "projects", count);
}

void _import_conversations(const fs::path& config_dir, SQLite::Database& db, Json& report) {
    const std::string name = "conversations.db";
    fs::path path = config_dir / name;
    if (!source_exists(path)) return;
    std::string now = now_timestamp();
    // What was written before the old database failed stays part of the import.
    int64_t conversations = 0;
    int64_t messages = 0;
    try {
        auto old = open_source(name, path);
        SQLite::Statement read_conversations = on_source(name, [&] {
            return SQLite::Statement(*old, "SELECT id, title, created_at FROM conversations");
        });
        SQLite::Statement insert_conversation(
            db,
            "INSERT INTO conversations (id, user_id, project_id, title, created_at, updated_at) "
            "SELECT ?1, 'local', NULL, ?2, ?3, ?3 WHERE NOT EXISTS (SELECT 1 FROM conversations WHERE id = ?1)");
        while (on_source(name, [&] { return read_conversations.executeStep(); })) {
            insert_conversation.bind(1, column_text(read_conversations.getColumn(0)));
            SQLite::Column title = read_conversations.getColumn(1);
            if (column_empty(title)) {
                insert_conversation.bind(2, "Conversation");
            } else {
                bind_column(insert_conversation, 2, title);
            }
            SQLite::Column created = read_conversations.getColumn(2);
            if (column_empty(created)) {
                insert_conversation.bind(3, now);
            } else {
                bind_column(insert_conversation, 3, created);
            }
            if (insert_once(insert_conversation)) ++conversations;
        }

        SQLite::Statement read_messages = on_source(name, [&] {
            return SQLite::Statement(*old, "SELECT id, conversation_id, role, content, created_at FROM messages ORDER BY id ASC");
        });
        SQLite::Statement insert_message(
            db,
            // Every bound value satisfies the table's other constraints, so "OR IGNORE" can only
            // skip a message whose id exists; it spares a second look-up per message.
            "INSERT OR IGNORE INTO messages (id, conversation_id, role, content, created_at, version, deleted) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 1, 0)");
        while (on_source(name, [&] { return read_messages.executeStep(); })) {
            insert_message.bind(1, "legacy-msg-" + column_text(read_messages.getColumn(0)));
            insert_message.bind(2, column_text(read_messages.getColumn(1)));
            bind_column(insert_message, 3, read_messages.getColumn(2));
            bind_column(insert_message, 4, read_messages.getColumn(3));
            bind_column(insert_message, 5, read_messages.getColumn(4));
            if (insert_once(insert_message)) ++messages;
        }
    } catch (const SourceUnusable&) {
    }
    add_count(report, "conversations", conversations);
    add_count(report, "messages", messages);
}

void _import_sync_cache(const fs::path& config_dir, SQLite::Database& db, Json& report) {
    const std::string name = "sync_cache.db";
    fs::path path = config_dir / name;
    if (!source_exists(path)) return;
    std::string now = now_timestamp();
    int64_t count = 0;
    try {
        auto old = open_source(name, path);
        SQLite::Statement read = on_source(name, [&] { return SQLite::Statement(*old, "SELECT * FROM sync_events"); });
        std::map<std::string, int> columns;
        for (int i = 0; i < read.getColumnCount(); ++i) columns.emplace(read.getColumnName(i), i);
        auto index = [&](const char* column) -> int {
            auto it = columns.find(column);
            return it == columns.end() ? -1 : it->second;
        };
        const int event_type = index("event_type");
        const int entity_type = index("entity_type");
        const int entity_id = index("entity_id");
        const int payload = index("payload");
        const int payload_json = index("payload_json");
        const int created_at = index("created_at");
        const int pushed = index("pushed");

        SQLite::Statement insert(db,
                                 "INSERT INTO sync_events (user_id, event_type, entity_type, entity_id, payload_json, "
                                 "created_at, pushed) VALUES ('local', ?, ?, ?, ?, ?, ?)");
        // A null in a column that the queue requires takes the value of a missing column, so that
        // one odd old row cannot stop the start for good.
        auto bind_text = [&](int target, int source, const char* fallback) {
            if (source < 0 || read.getColumn(source).isNull()) {
                insert.bind(target, fallback);
            } else {
                insert.bind(target, replace_invalid_utf8(read.getColumn(source).getString()));
            }
        };
        while (on_source(name, [&] { return read.executeStep(); })) {
            bind_text(1, event_type, "unknown");
            bind_text(2, entity_type, "unknown");
            bind_text(3, entity_id, "");
            int body = (payload >= 0 && !read.getColumn(payload).isNull()) ? payload : payload_json;
            bind_text(4, body, "{}");
            if (created_at >= 0) {
                bind_column(insert, 5, read.getColumn(created_at));
            } else {
                insert.bind(5, now);
            }
            insert.bind(6, static_cast<int64_t>(pushed >= 0 ? read.getColumn(pushed).getInt64() : 0));
            insert.exec();
            insert.reset();
            insert.clearBindings();
            ++count;
        }
    } catch (const SourceUnusable&) {
    }
    add_count(report, "sync_events", count);
}

void _import_modules_registry(const fs::path& config_dir, SQLite::Database& db, Json& report) {
    auto source = read_json_source(config_dir / "modules_registry.json");
    if (!source || !source->is_object()) return;
    std::string now = now_timestamp();
    SQLite::Statement upsert(db, "INSERT OR REPLACE INTO module_registry_entries (module_id, json, updated_at) VALUES (?, ?, ?)");
    int64_t count = 0;
    for (auto it = source->begin(); it != source->end(); ++it) {
        if (!it.value().is_object()) continue;
        upsert.bind(1, it.key());
        upsert.bind(2, to_column_json(it.value()));
        upsert.bind(3, now);
        upsert.exec();
        upsert.reset();
        upsert.clearBindings();
        ++count;
    }
    add_count(report, "modules", count);
}

}  // namespace tovu
