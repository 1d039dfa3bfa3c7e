// The policy against the table of requests in policy_cases.json: shell tricks around the blocked
// patterns, commands that cannot be judged, spellings of tool names, credential locations, the
// client's own secrets and the configuration folder. "{W}" is a workspace with a project "app"
// (the current folder is app/src), "{HOME}" the home folder (with .ssh/id_rsa, and app/keys a link
// to .ssh) and "{CONFIG}" the configuration folder (with a backup of a token, the database, and
// app/tok a hard link to its token file; app/src/TOVU an earlier release's profile). A case's "bridge_folder" is the folder the bridge says it
// acts on; without one the bridge does not say.
#include <gtest/gtest.h>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu {
namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class PolicyCases : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_policy_manager();
        fs::create_directories(workspace_ / "app" / "src");
        fs::create_directories(workspace_ / "other");
        fs::create_directories(config_ / "data");
        test::write_file(home_ / ".ssh" / "id_rsa", "PRIVATE");
        test::write_file(config_ / "auth_tokens.json", "{}");
        fs::create_directory_symlink(home_ / ".ssh", workspace_ / "app" / "keys");
        test::write_file(config_ / "backup" / "before_v5.2_20260101" / "session.token", "tvs_copy");
        test::write_file(config_ / "data" / "tovu_shared.db", "SQLite");
        test::write_file(home_ / ".git-credentials", "https://u:p@example.com");
        test::write_file(workspace_ / "app" / ".env", "KEY=1");
        test::write_file(workspace_ / "lib" / "config" / ".env", "KEY=1");
        fs::create_hard_link(config_ / "auth_tokens.json", workspace_ / "app" / "tok");
        fs::create_directory_symlink("/proc/self", workspace_ / "app" / "self");
        fs::create_symlink("loop", workspace_ / "app" / "loop");
        // An earlier release's profile in the current folder.
        test::write_file(workspace_ / "app" / "src" / "TOVU" / "data" / "tovu_shared.db", "SQLite");
        test::write_file(workspace_ / "app" / "src" / "TOVU" / "session.refresh", "tvrt_old");
        old_cwd_ = fs::current_path();
        fs::current_path(workspace_ / "app" / "src");
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        testing::reset_policy_manager();
    }

    std::string place(const std::string& text) const {
        std::string out = replace_all(text, "{W}", path_text(workspace_));
        out = replace_all(out, "{HOME}", path_text(home_));
        return replace_all(out, "{CONFIG}", path_text(config_));
    }
    Json place(const Json& value) const { return parse_json(place(value.dump())); }

    test::TempConfig temp_;
    fs::path workspace_ = temp_.root() / "ws";
    fs::path home_ = temp_.root() / "home";
    fs::path config_ = temp_.config();
    test::ScopedEnv home_env_{"HOME", path_text(temp_.root() / "home")};
    test::ScopedEnv unset_{"TOVU_TEST_UNSET", std::nullopt};
    fs::path old_cwd_;
};

TEST_F(PolicyCases, EveryCaseOfTheTableGetsItsDecision) {
    Json table = parse_json(test::read_file(TOVU_POLICY_CASES));
    ASSERT_TRUE(table.is_object());
    for (const auto& c : table["cases"]) {
        std::string name = c["name"];
        SCOPED_TRACE(name);
        std::error_code ec;
        fs::remove(config_ / "execution_policy.json", ec);
        if (!c["policy"].is_null()) {
            write_json_file(config_ / "execution_policy.json", place(table["policies"][c["policy"].get<std::string>()]));
        }
        PolicyManager policy;
        std::optional<std::string> project;
        if (c.contains("project")) project = place(c["project"].get<std::string>());
        Json parameters = place(c["parameters"]);
        std::optional<fs::path> bridge;
        if (c.contains("bridge_folder")) bridge = path_from_text(place(c["bridge_folder"].get<std::string>()));
        PolicyVerdict verdict = policy.judge(c["tool"], parameters,
                                             {.project_path = project,
                                              .configuration_folders = {},
                                              .bridge_folder = [&] { return bridge; },
                                              .working_folder = std::nullopt});
        EXPECT_EQ(verdict_text(verdict.kind), c["expect"].get<std::string>()) << verdict.reason;
        if (c.contains("rule")) {
            EXPECT_EQ(verdict.rule, c["rule"].get<std::string>()) << verdict.reason;
        }
        if (c.contains("reason")) { EXPECT_EQ(verdict.reason, place(c["reason"].get<std::string>())); }
        // The pair answer agrees: a refusal is a refusal, a hold passes and wants confirmation.
        if (!bridge) {
            auto [allowed, reason] = policy.check_tool_allowed(c["tool"], parameters, project);
            EXPECT_EQ(allowed, verdict.kind != VerdictKind::refused);
        }
    }
}

}  // namespace
}  // namespace tovu
