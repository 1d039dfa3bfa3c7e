// The command line run in-process through run_cli: exit status, output streams and the run's own
// configuration folder, without starting a process per case.
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/paths.hpp"

namespace tovu::cli {
namespace {

class CliInProcess : public ::testing::Test {
protected:
    CliOutcome run(const std::vector<std::string>& args) { return run_cli_captured(args, {.config_dir = config_}); }

    test::TempConfig appdata_;  // the default folder, for the components that compute it themselves
    test::TempDir dir_;
    fs::path config_ = dir_.path() / "profile";
};

TEST_F(CliInProcess, ExitStatusAndStreamsPerOutcome) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        bool json_out;  // standard output is one JSON document; otherwise it is empty
        std::string err_has;
    };
    const std::vector<Case> cases{
        {{"conversations", "list"}, 0, true, ""},
        {{"workflows", "define", "w", "not json"}, 2, false, "WORKFLOW_JSON is not valid JSON"},
        {{"context", "pack", "x", "--conversation", "nope"}, 1, false, "no conversation with the id nope"},
        {{"nosuchgroup"}, 2, false, ""},
        {{"tools", "run", "run_command", "--params", "{\"command\": \"ls\"}"}, 1, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        CliOutcome outcome = run(c.args);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
        if (c.json_out) {
            EXPECT_FALSE(try_parse_json(outcome.out).is_discarded()) << outcome.out;
        } else {
            EXPECT_EQ(outcome.out, "");
        }
        EXPECT_NE(outcome.err.find(c.err_has), std::string::npos) << outcome.err;
    }
}

// Lists printed row by row are the very text of the whole list printed at once.
TEST_F(CliInProcess, StreamedListsPrintTheTextOfTheWholeList) {
    const Json created = Json::parse(run({"conversations", "new", "Заметки \"quoted\""}).out);
    const std::string id = created.value("id", "");
    ASSERT_FALSE(id.empty()) << created.dump();
    for (const char* content : {"first", "второе\nwith a line feed", "tab\tand \\ backslash"}) {
        ASSERT_EQ(run({"messages", "add", id, "user", content}).exit_code, 0);
    }
    const CliOutcome messages = run({"messages", "list", id});
    ASSERT_EQ(messages.exit_code, 0) << messages.err;
    const Json rows = Json::parse(messages.out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1]["content"], "второе\nwith a line feed");
    EXPECT_EQ(messages.out, rows.dump(2, ' ', false) + "\n");
    const CliOutcome conversations = run({"conversations", "list"});
    EXPECT_EQ(conversations.out, Json::parse(conversations.out).dump(2, ' ', false) + "\n");
    EXPECT_EQ(run({"messages", "list", "no-such-id"}).out, "[]\n");
}

TEST_F(CliInProcess, EachRunWorksOnItsOwnFolderAndStartsFromFreshArguments) {
    ASSERT_EQ(run({"conversations", "new", "First"}).exit_code, 0);
    // Arguments of the earlier run must not carry over: no title now means the default title.
    ASSERT_EQ(run({"conversations", "new"}).exit_code, 0);
    Json listed = Json::parse(run({"conversations", "list"}).out);
    ASSERT_EQ(listed.size(), 2u);
    std::vector<std::string> titles{listed[0]["title"], listed[1]["title"]};
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"First", "New Conversation"}));

    Json status = Json::parse(run({"status"}).out);
    EXPECT_EQ(status["config_dir"], path_text(config_));

    test::TempDir other;
    CliOutcome elsewhere = run_cli_captured({"conversations", "list"}, {.config_dir = other.path() / "profile"});
    EXPECT_EQ(Json::parse(elsewhere.out), Json::array());
}

}  // namespace
}  // namespace tovu::cli
