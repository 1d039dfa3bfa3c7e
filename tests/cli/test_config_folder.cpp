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

}  // namespace
}  // namespace tovu
