// The sync commands that list and settle conflicts and put parked events back, in-process.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "cli/cli.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/store/migrate.hpp"

namespace tovu::cli {
namespace {

// Runs the sync commands in-process on one temporary profile and writes rows straight into its
// database where a test needs a state to start from. The test seeds an open conflict and a parked
// event, then follows the conflict from listing through settlement to a refused second settlement,
// and the event from failed to retried. Its steps depend on their order, because each command
// reads what the earlier ones left in the database.
class SyncCommands : public ::testing::Test {
protected:
    CliOutcome run(const std::vector<std::string>& args) { return run_cli_captured(args, {.config_dir = config_}); }
    void exec(const std::string& sql) {
        // OPEN_READWRITE without OPEN_CREATE throws if the database file is absent, so a command
        // that creates the store has to run first.
        SQLite::Database db(get_db_path(config_).string(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    }

    test::TempConfig appdata_;
    test::TempDir dir_;
    // Must stay below dir_: members are initialised in declaration order, and this one reads
    // dir_.path().
    fs::path config_ = dir_.path() / "profile";
};

TEST_F(SyncCommands, ConflictsAreListedSettledOnceAndParkedRowsComeBack) {
    ASSERT_EQ(run({"store", "ready"}).exit_code, 0);
    exec("INSERT INTO vaults (id, name, created_device_id) VALUES ('v', 'theirs', 'elsewhere');"
         "INSERT INTO vault_pages (id, vault_id, rel_path, content, version) VALUES ('pg', 'v', 'a.md', 'mine', 2);"
         "INSERT INTO sync_conflicts (id, user_id, entity_type, entity_id, local_version, remote_version, "
         "local_payload_json, remote_payload_json, status, created_at) VALUES ('c1', 'local', 'vault_page', 'pg', 2, 1, "
         "'{\"vault_id\": \"v\", \"content\": \"mine\"}', '{\"vault_id\": \"v\", \"content\": \"theirs\"}', 'open', 'T');"
         "INSERT INTO sync_events (user_id, event_type, entity_type, entity_id, pushed, parked_at) VALUES "
         "('local', 'upsert', 'vault', 'x', 0, 'T')");

    CliOutcome listed = run({"sync", "conflicts"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    Json open = Json::parse(listed.out);
    ASSERT_EQ(open.size(), 1u);
    // One row for the record: what it holds now, then the side that lost.
    EXPECT_EQ(open[0]["conflict_id"], "c1");
    EXPECT_EQ(open[0]["count"], 2);
    EXPECT_EQ(open[0]["sides"][0]["text"], "mine");
    EXPECT_EQ(open[0]["sides"][0]["current"], true);
    EXPECT_EQ(open[0]["sides"][1]["text"], "theirs");
    EXPECT_EQ(open[0]["sides"][1]["version"], 1);
    EXPECT_EQ(Json::parse(run({"sync", "status"}).out)["failed"], 1);

    CliOutcome settled = run({"sync", "resolve", "c1", "--keep", "remote"});
    ASSERT_EQ(settled.exit_code, 0) << settled.err;
    // The settled version lies above both sides, local 2 and remote 1, even though the remote text
    // was kept.
    EXPECT_EQ(Json::parse(settled.out)["version"], 3);
    EXPECT_EQ(Json::parse(run({"sync", "conflicts"}).out), Json::array());
    EXPECT_EQ(Json::parse(run({"sync", "conflicts", "--all"}).out)[0]["resolution"], "remote");
    // Asks for the opposite side, so a second settlement cannot pass as a harmless repeat of the
    // first.
    CliOutcome again = run({"sync", "resolve", "c1", "--keep", "local"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(Json::parse(again.out)["status"], "error");
    EXPECT_NE(again.err.find("error: sync conflict c1 is already resolved"), std::string::npos) << again.err;

    // The one parked event, seeded with pushed 0 and a parked_at, moves failed from 1 to 0.
    EXPECT_EQ(Json::parse(run({"sync", "retry", "--all"}).out)["retried"], 1);
    EXPECT_EQ(Json::parse(run({"sync", "status"}).out)["failed"], 0);
}

}  // namespace
}  // namespace tovu::cli
