// The apply step of the pull: one remote event replaces, updates or soft-deletes a local row, or
// is kept aside, and whatever content loses is kept in a conflict row. Only database rows change.
//
// Every device must end with the same content whatever order events arrive in, so the rules
// depend only on the events: a higher version wins; at the same version the greater event id
// (as text) wins; a lower version is a conflict unless it comes from the device that made the
// current version (then it is an outdated delivery). Content that a change replaces and that no
// other device may still have (this device's unsent edit, or the loser at one version) is kept.
#include <cstdint>
#include <optional>
#include <string>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/store/sync_repository.hpp"
#include "tovu_client_sdk/sync/sync_engine.hpp"

namespace tovu {
namespace {

// The first of the members that holds a non-empty value; null when none does.
const Json& first_filled(const Json& object, std::initializer_list<const char*> keys) {
    static const Json nothing;
    for (const char* key : keys) {
        auto it = object.find(key);
        if (it != object.end() && !is_empty(*it)) return *it;
    }
    return nothing;
}

std::string filled_text(const Json& object, std::initializer_list<const char*> keys, const std::string& fallback) {
    const Json& value = first_filled(object, keys);
    return value.is_null() ? fallback : to_text(value);
}

// A member's text form, or nothing (bound as NULL) when it is absent or null.
std::optional<std::string> optional_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return to_text(*it);
}

// A JSON text parsed, anything else as it is; text that does not parse gives an empty map.
Json parsed_or_empty(const Json& value) {
    if (!value.is_string()) return value;
    Json parsed = try_parse_json(value.get_ref<const std::string&>());
    return parsed.is_discarded() ? Json::object() : parsed;
}

// A column of a stored row as text; a missing or null column gives "".
std::string column_text(const Json& row, const char* key) {
    auto it = row.find(key);
    return it == row.end() || it->is_null() ? std::string() : to_text(*it);
}

Json column_or_null(const Json& row, const char* key) {
    auto it = row.find(key);
    return it == row.end() ? Json(nullptr) : *it;
}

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
            payload["workflow_json"] = parsed_or_empty(column_or_null(row, "workflow_json"));
            break;
        case SyncEntityKind::artifact: payload["body"] = column_or_null(row, "body"); break;
        case SyncEntityKind::none: break;
    }
    if (is_deleted(row)) payload["deleted"] = true;
    return payload;
}

