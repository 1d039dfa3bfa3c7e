// The audit trail's queries and its table.
#include <gtest/gtest.h>

#include <thread>

#include "tools_fixture.hpp"

namespace tovu {
namespace {

using AuditTest = test::ToolsFixture;

// Writes one entry with empty parameters and result and no ids, so entries made by a test differ
// just in tool name, success flag and what the logger fills in itself.
void log(AuditLogger& audit, const std::string& tool, bool success) {
    audit.log_action({.action_type = "tool_executed", .tool_name = tool, .parameters = Json::object(),
                      .result = Json::object(), .success = success, .conversation_id = std::nullopt,
                      .project_id = std::nullopt, .module_id = std::nullopt, .approval_id = std::nullopt});
}

TEST_F(AuditTest, ConstructionCreatesTheTableAndIndexInTheDefaultFolder) {
    // Must stand before the logger: the database path expected below lies under this folder, so
    // the default location is looked up at construction.
    test::TempConfig fresh;  // no data folder yet
    AuditLogger audit;
    EXPECT_EQ(audit.user_id(), "local");
    EXPECT_EQ(audit.device_id(), "unknown-device");
    EXPECT_EQ(audit.db_path(), fresh.config() / "data" / "tovu_shared.db");
    SQLite::Database db(path_text(audit.db_path()));
    EXPECT_TRUE(db.tableExists("audit_log_v522"));
    SQLite::Statement index(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?");
    index.bind(1, "idx_audit_v522_created_at");
    index.executeStep();
    EXPECT_EQ(index.getColumn(0).getInt(), 1);
    AuditLogger again("u", "d");  // a second preparation finds both in place
    EXPECT_EQ(again.user_id(), "u");
}

TEST_F(AuditTest, ConstructionFailsWhenTheDatabaseCannotBeMade) {
    test::TempConfig broken;
    // A plain file already holds the name of the folder the database needs, so the folder cannot
    // be made and the constructor has to throw.
    test::write_file(broken.config() / "data", "a file where the folder should be");
    EXPECT_ANY_THROW(AuditLogger());
}

TEST_F(AuditTest, GetActionsFiltersAndOrdersNewestFirst) {
    AuditLogger audit("u", "d");
    // With no entries the rate is 0.0 instead of a division by zero, and the tool list is an empty
    // array, not null.
    EXPECT_EQ(audit.get_action_stats(), (Json{{"total_actions", 0}, {"success_rate", 0.0}, {"top_tools", Json::array()}}));
    // Multiples of 3 below 105 give 35 write_file entries, multiples of 5 give 21 failures, and
    // 105 is just above the default limit of 100 checked next.
    for (int i = 0; i < 105; ++i) log(audit, i % 3 == 0 ? "write_file" : "read_file", i % 5 != 0);
    Json all = audit.get_actions();
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(all[0].size(), 13u);
    // Neighbours may carry the same time, so the check allows equality; the times compare
    // correctly as text.
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_GE(all[i - 1]["created_at"].get<std::string>(), all[i]["created_at"].get<std::string>());
    }
    Json failed = audit.get_actions({.limit = 1000, .tool_name = std::nullopt, .success = false, .since = std::nullopt});
    EXPECT_EQ(failed.size(), 21u);
    for (const auto& entry : failed) EXPECT_EQ(entry["success"], 0);
    // An empty since filters nothing, so the 35 writes come back; the empty tool name below
    // likewise returns the full 105.
    Json writes = audit.get_actions({.limit = 1000, .tool_name = "write_file", .success = std::nullopt, .since = ""});
    EXPECT_EQ(writes.size(), 35u);
    EXPECT_EQ(audit.get_actions({.limit = 1000, .tool_name = "", .success = std::nullopt, .since = std::nullopt}).size(), 105u);
    // A tool name with SQL in it is just a name.
    EXPECT_TRUE(audit.get_actions({.limit = 10, .tool_name = "x' OR '1'='1", .success = std::nullopt, .since = std::nullopt}).empty());

    // The bound is exclusive: the 50 entries listed ahead of index 50 are expected back, while the
    // entry that supplied the time is left out, which keeps the result below 105.
    std::string cut = all[50]["created_at"].get<std::string>();
    Json since = audit.get_actions({.limit = 1000, .tool_name = std::nullopt, .success = std::nullopt, .since = cut});
    for (const auto& entry : since) EXPECT_GT(entry["created_at"].get<std::string>(), cut);
    EXPECT_GE(since.size(), 50u);
    EXPECT_LT(since.size(), 105u);
}

TEST_F(AuditTest, StatsCountAndRankTools) {
    AuditLogger audit;
    for (int i = 0; i < 3; ++i) log(audit, "read_file", true);
    log(audit, "write_file", false);
    for (int i = 0; i < 12; ++i) log(audit, "tool_" + std::to_string(i), true);
    {
        // Inserted past the logger to get rows whose tool_name is NULL. Together with 3 + 1 + 12
        // logged entries they make 18, of which 3 + 12 = 15 succeeded.
        SQLite::Database db(path_text(audit.db_path()), SQLite::OPEN_READWRITE);
        db.exec("INSERT INTO audit_log_v522 (id, user_id, action_type, success, created_at) "
                "VALUES ('n1', 'local', 'x', 0, '2000'), ('n2', 'local', 'x', 0, '2000')");
    }
    Json stats = audit.get_action_stats();
    EXPECT_EQ(stats["total_actions"], 18);
    EXPECT_DOUBLE_EQ(stats["success_rate"].get<double>(), 15.0 / 18.0);
    Json top = stats["top_tools"];
    // There are 15 groups, counting the NULL one, and the ranking stops at 10. From third place
    // on, the tools tie at one entry each, so just the count is checked there and not the name.
    ASSERT_EQ(top.size(), 10u);
    EXPECT_EQ(top[0], (Json{{"tool", "read_file"}, {"count", 3}}));
    EXPECT_EQ(top[1], (Json{{"tool", nullptr}, {"count", 2}}));
    EXPECT_EQ(top[2]["count"], 1);
}

}  // namespace
}  // namespace tovu
