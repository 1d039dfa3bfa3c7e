#pragma once
// SharedStore: the repository over the shared database.
//
// Every operation takes a connection (30 s busy wait, foreign keys on) from the store's pool,
// commits its writes before it returns and gives the connection back. What is kept between
// operations is only a few idle connections (ConnectionPool): opening the file and parsing its
// schema again at every operation was most of a short operation's cost. A connection is kept only
// as clean as a new one (no open transaction, no changed setting, not from a failed operation),
// and handed out only while the file at db_path is still the one it opened, so a database removed
// or replaced under the store (a factory reset, another program) is never read or written through
// an old connection. On Windows nothing is kept. Database errors reach the caller as StoreError,
// with the operation's uncommitted writes rolled back.
//
// Threads: the store holds its three paths, fixed at construction, and the pool, which guards
// itself; so every operation may run on a worker thread while other threads use the same store.
// A connection from connect() belongs to the thread that holds it, until its handle goes.
#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/json_stream.hpp"
#include "tovu_client_sdk/store/connection_pool.hpp"
#include "tovu_client_sdk/store/message_page.hpp"

namespace tovu {

namespace fs = std::filesystem;

struct EnqueueSyncEventOptions {
    std::string user_id;
    std::string event_id;
    std::string event_type;
    std::string entity_type;
    std::string entity_id;
    Json payload = Json::object();
    std::int64_t entity_version = 1;
    std::optional<std::string> source_device_id;
    std::optional<std::string> parent_event_id;
    // The versions it was built on besides its parent (a merge's other side, what a settlement covers).
    std::vector<std::string> merged_event_ids;
};

struct WorkflowOptions {
    std::string name;
    Json graph = Json::object();
};

struct UpsertWorkflowDefinitionOptions {
    std::optional<std::string> definition_id;
    std::string name;
    Json workflow_json = Json::object();
    std::optional<std::string> project_id;
    std::optional<std::string> description;
    std::int64_t version = 1;
};

struct CreateWorkflowExecutionOptions {
    std::string workflow_definition_id;
    std::string name;
    Json graph = Json::object();
    std::string status = "pending";
    std::optional<Json> result_json;
    std::optional<std::string> error;
};

// A project as the lists across devices show it: no path for one only another device has.
struct ProjectListing {
    std::string id;
    std::optional<std::string> path;
    std::string name;
    bool on_this_device = true;
};
// {"id", "path", "name", "on_this_device"}.
Json project_listing_json(const ProjectListing& listing);

// A vaults row as the vault manager registers it (a whole-row replacement).
struct VaultRow {
    std::string id;
    std::string vault_type;
    std::optional<std::string> project_id;
    std::string name;
    std::string root_path;
    std::string device_id;
    std::string module_id;
    std::string now;
};

// A page written on this device: the page of rel_path in the vault registered with root_path.
struct LocalPageWrite {
    std::string root_path;
    std::string page_id;
    std::string rel_path;
    std::string title;
    std::string page_type;
    std::string device_id;
    std::string module_id;
    std::string now;
    // The page's file: when it holds text the program did not write, that text is recorded as a
    // version of its own before the write replaces it. Empty: no such check.
    std::filesystem::path file = {};
};

// What record_local_page wrote: the page's vault, its new version and the content recorded.
struct LocalPageRecord {
    std::string vault_id;
    std::int64_t version = 0;
    std::string content;
};

// The rows of a statement, one ordered map per row, columns in select order.
Json rows_of(SQLite::Statement& statement);
// The first of rows_of, or nothing.
std::optional<Json> first_row(SQLite::Statement& statement);
// Hands each row of rows_of to `visit` as it is read, keeping none.
void for_each_row(SQLite::Statement& statement, const std::function<void(Json&)>& visit);
// The rows of rows_of written to `out` as one JSON array, row by row as they are read, so that
// memory stays flat whatever their number. A statement reads from one snapshot of the database; a
// failure before the first row has written nothing, one later leaves the array unfinished.
// With `tail`, the last `tail_columns` columns are not written as members: `tail` writes further
// members of the row from them.
using RowTail = std::function<void(SQLite::Statement&, JsonStreamWriter&)>;
void write_rows(SQLite::Statement& statement, JsonStreamWriter& out, const RowTail& tail = {}, int tail_columns = 0);
// Column `index` of the statement's current row, written as rows_of holds it.
void write_row_column(SQLite::Statement& statement, int index, JsonStreamWriter& out);

// The pool of the store's kind of connections to that file (30 s busy wait, foreign keys on),
// shared by every store of the process over the file and by the migration runner's look at start.
std::shared_ptr<ConnectionPool> store_connections(const fs::path& db_path);

class SharedStore {
public:
    // Makes the database ready (ensure_db_exists); throws StoreError
    // "Failed to initialize TOVU shared store at <db>: <cause>".
    explicit SharedStore(const fs::path& config_dir);

