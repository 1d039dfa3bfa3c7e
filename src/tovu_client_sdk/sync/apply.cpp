// The apply step of the pull: one remote event replaces, updates or soft-deletes a local row, or
// is kept aside, and whatever content loses is kept in a conflict row. Only database rows change.
//
// Every device must end with the same content whatever order events arrive in, so the rules
// depend only on the events: a higher version wins; at the same version the greater event id
// (as text) wins; a lower version is a conflict unless it comes from the device that made the
// current version (then it is an outdated delivery). Content that a change replaces and that no
// other device may still have (this device's unsent edit, or the loser at one version) is kept.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>
#include <optional>
#include <set>
#include <string>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/store/conflict_records.hpp"
#include "tovu_client_sdk/store/record_identity.hpp"
#include "tovu_client_sdk/store/sync_repository.hpp"
#include "tovu_client_sdk/sync/ancestry.hpp"
#include "tovu_client_sdk/sync/three_way_merge.hpp"
#include "tovu_client_sdk/sync/sync_engine.hpp"

namespace tovu {
namespace {

// The first of the members that holds a non-empty value; null when none does.
const Json& first_filled(const Json& object, std::initializer_list<const char*> keys) {
    // A static value, so the reference returned when no key matches stays valid after the call.
    // When a key does match, the reference points into object, which must therefore outlive it.
    static const Json nothing;
    for (const char* key : keys) {
        // The order of keys is their precedence, and an empty value is passed over, so a blank
        // first member does not hide a filled second one.
        auto it = object.find(key);
        if (it != object.end() && !is_empty(*it)) return *it;
    }
    return nothing;
}

// Absent, null and empty members all give the fallback, so a payload cannot blank a column that
// has a default: a vault sent with an empty name is stored as "TOVU Vault".
std::string filled_text(const Json& object, std::initializer_list<const char*> keys, const std::string& fallback) {
    const Json& value = first_filled(object, keys);
    return value.is_null() ? fallback : to_text(value);
}

// A member's text form, or nothing (bound as NULL) when it is absent or null.
std::optional<std::string> optional_text(const Json& object, const char* key) {
    // Unlike filled_text, this keeps an empty string: a project_id of "" stays "", and only an
    // absent or null one becomes NULL.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return to_text(*it);
}

// A JSON text parsed, anything else as it is; text that does not parse gives an empty map.
Json parsed_or_empty(const Json& value) {
    // Null passes through unchanged, and text may parse to any JSON type ("[1]" gives an array),
    // so callers that need an object must still check for one.
    if (!value.is_string()) return value;
    Json parsed = try_parse_json(value.get_ref<const std::string&>());
    return parsed.is_discarded() ? Json::object() : parsed;
}

// A column of a stored row as text; a missing or null column gives "".
std::string column_text(const Json& row, const char* key) {
    auto it = row.find(key);
    return it == row.end() || it->is_null() ? std::string() : to_text(*it);
}

// A missing column and a NULL one both give JSON null, so comparing two contents does not depend
// on which columns the row happens to list.
Json column_or_null(const Json& row, const char* key) {
    auto it = row.find(key);
    return it == row.end() ? Json(nullptr) : *it;
}

// Only a non-zero integer counts as deleted; a missing column, NULL or a value of another type
// reads as a live row.
bool is_deleted(const Json& row) {
    auto it = row.find("deleted");
    return it != row.end() && it->is_number_integer() && it->get<std::int64_t>() != 0;
}

// A stored row in the form a remote event carries, so that applying it again gives this content.
Json payload_of_row(SyncEntityKind kind, const Json& row) {
    Json payload = Json::object();
    payload["id"] = column_or_null(row, "id");
    switch (kind) {
        case SyncEntityKind::vault_page:
            payload["vault_id"] = column_or_null(row, "vault_id");
            payload["rel_path"] = column_or_null(row, "rel_path");
            payload["title"] = column_or_null(row, "title");
            payload["content"] = column_or_null(row, "content");
            break;
        case SyncEntityKind::vault:
            payload["vault_type"] = column_or_null(row, "vault_type");
            payload["project_id"] = column_or_null(row, "project_id");
            payload["name"] = column_or_null(row, "name");
            payload["root_path"] = column_or_null(row, "root_path");
            break;
        case SyncEntityKind::workflow_definition:
            payload["name"] = column_or_null(row, "name");
            payload["description"] = column_or_null(row, "description");
            payload["project_id"] = column_or_null(row, "project_id");
            // The column holds the graph as text. It is parsed here so that the payload nests it
            // as JSON instead of a string inside a string; workflow_row_of accepts either form.
            payload["workflow_json"] = parsed_or_empty(column_or_null(row, "workflow_json"));
            break;
        case SyncEntityKind::artifact: payload["body"] = column_or_null(row, "body"); break;
        case SyncEntityKind::none: break;
    }
    // Set only on deleted rows, as a mark for whoever reads the conflict. The row builders below
    // do not look at it.
    if (is_deleted(row)) payload["deleted"] = true;
    return payload;
}

// The rows a remote upsert writes, by the apply step's column rules.
SyncedWorkflowDefinitionRow workflow_row_of(const std::string& id, const Json& payload, std::int64_t version,
                                            const std::string& device) {
    // The graph may arrive as JSON or as JSON text. Both end as the same value, which is then
    // written out again, so the two forms of one graph give the same column text. A missing graph,
    // or text that does not parse, is stored as an empty object.
    Json graph = parsed_or_empty(first_filled(payload, {"workflow_json", "workflow"}));
    if (graph.is_null()) graph = Json::object();
    return {.id = id,
            .project_id = optional_text(payload, "project_id"),
            .name = filled_text(payload, {"name"}, "workflow"),
            .description = optional_text(payload, "description"),
            .workflow_json = to_column_json(graph),
            .version = version,
            .created_device_id = filled_text(payload, {"created_device_id"}, device),
            .created_module_id = filled_text(payload, {"created_module_id"}, "sync")};
}

// What names the vault on every device: what its payload says, else what its type and project say.
std::optional<std::string> identity_of_vault(const Json& payload) {
    std::string identity = filled_text(payload, {"vault_identity"}, "");
    if (identity.empty()) {
        identity = vault_identity(filled_text(payload, {"vault_type"}, "global"), optional_text(payload, "project_id"));
    }
    return identity.empty() ? std::nullopt : std::optional<std::string>(identity);
}

SyncedVaultRow vault_row_of(const std::string& id, const Json& payload, const std::string& device) {
    return {.id = id,
            .vault_type = filled_text(payload, {"vault_type"}, "global"),
            .project_id = optional_text(payload, "project_id"),
            .name = filled_text(payload, {"name"}, "TOVU Vault"),
            .root_path = filled_text(payload, {"root_path"}, ""),
            .created_device_id = filled_text(payload, {"created_device_id"}, device),
            .created_module_id = filled_text(payload, {"created_module_id"}, "sync"),
            .identity = identity_of_vault(payload)};
}

// The address falls back to rel_path and then to the id. A payload built by payload_of_row has no
// address, so applying it gives the page its rel_path as address. Summary and page type are
// missing there too and become NULL and "concept".
SyncedPageRow page_row_of(const std::string& id, const Json& payload, std::int64_t version, const std::string& device) {
    std::string content = filled_text(payload, {"content"}, "");
    // Counted before the row is built, because the initializer below moves content away and leaves
    // it unspecified.
    const auto words = static_cast<std::int64_t>(count_words(content));
    return {.id = id,
            .vault_id = optional_text(payload, "vault_id"),
            .address = filled_text(payload, {"address", "rel_path"}, id),
            .page_type = filled_text(payload, {"page_type"}, "concept"),
            .title = filled_text(payload, {"title"}, id),
            .rel_path = filled_text(payload, {"rel_path"}, id),
            .content = std::move(content),
            .summary = optional_text(payload, "summary"),
            .word_count = words,
            .created_device_id = filled_text(payload, {"created_device_id"}, device),
            .created_module_id = filled_text(payload, {"created_module_id"}, "sync"),
            .updated_device_id = filled_text(payload, {"updated_device_id"}, device),
            .updated_module_id = filled_text(payload, {"updated_module_id"}, "sync"),
            .version = version};
}

SyncedArtifactUpdate artifact_of(const std::string& id, const Json& payload, std::int64_t version) {
    return {.id = id,
            .body = filled_text(payload, {"body"}, ""),
            .version = version,
            .project_id = optional_text(payload, "project_id"),
            .title = optional_text(payload, "title"),
            .kind = optional_text(payload, "kind")};
}

// Gives JSON null for no value, the same form column_or_null gives a NULL column, so the stored
// and the incoming side compare equal when both have none.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// What a user would call the content of a stored row: times and writer ids do not count.
Json stored_content(SyncEntityKind kind, const Json& row) {
    Json content = Json::object();
    // Takes raw columns, so workflow_json is compared as column text here and in incoming_content,
    // never as a parsed graph on one side and text on the other.
    auto take = [&](const char* key) { content[key] = column_or_null(row, key); };
    switch (kind) {
        case SyncEntityKind::vault_page: take("vault_id"); take("rel_path"); take("title"); take("content"); break;
        case SyncEntityKind::vault: take("vault_type"); take("project_id"); take("name"); take("root_path"); break;
        case SyncEntityKind::workflow_definition:
            take("name"); take("description"); take("project_id"); take("workflow_json");
            break;
        case SyncEntityKind::artifact: take("body"); break;
        case SyncEntityKind::none: break;
    }
    // Part of the content, because incoming_content sets it to false: an upsert with the very text
    // of a soft-deleted row still counts as a change.
    content["deleted"] = is_deleted(row);
    return content;
}

// The same for the row that an upsert of this payload would write.
Json incoming_content(SyncEntityKind kind, const std::string& id, const Json& payload, const std::string& device) {
    // Goes through the row builders that _apply_upsert uses, so defaults are compared as they
    // would be stored: a vault payload without a name equals a stored vault named "TOVU Vault". A
    // column rule changed in a builder is followed here by itself. The version is passed as 0
    // because it is not part of the result.
    Json content = Json::object();
    switch (kind) {
        case SyncEntityKind::vault_page: {
            SyncedPageRow r = page_row_of(id, payload, 0, device);
            content = {{"vault_id", optional_json(r.vault_id)}, {"rel_path", r.rel_path}, {"title", r.title},
                       {"content", r.content}};
            break;
        }
        case SyncEntityKind::vault: {
            SyncedVaultRow r = vault_row_of(id, payload, device);
            content = {{"vault_type", r.vault_type}, {"project_id", optional_json(r.project_id)}, {"name", r.name},
                       {"root_path", r.root_path}};
            break;
        }
        case SyncEntityKind::workflow_definition: {
            SyncedWorkflowDefinitionRow r = workflow_row_of(id, payload, 0, device);
            content = {{"name", r.name}, {"description", optional_json(r.description)},
                       {"project_id", optional_json(r.project_id)}, {"workflow_json", r.workflow_json}};
            break;
        }
        case SyncEntityKind::artifact: content = {{"body", artifact_of(id, payload, 0).body}}; break;
        // For a kind without a table, stored and incoming content both shrink to the deleted mark,
        // so two such upserts always compare equal and cause no conflict row for own content.
        case SyncEntityKind::none: break;
    }
    content["deleted"] = false;
    return content;
}

// A missing or non-integer column gives 0, which the unsent-edit check in apply_event reads as a
// flag that is not set.
std::int64_t int_value(const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}


// The versions besides the parent that a remote event says it is built on.
std::vector<std::string> merged_ids_of(const Json& payload) {
    std::vector<std::string> ids;
    if (!payload.is_object()) return ids;
    auto it = payload.find("merged_event_ids");
    if (it == payload.end() || !it->is_array()) return ids;
    for (const auto& id : *it) {
        if (id.is_string() && !id.get_ref<const std::string&>().empty()) ids.push_back(id.get<std::string>());
    }
    return ids;
}

// When a version was made: the time its payload carries, else when it was queued here.
std::string made_at_of(const Json& event_row) {
    Json payload = parsed_or_empty(column_or_null(event_row, "payload_json"));
    if (payload.is_object()) {
        auto it = payload.find("updated_at");
        if (it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
    }
    return column_text(event_row, "created_at");
}

std::string kind_name(SyncEntityKind kind, const std::string& fallback) {
    switch (kind) {
        case SyncEntityKind::workflow_definition: return "workflow_definition";
        case SyncEntityKind::vault: return "vault";
        case SyncEntityKind::vault_page: return "vault_page";
        case SyncEntityKind::artifact: return "artifact";
        case SyncEntityKind::none: break;
    }
    return fallback;
}

bool is_markdown_page(const Json& row) {
    std::string rel = column_text(row, "rel_path");
    std::transform(rel.begin(), rel.end(), rel.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return rel.ends_with(".md");
}

std::string content_of(const Json& payload) {
    if (!payload.is_object()) return "";
    auto it = payload.find("content");
    return it == payload.end() || it->is_null() ? std::string() : to_text(*it);
}

// How a side is named after a conflict's markers: its device's first 8 characters and version.
std::string side_label(const std::string& device, std::int64_t version) {
    return utf8_prefix(device.empty() ? std::string("unknown") : device, 8) + " v" + std::to_string(version);
}

}  // namespace

namespace detail {

struct IncomingEvent {
    std::string event_id;
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    std::int64_t version = 1;
    Json payload;
    std::string source_device;
    std::string parent_event;
    std::vector<std::string> merged;
    SyncEntityKind kind = SyncEntityKind::none;
    bool is_delete = false;

    // Everything it names as built on: its parent, then the rest.
    std::vector<std::string> parents() const {
        std::vector<std::string> all;
        if (!parent_event.empty()) all.push_back(parent_event);
        all.insert(all.end(), merged.begin(), merged.end());
        return all;
    }
};


}  // namespace detail

namespace {

ConflictSide incoming_side(const detail::IncomingEvent& in, const std::string& now) {
    Json payload = in.payload.is_object() ? in.payload : Json::object();
    std::string made = filled_text(payload, {"updated_at"}, now);
    if (in.is_delete) payload["deleted"] = true;
    return {.event_id = in.event_id, .version = in.version, .device_id = in.source_device, .made_at = made, .payload = payload};
}

ConflictSide local_side(SyncEntityKind kind, const std::optional<Json>& row, const std::optional<Json>& current,
                        std::int64_t local_version, const std::string& device, const std::string& now) {
    ConflictSide side{.event_id = "", .version = local_version, .device_id = device, .made_at = now,
                      .payload = row ? payload_of_row(kind, *row) : Json::object()};
    if (current) {
        side.event_id = column_text(*current, "event_id");
        side.device_id = column_text(*current, "source_device_id");
        side.made_at = made_at_of(*current);
    }
    return side;
}

// Keeps the side that lost in the record's one open conflict.
void keep_loss(SyncWrite& write, const SyncConflictRecord& first, const ConflictSide& side, const std::string& now) {
    ConflictRecords& records = write.records();
    records.add_side(records.open_conflict(first, now), side, now);
}

// Two devices that merge alike make the same text at the same version under ids of their own
// (their parents differ): what is built on one of those twins decided that text for both. The
// versions `head` is built on down to `lowest`, each with its twins and what they are built on.
std::set<std::string> built_on_with_twins(ConflictRecords& records, const std::string& entity_type,
                                          const std::string& entity_id, const std::string& head, std::int64_t lowest) {
    constexpr std::size_t kLimit = 20000;  // a history deeper than this settles by links alone
    const SyncEntityKind kind = sync_entity_kind(entity_type);
    std::set<std::string> seen;
    std::deque<std::string> queue{head};
    while (!queue.empty() && seen.size() < kLimit) {
        std::string id = std::move(queue.front());
        queue.pop_front();
        if (id.empty() || !seen.insert(id).second) continue;
        auto node = records.event_node(id);
        if (!node || node->version < lowest) continue;
        queue.insert(queue.end(), node->parents.begin(), node->parents.end());
        const Json same_version = records.events_at(entity_type, entity_id, node->version);
        std::optional<Json> text;
        for (const auto& row : same_version) {
            if (column_text(row, "event_id") != id) continue;
            if (column_text(row, "event_type") == "upsert") {
                Json payload = parsed_or_empty(column_or_null(row, "payload_json"));
                if (payload.is_object()) text = incoming_content(kind, entity_id, payload, "");
            }
        }
        if (!text) continue;
        for (const auto& row : same_version) {
            const std::string twin = column_text(row, "event_id");
            if (twin.empty() || twin == id || seen.contains(twin) || column_text(row, "event_type") != "upsert") continue;
            Json payload = parsed_or_empty(column_or_null(row, "payload_json"));
            if (payload.is_object() && incoming_content(kind, entity_id, payload, "") == *text) queue.push_back(twin);
        }
    }
    return seen;
}
}  // namespace


std::string detail::event_made_at(const Json& event_row) { return made_at_of(event_row); }

Json detail::record_payload(SyncEntityKind kind, const Json& row) { return payload_of_row(kind, row); }

bool SyncEngine::_apply_remote_event(const Json& event) {
    auto session = repository_->session();
    const Applied applied = apply_event(*session, event);
    write_pending_merges(*session);
    switch (applied) {
        case Applied::known:
        case Applied::applied:
        case Applied::outdated: return true;
        case Applied::kept_local:
        case Applied::conflict: break;
    }
    return false;
}

std::optional<Json> SyncEngine::own_event_at(SyncWrite& write, const std::string& entity_type,
                                             const std::string& entity_id, std::int64_t version) {
    std::optional<Json> best = write.own_event(entity_type, entity_id, version, device_id_);
    for (const auto& former : former_device_ids_) {
        auto row = write.own_event(entity_type, entity_id, version, former);
        if (row && (!best || column_text(*row, "event_id") > column_text(*best, "event_id"))) best = std::move(row);
    }
    return best;
}

SyncEngine::Applied SyncEngine::apply_event(SyncSession& session, const Json& event) {
    if (!event.is_object()) throw ParseError("remote sync event is not a JSON object");
    const std::string event_id = trim(filled_text(event, {"event_id"}, ""));
    const std::string entity_type = trim(filled_text(event, {"entity_type"}, ""));
    const std::string sent_entity_id = trim(filled_text(event, {"entity_id"}, ""));
    const std::string operation = trim(filled_text(event, {"event_type", "operation"}, "upsert"));
    const Json& version_value = first_filled(event, {"entity_version", "version"});
    const std::int64_t remote_version = version_value.is_null() ? 1 : detail::whole_number(version_value);
    const Json& payload_value = first_filled(event, {"payload_json", "payload"});
    Json sent_payload = Json::object();
    if (payload_value.is_object()) {
        sent_payload = payload_value;
    } else if (!payload_value.is_null()) {
        sent_payload = try_parse_json(to_text(payload_value));
        if (sent_payload.is_discarded()) sent_payload = Json::object();
    }
    const std::string source_device = filled_text(event, {"source_device_id"}, "");
    const std::string parent_event = filled_text(event, {"parent_event_id"}, "");
    const SyncEntityKind kind = sync_entity_kind(entity_type);
    const bool is_delete = operation == "delete" || operation == "tombstone";
    if (kind != SyncEntityKind::none && !is_delete && !sent_payload.is_object()) {
        throw ParseError("payload of a remote " + entity_type + " event is not a JSON object");
    }

    Applied outcome = Applied::applied;
    std::unique_ptr<detail::PendingMerge> merge;
    session.transaction([&](SyncWrite& write) {
        if (write.knows_event(event_id)) {
            outcome = Applied::known;
            return;
        }
        const std::string now = clock_->now_text();
        // The sender's ids come from its folders: the record it names is found here by identity.
        const detail::LocalTarget target = local_target(write, kind, sent_entity_id, sent_payload, source_device, now);
        const std::string& entity_id = target.entity_id;
        const Json& payload = target.payload;
        const std::int64_t local_version = write.entity_version(entity_type, entity_id);
        const std::optional<Json> row = kind == SyncEntityKind::none ? std::nullopt : write.entity_row(kind, entity_id);
        const std::optional<Json> current =
            row ? write.current_event(entity_type, entity_id, local_version) : std::nullopt;

        const detail::IncomingEvent in{.event_id = event_id,
                               .entity_type = entity_type,
                               .entity_id = entity_id,
                               .operation = operation,
                               .version = remote_version,
                               .payload = payload,
                               .source_device = source_device,
                               .parent_event = parent_event,
                               .merged = merged_ids_of(payload),
                               .kind = kind,
                               .is_delete = is_delete};
        if (target.registration_elsewhere) {
            // Another device's registration of a vault that is this device's own here: where it
            // lies and what it is called there say nothing about this device's folder.
            record_incoming(write, in, false, now);
            outcome = Applied::outdated;
            return;
        }
        if (row && current && !event_id.empty()) {
            if (auto decided = apply_by_ancestry(write, in, local_version, *row, *current, now, merge)) {
                outcome = *decided;
                return;
            }
        }

        auto record = [&](bool applied) { record_incoming(write, in, applied, now); };
        // The side that lost is kept in the record's one open conflict.
        auto conflict = [&](bool remote_lost) {
            const ConflictSide side = remote_lost ? incoming_side(in, now) : local_side(kind, row, current, local_version, device_id_, now);
            keep_loss(write, {.user_id = user_id_,
                              .entity_type = entity_type,
                              .entity_id = entity_id,
                              .local_version = local_version,
                              .remote_version = remote_version,
                              .local_payload_json = row ? std::optional<std::string>(to_column_json(payload_of_row(kind, *row)))
                                                        : std::nullopt,
                              .remote_payload_json = to_column_json(payload),
                              .remote_event_id = event_id.empty() ? std::nullopt : std::optional<std::string>(event_id)},
                      side, now);
        };
        // Only content that differs is worth keeping: a device that registers its vault again
        // sends the same content under a new id.
        auto replaces_other_content = [&] {
            if (!row) return false;
            if (is_delete) return !is_deleted(*row);
            return stored_content(kind, *row) != incoming_content(kind, entity_id, payload, device_id_);
        };

        if (remote_version < local_version) {
            // This device's own edit at that version lost to this event there, although a higher
            // version replaced it here before the two met: the loser's device keeps its text.
            const std::optional<Json> own = event_id.empty() ? std::nullopt : own_event_at(write, entity_type, entity_id, remote_version);
            if (own && event_id > column_text(*own, "event_id")) {
                Json own_payload = parsed_or_empty(column_or_null(*own, "payload_json"));
                if (!own_payload.is_object()) own_payload = Json::object();
                if (incoming_content(kind, entity_id, own_payload, device_id_) !=
                    incoming_content(kind, entity_id, payload, device_id_)) {
                    keep_loss(write,
                              {.user_id = user_id_,
                               .entity_type = entity_type,
                               .entity_id = entity_id,
                               .local_version = remote_version,
                               .remote_version = remote_version,
                               .local_payload_json = to_column_json(own_payload),
                               .remote_payload_json = to_column_json(payload),
                               .remote_event_id = event_id},
                              {.event_id = column_text(*own, "event_id"),
                               .version = remote_version,
                               .device_id = column_text(*own, "source_device_id"),
                               .made_at = made_at_of(*own),
                               .payload = own_payload},
                              now);
                }
            }
            if (current && !source_device.empty() && column_text(*current, "source_device_id") == source_device) {
                // An event that names what it was built on, with a link to the local version still
                // missing, is kept until the link shows the local version is built on it.
                if ((!parent_event.empty() || remote_version == 1) && !event_id.empty() && row &&
                    stored_content(kind, *row) != incoming_content(kind, entity_id, payload, device_id_)) {
                    conflict(true);
                }
                record(false);
                outcome = Applied::outdated;
                return;
            }
            conflict(true);
            record(false);
            outcome = Applied::conflict;
            return;
        }
        if (remote_version == local_version && current && !event_id.empty()) {
            if (event_id < column_text(*current, "event_id")) {
                // This device's content wins everywhere; the loser's own device keeps its text. A
                // loser that holds the same content (a vault registered again) lost nothing.
                record(false);
                outcome = replaces_other_content() ? Applied::kept_local : Applied::outdated;
                return;
            }
            if (replaces_other_content()) conflict(false);
        } else if (remote_version > local_version && current && int_value(*current, "pushed") == 0 &&
                   int_value(*current, "applied") == 0 && is_own_device(column_text(*current, "source_device_id"))) {
            // An edit made here and not sent yet: no other device has it.
            if (replaces_other_content()) conflict(false);
        } else if (!parent_event.empty() && current && replaces_other_content()) {
            // It names what it was built on, but a link between it and the local version has not
            // arrived: the local text is kept until the link shows it is built on after all.
            conflict(false);
        }
        apply_incoming(write, in, now);
        record(true);
        if (!event_id.empty()) settle_covered(write, entity_type, entity_id, event_id, "superseded", now);
        outcome = Applied::applied;
    });
    // The merge goes through the page write, which takes its own transaction: once the
    // transaction this event is part of has ended.
    if (merge) pending_merges_.push_back(std::move(*merge));
    return outcome;
}

void SyncEngine::_apply_upsert(SyncWrite& write, const std::string& entity_type, const std::string& entity_id,
                               const Json& payload, std::int64_t version, const std::string& now,
                               const std::string& writer) {
    const SyncEntityKind kind = sync_entity_kind(entity_type);
    if (kind == SyncEntityKind::none) return;
    if (!payload.is_object()) throw ParseError("payload of a remote " + entity_type + " event is not a JSON object");
    switch (kind) {
        case SyncEntityKind::workflow_definition: write.upsert(workflow_row_of(entity_id, payload, version, device_id_), now); break;
        case SyncEntityKind::vault: write.upsert(keep_local_root(write, vault_row_of(entity_id, payload, device_id_)), now); break;
        case SyncEntityKind::vault_page:
            write.upsert(page_row_of(entity_id, payload, version, writer.empty() ? device_id_ : writer), now);
            break;
        case SyncEntityKind::artifact: write.update(artifact_of(entity_id, payload, version), now); break;
        case SyncEntityKind::none: break;
    }
}

void SyncEngine::_apply_delete(SyncWrite& write, const std::string& entity_type, const std::string& entity_id,
                               std::int64_t version, const std::string& now) {
    write.soft_delete(sync_entity_kind(entity_type), entity_id, version, now);
}

std::int64_t SyncEngine::write_local_version(const LocalVersionOptions& options) {
    if (!options.payload.is_object()) throw ParseError("the content of a record must be a JSON object");
    auto session = repository_->session();
    std::int64_t version = 0;
    session->transaction([&](SyncWrite& write) {
        const std::string now = clock_->now_text();
        const std::int64_t local = write.entity_version(options.entity_type, options.entity_id);
        version = options.version.value_or(local + 1);
        std::optional<std::string> parent = options.parent_event_id;
        if (!parent) {
            if (auto head = write.current_event(options.entity_type, options.entity_id, local)) {
                parent = column_text(*head, "event_id");
            }
        }
        Json payload = options.payload;
        if (!options.merged_event_ids.empty()) payload["merged_event_ids"] = options.merged_event_ids;
        // Other devices know the note by its vault's identity, not by this device's ids.
        if (sync_entity_kind(options.entity_type) == SyncEntityKind::vault_page && !payload.contains("vault_identity")) {
            if (auto vault = write.entity_row(SyncEntityKind::vault, filled_text(payload, {"vault_id"}, ""))) {
                if (const std::string identity = column_text(*vault, "identity"); !identity.empty()) {
                    payload["vault_identity"] = identity;
                }
            }
        }
        _apply_upsert(write, options.entity_type, options.entity_id, payload, version, now);
        const std::string event_id =
            options.event_id.value_or(generate_event_id(options.entity_type, options.entity_id, "upsert", version));
        write.record_event({.user_id = user_id_,
                            .event_id = event_id,
                            .event_type = "upsert",
                            .entity_type = options.entity_type,
                            .entity_id = options.entity_id,
                            .payload = payload,
                            .entity_version = version,
                            .source_device_id = device_id_,
                            .parent_event_id = parent,
                            .merged_event_ids = options.merged_event_ids},
                           false, now, EventOrigin::this_device);
        if (!options.merged_event_ids.empty() || parent) {
            settle_covered(write, options.entity_type, options.entity_id, event_id, options.settles_as, now);
        }
    });
    return version;
}

Json SyncEngine::local_payload(const std::string& entity_type, const std::string& entity_id) {
    const SyncEntityKind kind = sync_entity_kind(entity_type);
    // Stays null when the record has no row, so a caller can tell that from a row with empty
    // columns.
    Json payload = nullptr;
    auto session = repository_->session();
    session->transaction([&](SyncWrite& write) {
        if (auto row = write.entity_row(kind, entity_id)) payload = payload_of_row(kind, *row);
    });
    return payload;
}


std::string SyncEngine::merge_event_id(const std::string& entity_type, const std::string& entity_id,
                                       const std::string& one, const std::string& other, const std::string& text) {
    const auto& [low, high] = std::minmax(one, other);
    return sha256_hex("merge:" + kind_name(sync_entity_kind(entity_type), entity_type) + ":" + entity_id + ":" + low +
                      ":" + high + ":" + sha256_hex(text))
        .substr(0, 32);
}

void SyncEngine::record_incoming(SyncWrite& write, const detail::IncomingEvent& in, bool applied, const std::string& now) {
    if (in.event_id.empty()) return;
    write.record_event({.user_id = user_id_,
                        .event_id = in.event_id,
                        .event_type = in.operation,
                        .entity_type = in.entity_type,
                        .entity_id = in.entity_id,
                        .payload = in.payload,
                        .entity_version = in.version,
                        .source_device_id = in.source_device.empty() ? device_id_ : in.source_device,
                        .parent_event_id = in.parent_event.empty() ? std::nullopt : std::optional<std::string>(in.parent_event),
                        .merged_event_ids = in.merged},
                       applied, now, EventOrigin::service);
}

void SyncEngine::apply_incoming(SyncWrite& write, const detail::IncomingEvent& in, const std::string& now) {
    const bool page = in.kind == SyncEntityKind::vault_page;
    const std::optional<std::string> before = page ? page_text_before(write, in.entity_id) : std::nullopt;
    const std::string path_before = page ? page_path_before(write, in.entity_id) : std::string();
    if (in.is_delete) {
        // A deleted note keeps its last text, restorable: the deletion that wins says which text
        // that is on every device, not the version it replaced here.
        if (page && in.payload.is_object() && in.payload.contains("content") && in.payload["content"].is_string()) {
            _apply_upsert(write, in.entity_type, in.entity_id, in.payload, in.version, now, in.source_device);
        }
        _apply_delete(write, in.entity_type, in.entity_id, in.version, now);
    } else if (in.kind == SyncEntityKind::vault && in.payload.is_object() && !in.payload.contains("created_device_id")) {
        // A vault another device registered is that device's, not this one's.
        Json payload = in.payload;
        payload["created_device_id"] = in.source_device.empty() ? std::string("remote") : in.source_device;
        _apply_upsert(write, in.entity_type, in.entity_id, payload, in.version, now);
    } else {
        _apply_upsert(write, in.entity_type, in.entity_id, in.payload, in.version, now, in.source_device);
    }
    if (page) place_page_file(write, in.entity_id, before, now, path_before);
}

void SyncEngine::settle_covered(SyncWrite& write, const std::string& entity_type, const std::string& entity_id,
                                const std::string& head, const std::string& resolution, const std::string& now) {
    ConflictRecords& records = write.records();
    if (!records.has_open_conflict(entity_type, entity_id)) return;
    auto group = records.open_group(entity_type, entity_id);
    if (!group) return;
    std::vector<std::string> covered;
    std::vector<const ConflictSide*> unreached;
    std::int64_t lowest = 0;
    for (const auto& side : group->sides) {
        // A side is settled by what is built on it, never by itself.
        if (side.event_id.empty() || side.event_id == head) continue;
        if (reaches(records, {head}, side.event_id, side.version) == Reach::found) {
            covered.push_back(side.event_id);
        } else {
            if (unreached.empty() || side.version < lowest) lowest = side.version;
            unreached.push_back(&side);
        }
    }
    if (!unreached.empty()) {
        const std::set<std::string> built_on = built_on_with_twins(records, entity_type, entity_id, head, lowest);
        // A side whose very text a version the head is built on holds lost nothing: devices that
        // merge alike reach the same text at different versions too.
        std::vector<Json> texts;
        const SyncEntityKind kind = sync_entity_kind(entity_type);
        auto upsert_text = [&](const Json& payload) { return incoming_content(kind, entity_id, payload, ""); };
        for (const ConflictSide* side : unreached) {
            if (built_on.contains(side->event_id)) {
                covered.push_back(side->event_id);
                continue;
            }
            auto deleted_it = side->payload.find("deleted");
            if (deleted_it != side->payload.end() && (*deleted_it == Json(true) || *deleted_it == Json(1))) continue;
            if (texts.empty()) {
                for (const auto& id : built_on) {
                    auto row = records.event_row(id);
                    if (!row || column_text(*row, "event_type") != "upsert") continue;
                    Json payload = parsed_or_empty(column_or_null(*row, "payload_json"));
                    if (payload.is_object()) texts.push_back(upsert_text(payload));
                }
            }
            const Json text = upsert_text(side->payload);
            if (std::find(texts.begin(), texts.end(), text) != texts.end()) covered.push_back(side->event_id);
        }
    }
    records.settle_sides(entity_type, entity_id, covered, resolution, now);
}

std::optional<SyncEngine::Applied> SyncEngine::apply_by_ancestry(SyncWrite& write, const detail::IncomingEvent& in,
                                                                 std::int64_t local_version, const Json& row,
                                                                 const Json& current, const std::string& now,
                                                                 std::unique_ptr<detail::PendingMerge>& merge) {
    ConflictRecords& graph = write.records();
    const std::string head = column_text(current, "event_id");
    if (head.empty()) return std::nullopt;
    // The local version is built on it: a late delivery, known now and nothing else.
    const Reach built_on_it = reaches(graph, {head}, in.event_id, in.version);
    if (built_on_it == Reach::found) {
        record_incoming(write, in, false, now);
        // A version made at the same version that the local one is not built on lost, though a
        // later version replaced it here before the link between them arrived.
        for (const auto& rival : graph.events_at(in.entity_type, in.entity_id, in.version)) {
            const std::string rival_id = column_text(rival, "event_id");
            if (rival_id.empty() || rival_id == in.event_id || rival_id == head) continue;
            if (reaches(graph, {head}, rival_id, in.version) != Reach::not_found) continue;
            Json rival_payload = parsed_or_empty(column_or_null(rival, "payload_json"));
            if (!rival_payload.is_object() ||
                incoming_content(in.kind, in.entity_id, rival_payload, device_id_) == stored_content(in.kind, row)) {
                continue;
            }
            keep_loss(write,
                      {.user_id = user_id_,
                       .entity_type = in.entity_type,
                       .entity_id = in.entity_id,
                       .local_version = in.version,
                       .remote_version = in.version,
                       .local_payload_json = to_column_json(rival_payload),
                       .remote_payload_json = to_column_json(in.payload),
                       .remote_event_id = in.event_id},
                      {.event_id = rival_id,
                       .version = in.version,
                       .device_id = column_text(rival, "source_device_id"),
                       .made_at = made_at_of(rival),
                       .payload = rival_payload},
                      now);
        }
        // The link may show that a side kept before is built on after all.
        settle_covered(write, in.entity_type, in.entity_id, head, "superseded", now);
        return Applied::outdated;
    }
    // Events that do not name what they were built on keep the version rules, but for a first
    // version: built on nothing, it is concurrent with every version it is not an ancestor of.
    const bool first_version = in.parent_event.empty() && in.merged.empty() && in.version == 1;
    if (in.parent_event.empty() && !first_version) return std::nullopt;
    const Reach built_on_local =
        in.version > local_version ? reaches(graph, in.parents(), head, local_version) : Reach::not_found;
    // A link neither way is known to be missing: the version rules decide until it arrives.
    if (built_on_local == Reach::unknown || (built_on_local == Reach::not_found && built_on_it == Reach::unknown)) {
        return std::nullopt;
    }
    if (built_on_local == Reach::found) {
        apply_incoming(write, in, now);
        record_incoming(write, in, true, now);
        settle_covered(write, in.entity_type, in.entity_id, in.event_id, "superseded", now);
        return Applied::applied;
    }

    // Concurrent: neither is built on the other. The version rules say which one the record
    // holds, on every device alike; a merge or a conflict keeps the other.
    const bool wins = std::tie(in.version, in.event_id) > std::tie(local_version, head);
    const bool same = stored_content(in.kind, row) == incoming_content(in.kind, in.entity_id, in.payload, device_id_) &&
                      !in.is_delete;
    const ConflictSide local = local_side(in.kind, row, current, local_version, device_id_, now);
    if (wins) apply_incoming(write, in, now);
    record_incoming(write, in, wins, now);
    if (same) {
        settle_covered(write, in.entity_type, in.entity_id, wins ? in.event_id : head, "superseded", now);
        return wins ? Applied::applied : Applied::outdated;
    }
    if (in.kind == SyncEntityKind::vault_page && !in.is_delete && !is_deleted(row) && is_markdown_page(row)) {
        if (auto base = common_base(graph, {head}, {in.event_id})) {
            if (auto base_row = graph.event_row(*base)) {
                const std::string base_text = content_of(parsed_or_empty(column_or_null(*base_row, "payload_json")));
                const std::string local_text = content_of(local.payload);
                const std::string remote_text = filled_text(in.payload, {"content"}, "");
                LineMerge merged = merge_lines(base_text, {local_text, side_label(local.device_id, local_version)},
                                               {remote_text, side_label(in.source_device, in.version)});
                if (merged.clean()) {
                    Json page = local.payload;
                    if (wins) {
                        for (const char* key : {"vault_id", "rel_path", "title"}) {
                            if (const Json& v = first_filled(in.payload, {key}); !v.is_null()) page[key] = v;
                        }
                    }
                    page["content"] = merged.text;
                    page.erase("deleted");
                    merge = std::make_unique<detail::PendingMerge>(
                        detail::PendingMerge{.entity_type = in.entity_type,
                                             .entity_id = in.entity_id,
                                             .winner = wins ? in.event_id : head,
                                             .loser = wins ? head : in.event_id,
                                             .version = std::max(local_version, in.version) + 1,
                                             .text = std::move(merged.text),
                                             .payload = std::move(page),
                                             .key = record_key(write, in.kind, in.entity_id, row)});
                    return Applied::applied;
                }
            }
        }
    }
    keep_loss(write,
              {.user_id = user_id_,
               .entity_type = in.entity_type,
               .entity_id = in.entity_id,
               .local_version = local_version,
               .remote_version = in.version,
               .local_payload_json = to_column_json(local.payload),
               .remote_payload_json = to_column_json(in.payload),
               .remote_event_id = in.event_id},
              wins ? local : incoming_side(in, now), now);
    // What the newcomer was built on is decided, whether or not it lost itself.
    settle_covered(write, in.entity_type, in.entity_id, in.event_id, "superseded", now);
    return wins ? Applied::applied : Applied::conflict;
}

void SyncEngine::write_pending_merges(SyncSession& session) {
    std::vector<detail::PendingMerge> merges = std::move(pending_merges_);
    pending_merges_.clear();
    for (const auto& merge : merges) write_merge(session, merge);
}

void SyncEngine::write_merge(SyncSession& session, const detail::PendingMerge& merge) {
    const std::string event_id = merge_event_id(merge.entity_type, merge.key.empty() ? merge.entity_id : merge.key,
                                                merge.winner, merge.loser, merge.text);
    if (session.knows_event(event_id)) return;  // merged here before, or by another device
    // Through the page write when the note's vault is here, so that its file holds the merge.
    if (page_version_writer_) {
        std::optional<std::int64_t> written = page_version_writer_(merge.entity_id, merge.text);
        if (written) {
            session.transaction([&](SyncWrite& write) {
                const std::string now = clock_->now_text();
                if (*written == merge.version) {
                    write.records().set_pending_ancestry(merge.entity_type, merge.entity_id, *written, event_id,
                                                         merge.winner, {merge.loser});
                    settle_covered(write, merge.entity_type, merge.entity_id, event_id, "merged", now);
                } else {
                    // Another write came between: the version it made is built on the winner only.
                    write.records().set_pending_ancestry(merge.entity_type, merge.entity_id, *written, std::nullopt,
                                                         merge.winner, {merge.loser});
                }
            });
            return;
        }
    }
    write_local_version({.entity_type = merge.entity_type,
                         .entity_id = merge.entity_id,
                         .payload = merge.payload,
                         .parent_event_id = merge.winner,
                         .merged_event_ids = {merge.loser},
                         .event_id = event_id,
                         .version = merge.version,
                         .settles_as = "merged"});
}

}  // namespace tovu
