// The apply step of the pull: one remote event replaces, updates or soft-deletes a local row, or
// becomes a conflict row when its version is older than ours. Only database rows change.
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/store/statement_binding.hpp"
#include "tovu_client_sdk/store/store_guard.hpp"
#include "tovu_client_sdk/sync/sync_engine.hpp"

namespace tovu {
namespace {

enum class Kind { none, workflow_definition, vault, vault_page, artifact };

Kind kind_of(const std::string& entity_type) {
    if (entity_type == "workflow_definition" || entity_type == "workflow_definitions") return Kind::workflow_definition;
    if (entity_type == "vault" || entity_type == "vaults") return Kind::vault;
    if (entity_type == "vault_page" || entity_type == "vault_pages") return Kind::vault_page;
    if (entity_type == "artifact" || entity_type == "artifacts") return Kind::artifact;
    return Kind::none;
}

const char* table_of(Kind kind) {
    switch (kind) {
        case Kind::workflow_definition: return "workflow_definitions";
        case Kind::vault: return "vaults";
        case Kind::vault_page: return "vault_pages";
        case Kind::artifact: return "artifacts";
        case Kind::none: break;
    }
    return nullptr;
}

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

// The code point at i (U+FFFD for a byte that does not start a well-formed sequence); i moves past it.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const int extra = byte < 0x80 ? 0 : (byte >> 5) == 0x6 ? 1 : (byte >> 4) == 0xE ? 2 : (byte >> 3) == 0x1E ? 3 : -1;
    if (extra == 0) {
        ++i;
        return byte;
    }
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) {
        ++i;
        return 0xFFFD;
    }
    std::uint32_t cp = byte & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Maximal runs of characters other than white space.
std::int64_t word_count(std::string_view text) {
    std::int64_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        bool blank = is_white_space(next_code_point(text, i));
        if (!blank && !in_word) ++words;
        in_word = !blank;
    }
    return words;
}

}  // namespace

bool SyncEngine::_apply_remote_event(const Json& event) {
    if (!event.is_object()) throw ParseError("remote sync event is not a JSON object");
    const std::string event_id = trim(filled_text(event, {"event_id"}, ""));
    if (!event_id.empty() && store_->get_sync_event_by_event_id(event_id)) return true;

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

    const std::int64_t local_version = store_->get_entity_version(entity_type, entity_id);
    if (remote_version < local_version) {
        _create_conflict(entity_type, entity_id, local_version, remote_version, payload);
        return false;
    }
    if (operation == "delete" || operation == "tombstone") {
        _apply_delete(entity_type, entity_id, payload);
    } else {
        _apply_upsert(entity_type, entity_id, payload, remote_version);
    }
    if (!event_id.empty()) {
        // Recorded so that the next delivery is recognised, and pushed on once from here.
        store_->enqueue_sync_event({.user_id = user_id_,
                                    .event_id = event_id,
                                    .event_type = operation,
                                    .entity_type = entity_type,
                                    .entity_id = entity_id,
                                    .payload = payload,
                                    .entity_version = remote_version,
                                    .source_device_id = source_device,
                                    .parent_event_id = parent_event.empty() ? std::nullopt
                                                                            : std::optional<std::string>(parent_event)});
        store_->mark_sync_event_applied(event_id);
    }
    return true;
}