    const fs::path& config_dir() const { return config_dir_; }
    const fs::path& data_dir() const { return data_dir_; }
    const fs::path& db_path() const { return db_path_; }

    void ensure_db_exists();
    // Names of the tables the migrations make (migration_tables()) missing from the database, sorted.
    std::vector<std::string> missing_tables();

    // A connection of the store's kind, given back to the pool when the handle goes (see
    // ConnectionPool for what makes it close instead). StoreError when it cannot be opened.
    PooledConnection connect();
    // Closes the idle connections to the database file, the store's and those of every other kind
    // (the tool records'): before the file is removed or replaced on purpose.
    void close_idle_connections();

    std::string get_or_create_device_id();
    std::string current_module_id(const std::string& fallback = "tovu_workspace");

    Json list_projects();
    // The rows of ProjectManager::list_projects ({"id", "path", "name"}, most recently updated
    // first), written as write_rows writes them, each with "on_this_device" after them.
    void write_projects(JsonStreamWriter& out);
    // list_projects a page at a time, in the same order with ties in time broken by the later
    // registration first; its length; and the row of the project at that root path, -1 for none.
    Json list_projects_page(int offset, int limit, std::optional<int> counted = std::nullopt);
    int count_projects();
    int project_row(const std::string& root_path, std::optional<int> counted = std::nullopt);
    Json register_project(const std::string& path);
    // Projects across devices (project_records.cpp). write_projects lists this device's projects
    // with "on_this_device": true, then those only known from other devices' records, with no
    // path and false. The id of a project known from another device that is linked to that
    // folder here. link_project says where a project known from another device lives here:
    // {"id", "path", "name"}; an Error (nothing written) when no such project is known, when it
    // is linked to another folder, or when the folder is another project's. unlink_project takes
    // a link back.
    // each_project hands the same rows to `visit` as they are read.
    void each_project(const std::function<void(const ProjectListing&)>& visit);
    std::optional<std::string> linked_project_id(const std::string& root_path);
    Json link_project(const std::string& project_id, const std::string& path);
    void unlink_project(const std::string& project_id);
    static constexpr const char* kDefaultConversationTitle = "New Conversation";
    std::string new_conversation(const std::optional<std::string>& title = std::nullopt);
    Json add_message(const std::string& conversation_id, const std::string& role, const std::string& content);
    // The conversations that are not deleted, newest first.
    Json list_conversations();
    // At most `limit` rows of list_conversations from row `offset` on, in the same order, so that a
    // view reads only the rows it shows; `title_filter` (not empty) keeps those whose title holds
    // that text, letter case aside for ASCII.
    Json list_conversations_page(int offset, int limit, const std::string& title_filter = "",
                                 std::optional<int> counted = std::nullopt);
    // How many rows list_conversations has, and the row of that conversation in its order (-1
    // when there is none), so that a view opens at a conversation without reading those before it;
    // both under the same filter as the page. `counted`, on the pages and rows of both lists: the
    // list's length as the caller has just counted it (a view's model), which spares each a count
    // of its own and places an entry near the list's end by counting the few behind it.
    int count_conversations(const std::string& title_filter = "");
    int conversation_row(const std::string& conversation_id, const std::string& title_filter = "",
                         std::optional<int> counted = std::nullopt);
    // A new title, and the soft delete: the conversation and its messages are marked deleted in one
    // transaction, so that no reader sees one without the other. Both false when no conversation
    // that is not deleted has that id.
    bool rename_conversation(const std::string& conversation_id, const std::string& title);
    bool delete_conversation(const std::string& conversation_id);
    // Gives the conversation this title if it still has the default one and no message yet (its
    // first request names it); false when it had a title or a message.
    bool title_new_conversation(const std::string& conversation_id, const std::string& title);
    // Whether the conversation holds no message that is not deleted.
    bool conversation_is_empty(const std::string& conversation_id);
    Json get_messages(const std::string& conversation_id);
    // Whether a conversation with that id exists (and is not deleted), and the last `limit` rows of get_messages in the
    // same order: each one indexed query, so that checking an id or digesting a conversation's end
    // costs the same in a store of a hundred thousand conversations as in one of ten.
    bool has_conversation(const std::string& conversation_id);
    // Whether a project vault of this project id is registered (and not deleted): its row outlives
    // the vault's folder, so that a deletion for every device can still be announced.
    bool has_project_vault(const std::string& project_id);
    Json recent_messages(const std::string& conversation_id, int limit);
    // At most `limit` rows of get_messages, in its order, that come just before `before` (the
    // conversation's end when none), read from one index: a reader of a long conversation reads
    // its end first and goes back a page at a time, never the whole of it.
    MessagePage message_page(const std::string& conversation_id, const std::optional<MessageCursor>& before, int limit);
    // The rows of list_conversations and get_messages, written as write_rows writes them.
    void write_conversations(JsonStreamWriter& out);
    void write_messages(const std::string& conversation_id, JsonStreamWriter& out);

