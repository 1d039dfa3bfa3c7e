// Projects across devices: those registered here, those known from another device's records,
// and the link that tells where such a project lives on this device.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/store/store_guard.hpp"

namespace tovu {

namespace {

// Steps the statement itself, so the parameters must be bound before. No row and a NULL value give
// the same empty answer.
std::optional<std::string> first_text(SQLite::Statement& q) {
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return q.getColumn(0).getString();
}

}  // namespace

// The visitor is called while the snapshot and both statements are open, so a slow one keeps them
// open longer. Rows are passed on as they are read and not collected first.
void SharedStore::each_project(const std::function<void(const ProjectListing&)>& visit) {
    // This device's projects, most recently updated first (by the index, as they are read), then
    // those only other devices have, by name; both read in one snapshot.
    detail::store_guarded([&] {
        auto db = connect();
        SQLite::Transaction snapshot(*db, SQLite::TransactionBehavior::DEFERRED);
        SQLite::Statement here(*db, "SELECT id, root_path, name FROM projects ORDER BY updated_at DESC");
        // The NULL stands where the first query has root_path, so one loop can read both results.
        // A project found in both tables appears just once, in the first list.
        SQLite::Statement elsewhere(*db,
                                    "SELECT id, NULL, name FROM known_projects k WHERE NOT EXISTS "
                                    "(SELECT 1 FROM projects p WHERE p.id = k.id) ORDER BY name, id");
        const std::pair<SQLite::Statement*, bool> lists[] = {{&here, true}, {&elsewhere, false}};
        for (const auto& [rows, on_this_device] : lists) {
            while (rows->executeStep()) {
                const auto text = [&](int i) { return rows->getColumn(i).isNull() ? std::string() : rows->getColumn(i).getString(); };
                ProjectListing listing{.id = text(0), .path = std::nullopt, .name = text(2), .on_this_device = on_this_device};
                // Handled apart from the text helper, which would turn a missing path into an
                // empty one.
                if (!rows->getColumn(1).isNull()) listing.path = text(1);
                visit(listing);
            }
        }
    });
}

// The path key is present even without a path, with null as its value.
Json project_listing_json(const ProjectListing& listing) {
    return Json{{"id", listing.id},
                {"path", listing.path ? Json(*listing.path) : Json(nullptr)},
                {"name", listing.name},
                {"on_this_device", listing.on_this_device}};
}

// Each project is written out as its row arrives, so the list is not built in memory; no projects
// give an empty array.
void SharedStore::write_projects(JsonStreamWriter& out) {
    out.begin_array();
    each_project([&](const ProjectListing& listing) { out.value(project_listing_json(listing)); });
    out.end_array();
}

// The join demands the project in both tables: one registered here that is absent from
// known_projects gives nothing, even if the folder matches.
std::optional<std::string> SharedStore::linked_project_id(const std::string& root_path) {
    return detail::store_guarded([&] {
        auto db = connect();
        SQLite::Statement q(*db,
                            "SELECT p.id FROM projects p JOIN known_projects k ON k.id = p.id WHERE p.root_path = ? "
                            "LIMIT 1");
        q.bind(1, root_path);
        return first_text(q);
    });
}

// Checks in turn that the project is known, that it has no other folder here, and that the folder
// belongs to no other project; the first failure throws and nothing is written. Linking the same
// pair again succeeds without a change.
Json SharedStore::link_project(const std::string& project_id, const std::string& path) {
    // Folders are compared as text with the stored root_path, so the path is normalised before
    // both the comparison and the insert.
    const std::string root = normal_path(path);
    return detail::store_guarded([&] {
        auto db = connect();
        // Taking the write lock before the checks keeps another connection from claiming the
        // project or folder between a check and the insert.
        SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement known(*db, "SELECT name FROM known_projects WHERE id = ?");
        known.bind(1, project_id);
        if (!known.executeStep()) {
            throw Error("no project " + project_id + " is known from another device (tovu sync now fetches them)");
        }
        std::string name = known.getColumn(0).isNull() ? std::string() : known.getColumn(0).getString();
        if (name.empty()) name = last_component(root);
        SQLite::Statement here(*db, "SELECT root_path FROM projects WHERE id = ?");
        here.bind(1, project_id);
        if (auto at = first_text(here)) {
            // Returns without a commit because nothing was changed. The name reported is the one
            // from known_projects, or the folder's if that is empty.
            if (*at == root) return Json{{"id", project_id}, {"path", root}, {"name", name}};
            throw Error("project " + project_id + " is linked to " + *at + " on this device already");
        }
        SQLite::Statement taken(*db, "SELECT id FROM projects WHERE root_path = ?");
        taken.bind(1, root);
        if (auto other = first_text(taken)) throw Error(root + " is the folder of project " + *other + " already");
        // One timestamp serves both columns, so a new link starts with equal created and updated
        // times and sorts by that time in each_project.
        const std::string now = now_timestamp();
        SQLite::Statement ins(*db,
                              "INSERT INTO projects (id, user_id, name, root_path, created_at, updated_at) "
                              "VALUES (?, 'local', ?, ?, ?, ?)");
        ins.bind(1, project_id);
        ins.bind(2, name);
        ins.bind(3, root);
        ins.bind(4, now);
        ins.bind(5, now);
        ins.exec();
        transaction.commit();
        return Json{{"id", project_id}, {"path", root}, {"name", name}};
    });
}

// Removes the row in projects and leaves the one in known_projects, so each_project then lists the
// project as elsewhere, without a path. The EXISTS test protects projects that known_projects does
// not hold: for those, as for an unknown id, nothing is deleted and no error is raised.
void SharedStore::unlink_project(const std::string& project_id) {
    detail::store_guarded([&] {
        auto db = connect();
        SQLite::Statement del(*db,
                              "DELETE FROM projects WHERE id = ? AND EXISTS (SELECT 1 FROM known_projects WHERE id = ?)");
        del.bind(1, project_id);
        del.bind(2, project_id);
        del.exec();
    });
}

}  // namespace tovu
