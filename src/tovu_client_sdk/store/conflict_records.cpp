/*
 * Stores, lists and settles the conflicts between versions of a synced record, and reads the
 * ancestry of queued events. A conflict starts with open_conflict and gains its competing versions
 * through add_side; it ends through settle_sides once no open side is left, or through
 * settle_record at once. Listings pass through read_groups, which folds a record's open rows into
 * one group and has add_sides fill in the versions. The member functions work on a connection
 * their caller holds and commit nothing themselves, while the free functions at the end connect to
 * the store on their own.
 */
#include "tovu_client_sdk/store/conflict_records.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>

#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/conflict_records_internal.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/store/statement_binding.hpp"
#include "tovu_client_sdk/store/store_guard.hpp"
#include "tovu_client_sdk/store/sync_repository.hpp"
#include "tovu_client_sdk/store/sync_statements.hpp"

namespace tovu {
namespace {

// NULL and an empty string both come out as "", so callers test for empty rather than for null.
std::string text_of(const SQLite::Column& column) { return column.isNull() ? std::string() : column.getString(); }

// Text that does not parse is kept as a JSON string instead of being lost: {"a":1} gives an
// object, while a bare hello gives "hello". NULL gives JSON null.
Json json_of(const SQLite::Column& column) {
    if (column.isNull()) return nullptr;
    Json parsed = try_parse_json(column.getString());
    return parsed.is_discarded() ? Json(column.getString()) : parsed;
}

// Lenient by design of its checks: NULL, broken JSON or anything but an array gives an empty list,
// and entries that are not strings or are empty are skipped. ["a","",3,"b"] gives a and b.
std::vector<std::string> id_list(const SQLite::Column& column) {
    std::vector<std::string> ids;
    if (column.isNull()) return ids;
    Json parsed = try_parse_json(column.getString());
    if (!parsed.is_array()) return ids;
    for (const auto& id : parsed) {
        if (id.is_string() && !id.get_ref<const std::string&>().empty()) ids.push_back(id.get<std::string>());
    }
    return ids;
}

// The readers below take these columns by position (0 the id, 3 the status, 7 to 9 the remote
// side, 10 and 11 the local one), so a change of order here must be followed in add_sides,
// group_of and read_groups. Queries must name the table c.
constexpr const char* kConflictColumns =
    "c.id, c.entity_type, c.entity_id, c.status, c.created_at, c.resolution, c.resolved_at, c.remote_event_id, "
    "c.remote_version, c.remote_payload_json, c.local_version, c.local_payload_json";

// The sides of one conflict row: its side rows (only the open ones when `open_only`), or for a
// conflict written before sides were kept, the two payloads of its own columns.
void add_sides(SQLite::Database& db, SQLite::Statement& row, bool open_only, std::vector<ConflictSide>& sides) {
    // The order by version, then event id, makes the sides come out in the same order at each
    // reading.
    SQLite::Statement q(db,
                        std::string("SELECT event_id, entity_version, device_id, made_at, payload_json FROM "
                                    "sync_conflict_sides WHERE conflict_id = ?") +
                            (open_only ? " AND status = 'open'" : "") + " ORDER BY entity_version, event_id");
    q.bind(1, row.getColumn(0).getString());
    bool any = false;
    while (q.executeStep()) {
        any = true;
        sides.push_back({.event_id = text_of(q.getColumn(0)),
                         .version = q.getColumn(1).getInt64(),
                         .device_id = text_of(q.getColumn(2)),
                         .made_at = text_of(q.getColumn(3)),
                         .payload = json_of(q.getColumn(4))});
    }
    // With open_only, finding nothing has two meanings: the conflict has side rows that are all
    // settled, or it never had any. The next query ignores the status to tell them apart; without
    // it a conflict whose sides are all settled would show the payloads of its own columns as if
    // undecided.
    if (any) return;
    SQLite::Statement kept(db, "SELECT 1 FROM sync_conflict_sides WHERE conflict_id = ? LIMIT 1");
    kept.bind(1, row.getColumn(0).getString());
    if (kept.executeStep()) return;  // every side settled
    // From here on the row is of the older kind. The device is not among its columns, so it is
    // looked up through the remote event and stays empty when that event is not in the queue.
    const std::string remote_event = text_of(row.getColumn(7));
    std::string device;
    if (!remote_event.empty()) {
        SQLite::Statement source(db, "SELECT source_device_id FROM sync_events WHERE event_id = ?");
        source.bind(1, remote_event);
        if (source.executeStep()) device = text_of(source.getColumn(0));
    }
    // These columns hold no time of the version itself, so the conflict's creation time stands in
    // for it.
    sides.push_back({.event_id = remote_event,
                     .version = row.getColumn(8).isNull() ? 0 : row.getColumn(8).getInt64(),
                     .device_id = device,
                     .made_at = text_of(row.getColumn(4)),
                     .payload = json_of(row.getColumn(9))});
    // The local version is a side only if its payload was kept. It carries no event id, so
    // settle_sides cannot pick it by one; it goes when the whole conflict is closed.
    if (!row.getColumn(11).isNull()) {
        sides.push_back({.event_id = "",
                         .version = row.getColumn(10).isNull() ? 0 : row.getColumn(10).getInt64(),
                         .device_id = "",
                         .made_at = text_of(row.getColumn(4)),
                         .payload = json_of(row.getColumn(11))});
    }
}

// Copies the current row into a group of one, holding its own id as the first of conflict_ids. The
// sides stay empty until add_sides is called with the same row.
ConflictGroup group_of(SQLite::Statement& row) {
    return {.conflict_id = row.getColumn(0).getString(),
            .conflict_ids = {row.getColumn(0).getString()},
            .entity_type = text_of(row.getColumn(1)),
            .entity_id = text_of(row.getColumn(2)),
            .status = text_of(row.getColumn(3)),
            .created_at = text_of(row.getColumn(4)),
            .resolution = row.getColumn(5).isNull() ? Json(nullptr) : Json(row.getColumn(5).getString()),
            .resolved_at = row.getColumn(6).isNull() ? Json(nullptr) : Json(row.getColumn(6).getString()),
            .sides = {}};
}

// Reads groups from a statement over kConflictColumns ordered so that one record's open rows
// follow each other; settled rows stand alone.
void read_groups(SQLite::Database& db, SQLite::Statement& rows, const std::function<void(ConflictGroup&)>& visit) {
    // The group being gathered. It is handed over only when a row of another record, a settled row
    // or the end of the rows shows that it is complete.
    std::optional<ConflictGroup> open;
    auto flush = [&] {
        // The visitor gets a reference it may move from, as open_group does, since the group is
        // dropped right after.
        if (open) visit(*open);
        open.reset();
    };
    while (rows.executeStep()) {
        const bool is_open = text_of(rows.getColumn(3)) == "open";
        if (!is_open) {
            // The gathered group must go out first, or the settled one would overtake it.
            flush();
            ConflictGroup settled = group_of(rows);
            add_sides(db, rows, false, settled.sides);
            visit(settled);
            continue;
        }
        // Types are compared by their forms, because one record may be stored under either of two
        // type names. Only neighbouring rows are compared, so rows of one record that are not
        // adjacent would become separate groups.
        if (open && open->entity_id == text_of(rows.getColumn(2)) &&
            detail::type_forms(open->entity_type) == detail::type_forms(text_of(rows.getColumn(1)))) {
            // Only the id and the sides of a further row are added; the group's id, time and other
            // fields remain those of the first row, which is the oldest when the query sorts by
            // creation time.
            open->conflict_ids.push_back(rows.getColumn(0).getString());
        } else {
            flush();
            open = group_of(rows);
        }
        add_sides(db, rows, true, open->sides);
    }
    // The last open group has no following row to push it out.
    flush();
}

}  // namespace

ConflictRecords::ConflictRecords(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type; the public header only declares it, and unique_ptr
// needs the full type to delete it.
ConflictRecords::~ConflictRecords() = default;

// The result refers to the connection without owning it, so the caller must keep the connection
// open for longer than the records.
std::unique_ptr<ConflictRecords> detail::conflict_records_on(SQLite::Database& db) {
    return std::make_unique<ConflictRecords>(std::make_unique<ConflictRecords::Impl>(db));
}

void detail::reset_conflict_records(ConflictRecords& records) { records.impl_->reset_all(); }

bool ConflictRecords::has_open_conflict(const std::string& entity_type, const std::string& entity_id) {
    auto& q = impl_->statement("SELECT 1 FROM sync_conflicts WHERE status = 'open' AND entity_id = ? AND "
                               "entity_type IN (?, ?) LIMIT 1");
    // Fills three placeholders from the given position: the entity id, then the two forms of the
    // type. That is why a version bound after it in other queries takes position 4.
    detail::bind_record(q, 1, entity_type, entity_id);
    const bool found = q.executeStep();
    // The cached statement outlives this call; left standing on a row, it would keep its read open
    // on the connection.
    q.reset();
    return found;
}

std::optional<EventNode> ConflictRecords::event_node(const std::string& event_id) {
    if (event_id.empty()) return std::nullopt;
    auto& q = impl_->statement(
        "SELECT entity_version, parent_event_id, merged_event_ids, source_device_id FROM sync_events WHERE event_id = ?");
    q.bind(1, event_id);
    if (!q.executeStep()) return std::nullopt;
    EventNode node{.event_id = event_id,
                   .version = q.getColumn(0).isNull() ? 0 : q.getColumn(0).getInt64(),
                   .parents = {},
                   .source_device_id = text_of(q.getColumn(3))};
    // The direct parent goes first and merged ones follow in stored order. A first version without
    // either has an empty list.
    if (std::string parent = text_of(q.getColumn(1)); !parent.empty()) node.parents.push_back(parent);
    for (auto& merged : id_list(q.getColumn(2))) node.parents.push_back(std::move(merged));
    q.reset();
    return node;
}

std::optional<Json> ConflictRecords::event_row(const std::string& event_id) {
    if (event_id.empty()) return std::nullopt;
    SQLite::Statement q(impl_->db, "SELECT * FROM sync_events WHERE event_id = ?");
    q.bind(1, event_id);
    return first_row(q);
}

Json ConflictRecords::events_at(const std::string& entity_type, const std::string& entity_id, std::int64_t version) {
    auto& q = impl_->statement("SELECT * FROM sync_events WHERE entity_id = ? AND entity_type IN (?, ?) AND "
                               "entity_version = ? AND event_id IS NOT NULL ORDER BY event_id");
    detail::bind_record(q, 1, entity_type, entity_id);
    q.bind(4, static_cast<int64_t>(version));
    // All rows are copied out before the reset, which would otherwise end the reading early.
    Json rows = rows_of(q);
    q.reset();
    return rows;
}

std::string ConflictRecords::open_conflict(const SyncConflictRecord& first, const std::string& now) {
    // Looking first is what keeps a record at one open conflict: a second clash gets the existing
    // id, and its version is then added as a side.
    if (auto group = open_group(first.entity_type, first.entity_id)) return group->conflict_id;
    const std::string id = uuid4();
    // The remote event that made it, as before sides were kept, unless an earlier conflict of the
    // record holds that event.
    std::optional<std::string> remote_event = first.remote_event_id;
    if (remote_event) {
        // The status is not asked about, so a conflict already resolved also counts as holding the
        // event. The new row then carries no remote event id.
        SQLite::Statement taken(impl_->db, "SELECT 1 FROM sync_conflicts WHERE entity_type = ? AND entity_id = ? AND "
                                           "remote_event_id = ?");
        taken.bind(1, first.entity_type);
        taken.bind(2, first.entity_id);
        taken.bind(3, *remote_event);
        if (taken.executeStep()) remote_event.reset();
    }
    // The check above keeps the insert from being ignored.
    detail::insert_conflict(impl_->db, id, first, remote_event, now);
    return id;
}

bool ConflictRecords::add_side(const std::string& conflict_id, const ConflictSide& side, const std::string& now) {
    SQLite::Statement s(impl_->db,
                        "INSERT OR IGNORE INTO sync_conflict_sides (conflict_id, event_id, entity_version, device_id, "
                        "made_at, payload_json, status, added_at) VALUES (?, ?, ?, ?, ?, ?, 'open', ?)");
    s.bind(1, conflict_id);
    s.bind(2, side.event_id);
    s.bind(3, static_cast<int64_t>(side.version));
    s.bind(4, side.device_id);
    s.bind(5, side.made_at);
    s.bind(6, to_column_json(side.payload));
    s.bind(7, now);
    // An ignored duplicate changes no row, which gives false; the side already there keeps its
    // payload and its status, even a settled one.
    return s.exec() > 0;
}

// The oldest row comes first and so gives the group its id; ties in time are broken by id.
std::optional<ConflictGroup> ConflictRecords::open_group(const std::string& entity_type, const std::string& entity_id) {
    SQLite::Statement rows(impl_->db, std::string("SELECT ") + kConflictColumns +
                                          " FROM sync_conflicts c WHERE c.status = 'open' AND c.entity_id = ? "
                                          "AND c.entity_type IN (?, ?) ORDER BY c.created_at, c.id");
    detail::bind_record(rows, 1, entity_type, entity_id);
    std::optional<ConflictGroup> found;
    read_groups(impl_->db, rows, [&](ConflictGroup& g) {
        if (!found) found = std::move(g);
    });
    return found;
}

std::int64_t ConflictRecords::settle_sides(const std::string& entity_type, const std::string& entity_id,
                                          const std::vector<std::string>& event_ids, const std::string& resolution,
                                          const std::string& now) {
    // A record may have several open rows, so the given ids are tried against each of them. An
    // event held by two of those conflicts is counted twice in the result.
    auto group = open_group(entity_type, entity_id);
    if (!group || event_ids.empty()) return 0;
    std::int64_t settled = 0;
    for (const auto& conflict_id : group->conflict_ids) {
        SQLite::Statement side(impl_->db,
                               "UPDATE sync_conflict_sides SET status = 'settled', settled_at = ? WHERE conflict_id = ? "
                               "AND event_id = ? AND status = 'open'");
        for (const auto& event_id : event_ids) {
            // SQLite refuses new bindings on a statement that has run and was not reset.
            side.reset();
            side.bind(1, now);
            side.bind(2, conflict_id);
            side.bind(3, event_id);
            settled += side.exec();
        }
        // A conflict written before sides were kept stands for its remote event alone.
        SQLite::Statement legacy(impl_->db, "SELECT remote_event_id FROM sync_conflicts WHERE id = ? AND NOT EXISTS "
                                            "(SELECT 1 FROM sync_conflict_sides WHERE conflict_id = ?)");
        legacy.bind(1, conflict_id);
        legacy.bind(2, conflict_id);
        bool legacy_covered = false;
        if (legacy.executeStep()) {
            const std::string remote = text_of(legacy.getColumn(0));
            legacy_covered = !remote.empty() && std::find(event_ids.begin(), event_ids.end(), remote) != event_ids.end();
            settled += legacy_covered ? 1 : 0;
        }
        // Closes the conflict only if its older-style remote event was named, or if it has side
        // rows and none is open. With open sides A, B and C, settling A and B returns 2 and leaves
        // the conflict open; settling C later returns 1 and closes it. The EXISTS part stops an
        // older conflict without side rows from closing merely because no open side is found.
        SQLite::Statement close(impl_->db,
                                "UPDATE sync_conflicts SET status = 'resolved', resolution = ?, resolved_at = ? "
                                "WHERE id = ? AND status = 'open' AND (? OR (EXISTS (SELECT 1 FROM sync_conflict_sides "
                                "WHERE conflict_id = ?) AND NOT EXISTS (SELECT 1 FROM sync_conflict_sides WHERE "
                                "conflict_id = ? AND status = 'open')))");
        close.bind(1, resolution);
        close.bind(2, now);
        close.bind(3, conflict_id);
        close.bind(4, legacy_covered ? 1 : 0);
        close.bind(5, conflict_id);
        close.bind(6, conflict_id);
        close.exec();
    }
    return settled;
}

void ConflictRecords::settle_record(const std::string& entity_type, const std::string& entity_id,
                                    const std::string& resolution, const std::string& now) {
    // The sides must go before the conflicts: the subquery finds them through conflicts still
    // open, so with the two updates swapped it would match nothing and the sides would stay open.
    SQLite::Statement sides(impl_->db,
                            "UPDATE sync_conflict_sides SET status = 'settled', settled_at = ? WHERE status = 'open' AND "
                            "conflict_id IN (SELECT id FROM sync_conflicts WHERE status = 'open' AND entity_id = ? AND "
                            "entity_type IN (?, ?))");
    sides.bind(1, now);
    detail::bind_record(sides, 2, entity_type, entity_id);
    sides.exec();
    SQLite::Statement rows(impl_->db,
                           "UPDATE sync_conflicts SET status = 'resolved', resolution = ?, resolved_at = ? WHERE "
                           "status = 'open' AND entity_id = ? AND entity_type IN (?, ?)");
    rows.bind(1, resolution);
    rows.bind(2, now);
    detail::bind_record(rows, 3, entity_type, entity_id);
    rows.exec();
}

bool ConflictRecords::set_pending_ancestry(const std::string& entity_type, const std::string& entity_id,
                                           std::int64_t version, const std::optional<std::string>& event_id,
                                           const std::optional<std::string>& parent,
                                           const std::vector<std::string>& merged) {
    // Only the newest matching row that is neither pushed nor applied is changed. A null event id
    // keeps the present one, while a null parent clears the column. The merged ids are also
    // written into the payload, with json() so that they land as an array and not as quoted text.
    // If the new id breaks a uniqueness rule, OR IGNORE leaves the row as it was and the result is
    // false.
    SQLite::Statement up(impl_->db,
                         "UPDATE OR IGNORE sync_events SET event_id = COALESCE(?1, event_id), parent_event_id = ?2, "
                         "merged_event_ids = ?3, payload_json = CASE WHEN ?3 IS NULL THEN payload_json ELSE "
                         "json_set(payload_json, '$.merged_event_ids', json(?3)) END "
                         "WHERE id = (SELECT id FROM sync_events WHERE pushed = 0 AND applied = 0 "
                         "AND entity_id = ?4 AND entity_type IN (?5, ?6) AND entity_version = ?7 ORDER BY id DESC LIMIT 1)");
    detail::bind_optional(up, 1, event_id);
    detail::bind_optional(up, 2, parent);
    // An empty list is bound as NULL, which clears the column and makes the CASE leave the payload
    // alone.
    detail::bind_optional(up, 3, merged.empty() ? std::nullopt : std::optional<std::string>(to_column_json(Json(merged))));
    detail::bind_record(up, 4, entity_type, entity_id);
    up.bind(7, static_cast<int64_t>(version));
    return up.exec() > 0;
}

void each_conflict_group(SharedStore& store, bool include_settled, const std::function<void(ConflictGroup&)>& visit) {
    detail::store_guarded([&] {
        auto db = store.connect();
        // Records by their oldest open conflict; settled conflicts after them, oldest first.
        std::string sql = std::string("SELECT ") + kConflictColumns +
                          " FROM sync_conflicts c LEFT JOIN (SELECT entity_id, entity_type, MIN(created_at) AS first "
                          "FROM sync_conflicts WHERE status = 'open' GROUP BY entity_id, entity_type) g "
                          "ON c.status = 'open' AND g.entity_id = c.entity_id AND g.entity_type = c.entity_type";
        if (!include_settled) sql += " WHERE c.status = 'open'";
        sql += " ORDER BY c.status <> 'open', COALESCE(g.first, c.created_at), c.entity_id, c.entity_type, "
               "c.created_at, c.id";
        SQLite::Statement rows(*db, sql);
        // The visitor runs while the statement is still being read, and the group it receives is
        // valid only during that call.
        read_groups(*db, rows, visit);
    });
}

std::int64_t count_open_conflict_records(SharedStore& store) {
    return detail::store_guarded([&] {
        auto db = store.connect();
        // The inner query yields one row per entity id and type, so a record with two open rows
        // counts once.
        SQLite::Statement q(*db, "SELECT COUNT(*) FROM (SELECT 1 FROM sync_conflicts WHERE status = 'open' "
                                 "GROUP BY entity_id, entity_type)");
        return q.executeStep() ? q.getColumn(0).getInt64() : std::int64_t{0};
    });
}

std::optional<Json> head_event(SharedStore& store, const std::string& entity_type, const std::string& entity_id,
                               std::int64_t version) {
    return detail::store_guarded([&]() -> std::optional<Json> {
        auto db = store.connect();
        // Choosing by the greatest event id, not by row order, gives the same answer wherever the
        // same events are held, whatever order they arrived in.
        SQLite::Statement q(*db,
                            "SELECT * FROM sync_events WHERE entity_id = ? AND entity_type IN (?, ?) AND entity_version = ? "
                            "AND event_id IS NOT NULL ORDER BY event_id DESC LIMIT 1");
        detail::bind_record(q, 1, entity_type, entity_id);
        q.bind(4, static_cast<int64_t>(version));
        return first_row(q);
    });
}

std::optional<ConflictGroup> conflict_group(SharedStore& store, const std::string& conflict_id) {
    return detail::store_guarded([&]() -> std::optional<ConflictGroup> {
        auto db = store.connect();
        SQLite::Statement row(*db, std::string("SELECT ") + kConflictColumns + " FROM sync_conflicts c WHERE c.id = ?");
        row.bind(1, conflict_id);
        if (!row.executeStep()) return std::nullopt;
        if (text_of(row.getColumn(3)) == "open") {
            // An open conflict is answered with the record's whole group, so the returned
            // conflict_id may be an older one than the id asked for; the asked one is then among
            // conflict_ids.
            auto records = detail::conflict_records_on(*db);
            return records->open_group(text_of(row.getColumn(1)), text_of(row.getColumn(2)));
        }
        ConflictGroup settled = group_of(row);
        // A settled conflict shows every side it had, since asking for open ones would return
        // none.
        add_sides(*db, row, false, settled.sides);
        return settled;
    });
}

}  // namespace tovu
