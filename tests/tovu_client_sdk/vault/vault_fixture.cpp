/*
 * Resets the process-wide store and templates folder around each test, and builds the manager on
 * first use. Row queries go through that manager's store, so the first one creates it too.
 */
#include "tovu_client_sdk/vault/vault_fixture.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

#include <SQLiteCpp/Statement.h>

namespace tovu::test {

void VaultTest::SetUp() {
    tovu::testing::reset_shared_store();
    tovu::testing::set_vault_templates_dir(templates);
}

void VaultTest::TearDown() {
    // Drops the manager first, since it was built on the shared store reset below.
    manager_.reset();
    tovu::testing::set_vault_templates_dir(std::nullopt);
    tovu::testing::reset_shared_store();
}

VaultManager& VaultTest::manager() {
    if (!manager_) manager_ = std::make_unique<VaultManager>(tc.config(), get_shared_store(tc.config()));
    return *manager_;
}

Json VaultTest::rows(const std::string& sql, const std::vector<std::string>& params) {
    auto db = store().connect();
    SQLite::Statement s(*db, sql);
    // SQLite numbers parameters from 1, so params[0] binds to the first placeholder.
    for (std::size_t i = 0; i < params.size(); ++i) s.bind(static_cast<int>(i) + 1, params[i]);
    return rows_of(s);
}

Json VaultTest::events(const std::string& entity_type) {
    Json out = rows("SELECT * FROM sync_events WHERE entity_type = ? ORDER BY id", {entity_type});
    // Adds the parsed payload beside the raw payload_json text.
    for (auto& row : out) row["payload"] = parse_json(row["payload_json"].get<std::string>());
    return out;
}

void VaultTest::set_device_id(const std::string& json_value) {
    // The value is pasted in as raw JSON, so a string must bring its own quotes, while null or 5
    // goes in bare.
    write_file(tc.config() / "local_bridge_token.json", "{\"device_id\": " + json_value + "}");
}

}  // namespace tovu::test