void SyncEngine::_apply_upsert(const std::string& entity_type, const std::string& entity_id, const Json& payload,
                               std::int64_t version) {
    const Kind kind = kind_of(entity_type);
    if (kind == Kind::none) return;
    if (!payload.is_object()) throw ParseError("payload of a remote " + entity_type + " event is not a JSON object");
    const std::string now = now_timestamp();
    const std::string device = filled_text(payload, {"created_device_id"}, device_id_);
    const std::string module = filled_text(payload, {"created_module_id"}, "sync");
    detail::store_guarded([&] {
        auto db = store_->connect();
        switch (kind) {
            case Kind::workflow_definition: {
                Json graph = parsed_or_empty(first_filled(payload, {"workflow_json", "workflow"}));
                if (graph.is_null()) graph = Json::object();
                SQLite::Statement s(*db,
                                    "INSERT OR REPLACE INTO workflow_definitions (id, user_id, project_id, name, "
                                    "description, workflow_json, version, created_device_id, created_module_id, "
                                    "created_at, updated_at, sync_state, deleted) VALUES (?1, 'local', ?2, ?3, ?4, ?5, ?6, "
                                    "?7, ?8, COALESCE((SELECT created_at FROM workflow_definitions WHERE id = ?1), ?9), "
                                    "?9, 'synced', 0)");
                s.bind(1, entity_id);
                detail::bind_optional(s, 2, optional_text(payload, "project_id"));
                s.bind(3, filled_text(payload, {"name"}, "workflow"));
                detail::bind_optional(s, 4, optional_text(payload, "description"));
                s.bind(5, to_column_json(graph));
                s.bind(6, static_cast<int64_t>(version));
                s.bind(7, device);
                s.bind(8, module);
                s.bind(9, now);
                s.exec();
                break;
            }
            case Kind::vault: {
                SQLite::Statement s(*db,
                                    "INSERT OR REPLACE INTO vaults (id, user_id, vault_type, project_id, name, root_path, "
                                    "created_device_id, created_module_id, created_at, updated_at, sync_state, archived, "
                                    "deleted) VALUES (?1, 'local', ?2, ?3, ?4, ?5, ?6, ?7, "
                                    "COALESCE((SELECT created_at FROM vaults WHERE id = ?1), ?8), ?8, 'synced', 0, 0)");
                s.bind(1, entity_id);
                s.bind(2, filled_text(payload, {"vault_type"}, "global"));
                detail::bind_optional(s, 3, optional_text(payload, "project_id"));
                s.bind(4, filled_text(payload, {"name"}, "TOVU Vault"));
                s.bind(5, filled_text(payload, {"root_path"}, ""));
                s.bind(6, device);
                s.bind(7, module);
                s.bind(8, now);
                s.exec();
                break;
            }
            case Kind::vault_page: {
                const std::string content = filled_text(payload, {"content"}, "");
                SQLite::Statement s(*db,
                                    "INSERT OR REPLACE INTO vault_pages (id, vault_id, address, page_type, title, rel_path, "
                                    "content, frontmatter_json, summary, word_count, created_device_id, created_module_id, "
                                    "created_conversation_id, created_at, updated_device_id, updated_module_id, updated_at, "
                                    "version, sync_state, deleted) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?9, ?10, "
                                    "?11, NULL, COALESCE((SELECT created_at FROM vault_pages WHERE id = ?1), ?12), ?13, "
                                    "?14, ?12, ?15, 'synced', 0)");
                s.bind(1, entity_id);
                detail::bind_optional(s, 2, optional_text(payload, "vault_id"));
                s.bind(3, filled_text(payload, {"address", "rel_path"}, entity_id));
                s.bind(4, filled_text(payload, {"page_type"}, "concept"));
                s.bind(5, filled_text(payload, {"title"}, entity_id));
                s.bind(6, filled_text(payload, {"rel_path"}, entity_id));
                s.bind(7, content);
                detail::bind_optional(s, 8, optional_text(payload, "summary"));
                s.bind(9, static_cast<int64_t>(word_count(content)));
                s.bind(10, device);
                s.bind(11, module);
                s.bind(12, now);
                s.bind(13, filled_text(payload, {"updated_device_id"}, device_id_));
                s.bind(14, filled_text(payload, {"updated_module_id"}, "sync"));
                s.bind(15, static_cast<int64_t>(version));
                s.exec();
                break;
            }
            case Kind::artifact: {
                SQLite::Statement s(*db, "UPDATE artifacts SET body = ?, updated_at = ?, version = ? WHERE id = ?");
                s.bind(1, filled_text(payload, {"body"}, ""));
                s.bind(2, now);
                s.bind(3, static_cast<int64_t>(version));
                s.bind(4, entity_id);
                s.exec();
                break;
            }
            case Kind::none: break;
        }
    });
}

void SyncEngine::_apply_delete(const std::string& entity_type, const std::string& entity_id, const Json& /*payload*/) {
    const char* table = table_of(kind_of(entity_type));
    if (!table) return;
    detail::store_guarded([&] {
        auto db = store_->connect();
        // The table name comes from the fixed list above, never from the event.
        SQLite::Statement s(*db, std::string("UPDATE ") + table + " SET deleted = 1, updated_at = ? WHERE id = ?");
        s.bind(1, now_timestamp());
        s.bind(2, entity_id);
        s.exec();
    });
}

void SyncEngine::_create_conflict(const std::string& entity_type, const std::string& entity_id,
                                  std::int64_t local_version, std::int64_t remote_version, const Json& remote_payload) {
    detail::store_guarded([&] {
        auto db = store_->connect();
        SQLite::Statement s(*db,
                            "INSERT INTO sync_conflicts (id, user_id, entity_type, entity_id, local_version, "
                            "remote_version, local_payload_json, remote_payload_json, conflict_type, status, created_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, NULL, ?, 'modify_modify', 'open', ?)");
        s.bind(1, uuid4());
        s.bind(2, user_id_);
        s.bind(3, entity_type);
        s.bind(4, entity_id);
        s.bind(5, static_cast<int64_t>(local_version));
        s.bind(6, static_cast<int64_t>(remote_version));
        s.bind(7, to_column_json(remote_payload));
        s.bind(8, now_timestamp());
        s.exec();
    });
}

}  // namespace tovu