// The rows a remote upsert writes, by the apply step's column rules.
SyncedWorkflowDefinitionRow workflow_row_of(const std::string& id, const Json& payload, std::int64_t version,
                                            const std::string& device) {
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

SyncedVaultRow vault_row_of(const std::string& id, const Json& payload, const std::string& device) {
    return {.id = id,
            .vault_type = filled_text(payload, {"vault_type"}, "global"),
            .project_id = optional_text(payload, "project_id"),
            .name = filled_text(payload, {"name"}, "TOVU Vault"),
            .root_path = filled_text(payload, {"root_path"}, ""),
            .created_device_id = filled_text(payload, {"created_device_id"}, device),
            .created_module_id = filled_text(payload, {"created_module_id"}, "sync")};
}

SyncedPageRow page_row_of(const std::string& id, const Json& payload, std::int64_t version, const std::string& device) {
    std::string content = filled_text(payload, {"content"}, "");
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
    return {.id = id, .body = filled_text(payload, {"body"}, ""), .version = version};
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// What a user would call the content of a stored row: times and writer ids do not count.
Json stored_content(SyncEntityKind kind, const Json& row) {
    Json content = Json::object();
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
    content["deleted"] = is_deleted(row);
    return content;
}

// The same for the row that an upsert of this payload would write.
Json incoming_content(SyncEntityKind kind, const std::string& id, const Json& payload, const std::string& device) {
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
        case SyncEntityKind::none: break;
    }
    content["deleted"] = false;
    return content;
}

std::int64_t int_value(const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace


bool SyncEngine::_apply_remote_event(const Json& event) {
    auto session = repository_->session();
    switch (apply_event(*session, event)) {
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
    const std::string entity_id = trim(filled_text(event, {"entity_id"}, ""));
    const std::string operation = trim(filled_text(event, {"event_type", "operation"}, "upsert"));
    const Json& version_value = first_filled(event, {"entity_version", "version"});
    const std::int64_t remote_version = version_value.is_null() ? 1 : detail::whole_number(version_value);
    const Json& payload_value = first_filled(event, {"payload_json", "payload"});
    Json payload = Json::object();
    if (payload_value.is_object()) {
        payload = payload_value;
    } else if (!payload_value.is_null()) {
        payload = try_parse_json(to_text(payload_value));
        if (payload.is_discarded()) payload = Json::object();
    }
    const std::string source_device = filled_text(event, {"source_device_id"}, "");
    const std::string parent_event = filled_text(event, {"parent_event_id"}, "");
    const SyncEntityKind kind = sync_entity_kind(entity_type);
    const bool is_delete = operation == "delete" || operation == "tombstone";
    if (kind != SyncEntityKind::none && !is_delete && !payload.is_object()) {
        throw ParseError("payload of a remote " + entity_type + " event is not a JSON object");
    }

    Applied outcome = Applied::applied;
    session.transaction([&](SyncWrite& write) {
        if (write.knows_event(event_id)) {
            outcome = Applied::known;
            return;
        }
        const std::string now = clock_->now_text();
        const std::int64_t local_version = write.entity_version(entity_type, entity_id);
        const std::optional<Json> row = kind == SyncEntityKind::none ? std::nullopt : write.entity_row(kind, entity_id);
        const std::optional<Json> current =
            row ? write.current_event(entity_type, entity_id, local_version) : std::nullopt;

        auto record = [&](bool applied) {
            if (event_id.empty()) return;
            write.record_event({.user_id = user_id_,
                                .event_id = event_id,
                                .event_type = operation,
                                .entity_type = entity_type,
                                .entity_id = entity_id,
                                .payload = payload,
                                .entity_version = remote_version,
                                .source_device_id = source_device.empty() ? device_id_ : source_device,
                                .parent_event_id = parent_event.empty() ? std::nullopt
                                                                        : std::optional<std::string>(parent_event)},
                               applied, now, EventOrigin::service);
        };
        auto conflict = [&] {
            write.add_conflict({.user_id = user_id_,
                                .entity_type = entity_type,
                                .entity_id = entity_id,
                                .local_version = local_version,
                                .remote_version = remote_version,
                                .local_payload_json = row ? std::optional<std::string>(to_column_json(payload_of_row(kind, *row)))
                                                          : std::nullopt,
                                .remote_payload_json = to_column_json(payload),
                                .remote_event_id = event_id.empty() ? std::nullopt : std::optional<std::string>(event_id)},
                               now);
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
                    write.add_conflict({.user_id = user_id_,
                                        .entity_type = entity_type,
                                        .entity_id = entity_id,
                                        .local_version = remote_version,
                                        .remote_version = remote_version,
                                        .local_payload_json = to_column_json(own_payload),
                                        .remote_payload_json = to_column_json(payload),
                                        .remote_event_id = event_id},
                                       now);
                }
            }
            if (current && !source_device.empty() && column_text(*current, "source_device_id") == source_device) {
                record(false);
                outcome = Applied::outdated;
                return;
            }
            conflict();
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
            if (replaces_other_content()) conflict();
        } else if (remote_version > local_version && current && int_value(*current, "pushed") == 0 &&
                   int_value(*current, "applied") == 0 && is_own_device(column_text(*current, "source_device_id"))) {
            // An edit made here and not sent yet: no other device has it.
            if (replaces_other_content()) conflict();
        }
        if (is_delete) {
            _apply_delete(write, entity_type, entity_id, now);
        } else {
            _apply_upsert(write, entity_type, entity_id, payload, remote_version, now);
        }
        record(true);
        if (!parent_event.empty()) write.close_conflicts_below(entity_type, entity_id, remote_version, now);
        outcome = Applied::applied;
    });
    return outcome;
}

void SyncEngine::_apply_upsert(SyncWrite& write, const std::string& entity_type, const std::string& entity_id,
                               const Json& payload, std::int64_t version, const std::string& now) {
    const SyncEntityKind kind = sync_entity_kind(entity_type);
    if (kind == SyncEntityKind::none) return;
    if (!payload.is_object()) throw ParseError("payload of a remote " + entity_type + " event is not a JSON object");
    switch (kind) {
        case SyncEntityKind::workflow_definition: write.upsert(workflow_row_of(entity_id, payload, version, device_id_), now); break;
        case SyncEntityKind::vault: write.upsert(vault_row_of(entity_id, payload, device_id_), now); break;
        case SyncEntityKind::vault_page: write.upsert(page_row_of(entity_id, payload, version, device_id_), now); break;
        case SyncEntityKind::artifact: write.update(artifact_of(entity_id, payload, version), now); break;
        case SyncEntityKind::none: break;
    }
}

void SyncEngine::_apply_delete(SyncWrite& write, const std::string& entity_type, const std::string& entity_id,
                               const std::string& now) {
    write.soft_delete(sync_entity_kind(entity_type), entity_id, now);
}

std::int64_t SyncEngine::write_local_version(const LocalVersionOptions& options) {
    if (!options.payload.is_object()) throw ParseError("the content of a record must be a JSON object");
    auto session = repository_->session();
    std::int64_t version = 0;
    session->transaction([&](SyncWrite& write) {
        const std::string now = clock_->now_text();
        version = write.entity_version(options.entity_type, options.entity_id) + 1;
        _apply_upsert(write, options.entity_type, options.entity_id, options.payload, version, now);
        write.record_event({.user_id = user_id_,
                            .event_id = generate_event_id(options.entity_type, options.entity_id, "upsert", version),
                            .event_type = "upsert",
                            .entity_type = options.entity_type,
                            .entity_id = options.entity_id,
                            .payload = options.payload,
                            .entity_version = version,
                            .source_device_id = device_id_,
                            .parent_event_id = options.parent_event_id},
                           false, now, EventOrigin::this_device);
    });
    return version;
}

Json SyncEngine::local_payload(const std::string& entity_type, const std::string& entity_id) {
    const SyncEntityKind kind = sync_entity_kind(entity_type);
    Json payload = nullptr;
    auto session = repository_->session();
    session->transaction([&](SyncWrite& write) {
        if (auto row = write.entity_row(kind, entity_id)) payload = payload_of_row(kind, *row);
    });
    return payload;
}

}  // namespace tovu
