// Which record here a remote event names. A device's ids for vaults and notes come from its own
// folder paths, so two devices at different paths name one note differently; what they share is
// the vault's identity ("global", "project:ID") and the note's path inside the vault. A remote
// vault or note is mapped onto this device's own vault of that identity (its home), and only a
// home's folder is ever written.
#include <string>

#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/record_identity.hpp"
#include "tovu_client_sdk/store/sync_repository.hpp"
#include "tovu_client_sdk/sync/sync_engine.hpp"

namespace tovu {
namespace {

// "Demo Vault" was the vault of the project "Demo", for a sender that did not name the project.
std::string project_name_of(const Json& payload) {
    std::string name = text_of(payload, "project_name");
    if (!name.empty()) return name;
    name = text_of(payload, "name");
    constexpr std::string_view suffix = " Vault";
    if (name.ends_with(suffix)) name.erase(name.size() - suffix.size());
    return name;
}

}  // namespace

std::optional<std::string> SyncEngine::home_vault(SyncWrite& write, const std::string& identity) {
    if (identity.empty()) return std::nullopt;
    if (auto home = write.vault_home(identity)) return home;
    // A database from before homes were kept: the vault this device registered is its home.
    const Json rows = write.vaults_of_identity(identity);
    for (const auto& row : rows) {
        if (!is_own_device(text_of(row, "created_device_id"))) continue;
        const std::string id = text_of(row, "id");
        write.set_vault_home(identity, id, clock_->now_text());
        return id;
    }
    return std::nullopt;
}

bool SyncEngine::is_home_vault(SyncWrite& write, const std::string& vault_id, const Json& vault_row) {
    const std::string identity = text_of(vault_row, "identity");
    if (identity.empty()) return is_own_device(text_of(vault_row, "created_device_id"));
    const std::optional<std::string> home = home_vault(write, identity);
    return home && *home == vault_id;
}

detail::LocalTarget SyncEngine::local_target(SyncWrite& write, SyncEntityKind kind, const std::string& entity_id,
                                             const Json& payload, const std::string& source_device,
                                             const std::string& now) {
    detail::LocalTarget target{.entity_id = entity_id, .payload = payload};
    const bool has_content = payload.is_object() && !payload.empty();
    const std::string type = kind == SyncEntityKind::vault ? "vault" : "vault_page";
    if (kind != SyncEntityKind::vault && kind != SyncEntityKind::vault_page) return target;
    if (!has_content) {
        // A deletion names the record by the sender's id alone.
        if (auto local = write.alias_of(type, entity_id)) target.entity_id = *local;
        return target;
    }
    if (kind == SyncEntityKind::vault) {
        std::string identity = text_of(payload, "vault_identity");
        if (identity.empty()) {
            identity = vault_identity(text_of(payload, "vault_type").empty() ? "global" : text_of(payload, "vault_type"),
                                      payload.contains("project_id") && !payload["project_id"].is_null()
                                          ? std::optional<std::string>(text_of(payload, "project_id"))
                                          : std::nullopt);
        }
        if (identity.empty()) return target;
        const std::optional<std::string> home = home_vault(write, identity);
        if (home && *home != entity_id) {
            write.set_alias(type, entity_id, *home);
            target.entity_id = *home;
            target.registration_elsewhere = true;
        } else if (!home && identity.starts_with("project:")) {
            write.note_known_project(identity.substr(8), project_name_of(payload), source_device, now);
        }
        return target;
    }

    const std::string sent_vault = text_of(payload, "vault_id");
    std::string identity = text_of(payload, "vault_identity");
    if (identity.empty() && !sent_vault.empty()) {
        // A sender that did not name the identity: the vault it names, as known here.
        const std::string local = write.alias_of("vault", sent_vault).value_or(sent_vault);
        if (auto vault = write.entity_row(SyncEntityKind::vault, local)) identity = text_of(*vault, "identity");
    }
    const std::optional<std::string> home = home_vault(write, identity);
    const std::string rel = note_path_form(text_of(payload, "rel_path"));
    if (!home || rel.empty()) {
        if (auto local = write.alias_of(type, entity_id)) target.entity_id = *local;
        return target;
    }
    if (auto local = write.page_at(*home, rel)) {
        target.entity_id = *local;
    } else if (auto known = write.alias_of(type, entity_id)) {
        target.entity_id = *known;
    }
    if (target.entity_id != entity_id) write.set_alias(type, entity_id, target.entity_id);
    // What is recorded and applied here names this device's vault; an event that names it already
    // is kept as it arrived.
    if (text_of(payload, "vault_id") != *home) target.payload["vault_id"] = *home;
    if (text_of(payload, "rel_path") != rel) target.payload["rel_path"] = rel;
    return target;
}

std::string SyncEngine::record_key(SyncWrite& write, SyncEntityKind kind, const std::string& entity_id, const Json& row) {
    if (kind != SyncEntityKind::vault_page) return entity_id;
    auto vault = write.entity_row(SyncEntityKind::vault, text_of(row, "vault_id"));
    const std::string key = vault ? note_identity(text_of(*vault, "identity"), text_of(row, "rel_path")) : "";
    return key.empty() ? entity_id : key;
}

void SyncEngine::adopt_strays(SyncSession& session) {
    session.transaction([&](SyncWrite& write) {
        const std::string now = clock_->now_text();
        for (const auto& [identity, home] : write.vault_homes()) {
            if (!write.entity_row(SyncEntityKind::vault, home)) continue;
            for (const std::string& page_id : write.strays_of_home(identity, home)) {
                auto page = write.entity_row(SyncEntityKind::vault_page, page_id);
                if (!page) continue;
                write.set_alias("vault", text_of(*page, "vault_id"), home);
                write.move_page(page_id, home);
                // Its text was never this folder's: what lies at its path is what a start left.
                place_page_file(write, page_id, std::nullopt, now);
            }
        }
    });
}

}  // namespace tovu