    std::string ensure_workflow(const WorkflowOptions& options);
    Json list_workflows();
    std::string upsert_workflow_definition(const UpsertWorkflowDefinitionOptions& options);
    Json list_workflow_definitions();
    // Whether list_workflow_definitions holds that id (a deleted definition does not count).
    bool has_workflow_definition(const std::string& definition_id);
    std::string create_workflow_execution(const CreateWorkflowExecutionOptions& options);
    Json list_workflow_executions(const std::optional<std::string>& workflow_definition_id = std::nullopt);
    // The rows of list_workflow_definitions and list_workflow_executions, written as write_rows
    // writes them.
    void write_workflow_definitions(JsonStreamWriter& out);
    void write_workflow_executions(const std::optional<std::string>& workflow_definition_id, JsonStreamWriter& out);

    // Registers a vault (insert or replace: sync state "local", neither archived nor deleted).
    // A registration that changes nothing (same type, project, name and root, live) writes nothing
    // and returns false, so that a start does not renew the row or announce it again.
    bool upsert_vault_row(const VaultRow& row);

    // The one place that writes a page of this device and its record. Under one write
    // transaction (BEGIN IMMEDIATE): place_page() puts the file in place and returns the content
    // to record; then the vault_pages row (version read and raised by one, creation columns
    // carried over) and its vault_page sync event are written, and the whole commits. So the
    // file, the row and the event agree after every success, and a killed write leaves row and
    // event both or neither; a write that fails after place_page is healed by the next one.
    // Nothing is recorded (nullopt) when no vault is registered with root_path. Errors of
    // place_page pass through unchanged; a failed record after it is a StoreError saying so.
    std::optional<LocalPageRecord> record_local_page(const LocalPageWrite& page,
                                                     const std::function<std::string()>& place_page);

    // Devices of project_device_paths with the number of their rows.
    std::map<std::string, std::int64_t> device_project_counts();
    // project_id and local_path of the device's rows, most recently updated first.
    std::vector<std::pair<std::string, std::string>> device_project_paths(const std::string& device_id);
    // Whether device_project_counts names that device, by its index rather than by counting.
    bool has_device_projects(const std::string& device_id);

    // All columns of the first row with that event id; nullopt (without a query) when it is empty.
    std::optional<Json> get_sync_event_by_event_id(const std::string& event_id);
    // The new row's id; 0 when a row with that event id exists already.
    std::int64_t enqueue_sync_event(const EnqueueSyncEventOptions& options);
    Json list_pending_sync_events(const std::string& user_id, std::int64_t limit = 100);
    void mark_sync_event_sent(std::int64_t row_id);
    void increment_sync_event_retry(std::int64_t row_id, const std::string& err);
    void mark_sync_event_applied(const std::string& event_id);
    std::int64_t get_entity_version(const std::string& entity_type, const std::string& entity_id);

private:
    // Whether `sql`, with `key` bound to its one parameter, yields a row.
    bool yields_row(const char* sql, const std::string& key);
    // The rows of one statement over one connection, written as write_rows writes them.
    void write_query(const std::string& sql, const std::function<void(SQLite::Statement&)>& bind, JsonStreamWriter& out);

    fs::path config_dir_;
    fs::path data_dir_;
    fs::path db_path_;
    std::shared_ptr<ConnectionPool> pool_;
};

// A convenience for other modules of the family: one store per configuration folder, created at
// the first request for that folder and kept until the process ends. A folder equal to a known
// store's in the normal form gets that store; another folder gets its own, leaving the first
// one's users alone. Without a folder, the store asked for last (the default folder's when none
// was). Safe to call from any thread.
std::shared_ptr<SharedStore> get_shared_store(const std::optional<fs::path>& config_dir = std::nullopt);
// The store of get_shared_store for the folder, its database made ready once by this call: a store
// made now is set up by its construction, one known from earlier is set up again, as a start
// would. Safe to call from any thread.
std::shared_ptr<SharedStore> get_ready_shared_store(const fs::path& config_dir);

}  // namespace tovu
