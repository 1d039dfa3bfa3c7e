#pragma once
// A configuration folder with a migrated database, a scripted bridge and fresh process-wide
// policy manager and audit logger.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/loopback_server.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/audit.hpp"
#include "tovu_client_sdk/auth.hpp"
#include "tovu_client_sdk/common/device_id.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/store/migrate.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/tools.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu {

struct ToolManagerTestPeer {
    static std::string device_id(const ToolManager& tools) { return tools._device_id(); }
};

}  // namespace tovu

namespace tovu::test {

// Executing mode with every permission a test may need; commands run anywhere.
inline constexpr const char* kOpenPolicy = R"({"mode": "developer",
  "permissions": {"read_files": true, "write_files": true, "execute_commands": true, "actions_outside_project": true},
  "blocked_commands": ["shutdown"]})";

class ToolsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        tovu::testing::reset_policy_manager();
        tovu::testing::reset_audit_logger();
        std::filesystem::create_directories(temp.config());
        ensure_migrated(temp.config());
    }
    void TearDown() override {
        tovu::testing::reset_policy_manager();
        tovu::testing::reset_audit_logger();
    }

    void write_policy(const std::string& json) { write_file(temp.config() / "execution_policy.json", json); }
    void write_token_file(const std::string& json) { write_file(temp.config() / "local_bridge_token.json", json); }
    void reply(int status, const std::string& body, const std::string& type = "application/json") {
        server.enqueue("/tool/run", {.status = status, .content_type = type, .body = body, .delay = {}, .drop = false});
    }

    std::unique_ptr<ToolManager> make_tools(const std::string& bridge_url = "") {
        auth = std::make_shared<TOVUAuth>(temp.config());
        return std::make_unique<ToolManager>(parts(temp.config(), bridge_url.empty() ? server.url() : bridge_url));
    }
    // The runner's parts as the facade hands them in: the process-wide trail, made with the
    // device id of the folder's token file at its first use.
    ToolManagerParts parts(const std::filesystem::path& folder, const std::string& bridge_url) {
        return {.config_dir = folder,
                .auth = auth,
                .local_bridge_url = bridge_url,
                .audit = get_audit_logger(std::nullopt, read_device_id(folder, {.form = DeviceIdForm::AsWritten}))};
    }

    Json rows(const std::string& sql) {
        SQLite::Database db(path_text(temp.config() / "data" / "tovu_shared.db"));
        SQLite::Statement query(db, sql);
        return rows_of(query);
    }
    void exec(const std::string& sql) {
        SQLite::Database db(path_text(temp.config() / "data" / "tovu_shared.db"), SQLite::OPEN_READWRITE);
        db.exec(sql);
    }
    Json tool_results() { return rows("SELECT * FROM tool_results ORDER BY rowid"); }
    Json audit_entries() { return rows("SELECT * FROM audit_log_v522 ORDER BY rowid"); }
    // An entry's result summary without its `decision` member, which comes last.
    static Json summary(const Json& entry) {
        Json out = parse_json(entry["result_json"].get<std::string>());
        EXPECT_TRUE(out.contains("decision")) << out.dump();
        EXPECT_EQ(std::prev(out.end()).key(), "decision");
        out.erase("decision");
        return out;
    }
    static Json decision(const Json& entry) { return parse_json(entry["result_json"].get<std::string>())["decision"]; }

    TempConfig temp;
    LoopbackServer server;
    std::shared_ptr<TOVUAuth> auth;
};

}  // namespace tovu::test
