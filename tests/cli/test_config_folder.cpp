// The folder that --config-dir or TOVU_CONFIG_DIR names is the one every component of a `tovu` run
// uses (policy, audit trail, vault pages, backups), whatever APPDATA says.
#include <gtest/gtest.h>

#include <optional>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/process.hpp"

namespace tovu {
namespace {

TEST(ConfigFolder, EveryComponentWritesUnderTheNamedFolder) {
    test::TempConfig appdata;  // APPDATA points here: nothing may land in it
    test::TempDir dir;
    for (const bool by_option : {true, false}) {
        SCOPED_TRACE(by_option ? "--config-dir" : "TOVU_CONFIG_DIR");
        const fs::path folder = dir.path() / (by_option ? "option" : "variable");
        fs::create_directories(folder);
        write_json_file(folder / "sdk_config.json",
                        Json{{"server_url", "http://127.0.0.1:9"}, {"local_bridge_url", "http://127.0.0.1:9"}});
        test::ScopedEnv variable("TOVU_CONFIG_DIR", by_option ? std::nullopt : std::optional(path_text(folder)));
        auto tovu = [&](std::vector<std::string> args) {
            if (by_option) args.insert(args.begin(), {"--config-dir", path_text(folder)});
            args.insert(args.begin(), TOVU_CLI_PATH);
            return run_process(args, {.timeout_seconds = 60});
        };
        ASSERT_TRUE(tovu({"vault", "init-global"}).ok());
        ASSERT_TRUE(tovu({"vault", "hot", "summary"}).ok());
        EXPECT_EQ(read_text_file(folder / "vault" / "global" / "wiki" / "hot.md").find("summary") == std::string::npos, false);
        // A refused tool request still leaves its audit entry.
        EXPECT_EQ(tovu({"tools", "run", "run_command", "--params", "{\"command\": \"ls\"}"}).exit_code, 1);
        ProcessResult audit = tovu({"audit", "list"});
        ASSERT_TRUE(audit.ok()) << audit.err;
        EXPECT_FALSE(Json::parse(audit.out).empty());
        ProcessResult backup = tovu({"vault", "backup"});
        ASSERT_TRUE(backup.ok()) << backup.err;
        EXPECT_TRUE(fs::path(Json::parse(backup.out)["backup_path"].get<std::string>()).string().starts_with(path_text(folder)));
        EXPECT_FALSE(fs::exists(appdata.config()));
    }
}

// Without APPDATA the folder no longer depends on where the program starts; an earlier ./TOVU is
// pointed out, never taken over silently.
TEST(ConfigFolder, WithoutAppdataTwoStartingFoldersShareTheDataAndAnEarlierProfileIsNamed) {
    test::TempDir home, first, second;
    test::ScopedEnv appdata("APPDATA", std::nullopt), named("TOVU_CONFIG_DIR", std::nullopt),
        xdg("XDG_DATA_HOME", std::nullopt), home_env("HOME", path_text(home.path()));
    auto tovu_in = [](const fs::path& folder, std::vector<std::string> args) {
        args.insert(args.begin(), TOVU_CLI_PATH);
        return run_process(args, {.timeout_seconds = 60, .working_dir = folder});
    };
    ASSERT_TRUE(tovu_in(first.path(), {"conversations", "new", "shared"}).ok());
    ProcessResult listed = tovu_in(second.path(), {"conversations", "list"});
    ASSERT_TRUE(listed.ok()) << listed.err;
    ASSERT_EQ(Json::parse(listed.out).size(), 1u);
    EXPECT_TRUE(fs::exists(home.path() / ".local/share/TOVU/data/tovu_shared.db"));
    EXPECT_FALSE(fs::exists(first.path() / "TOVU"));

    // An earlier release's ./TOVU beside an empty folder in use.
    test::TempDir old_start;
    fs::create_directories(old_start.path() / "TOVU" / "data");
    test::write_file(old_start.path() / "TOVU" / "data" / "tovu_shared.db", "");
    test::TempDir fresh;
    ProcessResult status = tovu_in(old_start.path(), {"--config-dir", path_text(fresh.path() / "profile"), "status"});
    ASSERT_TRUE(status.ok()) << status.err;
    EXPECT_NE(status.err.find("--config-dir"), std::string::npos) << status.err;
    EXPECT_EQ(fs::canonical(Json::parse(status.out)["earlier_profile"].get<std::string>()),
              fs::canonical(old_start.path() / "TOVU"));
}

}  // namespace
}  // namespace tovu
