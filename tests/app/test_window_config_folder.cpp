// The window picks its configuration folder the way its main does (the --config-dir option, then
// the shared default folder) from whatever folder it starts in, and finds there what a `tovu`
// process started elsewhere wrote.
#include <gtest/gtest.h>

#include <QAbstractItemView>

#include <optional>

#include "app/prompts.hpp"
#include "app/workspace_app.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/audit.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/process.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu {
namespace {

// These objects are shared by the whole process. Without the reset, a window would go on using
// those built for the folder of the case before.
void reset_process_wide() {
    testing::reset_sdk();
    testing::reset_shared_store();
    testing::reset_policy_manager();
    testing::reset_audit_logger();
}

// The window should have nothing to say in this test, so a message or a yes/no question counts as
// a failure. Text and file questions are answered as cancelled, without a failure.
class NoPrompts : public app::Prompts {
public:
    void information(QWidget*, const std::string&, const std::string& text) override { ADD_FAILURE() << text; }
    void warning(QWidget*, const std::string&, const std::string& text) override { ADD_FAILURE() << text; }
    void error(QWidget*, const std::string&, const std::string& text) override { ADD_FAILURE() << text; }
    bool ask_yes_no(QWidget*, const std::string&, const std::string& text, const std::string&) override {
        ADD_FAILURE() << text;
        // Answers no, so that an unexpected question does not also set off what it asks about.
        return false;
    }
    std::optional<std::string> ask_text(QWidget*, const std::string&, const std::string&, const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> pick_directory(QWidget*) override { return std::nullopt; }
    std::optional<std::string> pick_save_file(QWidget*, const std::string&) override { return std::nullopt; }
};

// The conversations list of a window started in `start` as main starts it: the option's folder
// when given, and the facade built on the default folder.
std::vector<std::string> window_conversations(const fs::path& start, std::optional<fs::path> config_dir_option) {
    // The current folder belongs to the whole process, so it is kept here and put back before
    // returning.
    const fs::path previous = fs::current_path();
    fs::current_path(start);
    reset_process_wide();
    // Must come before get_sdk(), which builds the facade on the folder in force at that moment.
    // Without an option this clears the override and leaves the choice to the environment.
    set_config_dir_override(config_dir_option);
    std::vector<std::string> titles;
    {
        // The inner block destroys the window before the shared objects below are reset. The
        // prompts are declared first so that they outlive the window that refers to them.
        NoPrompts prompts;
        app::WorkspaceApp window(get_sdk(), prompts);
        window.show();
        auto* view = window.findChild<QAbstractItemView*>("conv_list");
        if (!view) {
            ADD_FAILURE() << "no conversations list";
        } else {
            for (int row = 0; row < view->model()->rowCount(); ++row) {
                // The tooltip is read and not the visible text, because the caller looks for the
                // conversation's id in it.
                titles.push_back(view->model()->index(row, 0).data(Qt::ToolTipRole).toString().toStdString());
            }
        }
    }
    set_config_dir_override(std::nullopt);
    reset_process_wide();
    fs::current_path(previous);
    return titles;
}

ProcessResult tovu_in(const fs::path& folder, std::vector<std::string> args) {
    // The program's path goes in front of the arguments. They were taken by value, so the caller's
    // list does not change.
    args.insert(args.begin(), TOVU_CLI_PATH);
    return run_process(args, {.timeout_seconds = 60, .working_dir = folder});
}

TEST(WindowConfigFolder, SeesWhatTovuWroteFromAnotherFolderByEveryWayOfNamingIt) {
    test::TempDir root;
    // The two programs start in different folders, so a data folder chosen relative to the start
    // would be a different one for each.
    const fs::path cli_start = root.path() / "terminal", window_start = root.path() / "desktop";
    fs::create_directories(cli_start);
    fs::create_directories(window_start);
    // HOME lies inside the temporary folder, so the default folder cannot be the real user's.
    test::ScopedEnv appdata("APPDATA", std::nullopt), home("HOME", path_text(root.path() / "home"));
    // Services that do not answer: the window only reads here.
    const auto offline = [](const fs::path& folder) {
        fs::create_directories(folder);
        write_json_file(folder / "sdk_config.json",
                        Json{{"server_url", "http://127.0.0.1:9"}, {"local_bridge_url", "http://127.0.0.1:9"}});
    };

    struct Case {
        const char* name;
        std::optional<std::string> xdg, variable;
        bool by_option;
        fs::path folder;  // where the data must end up
    };
    // HOME is set in all four cases, so the first also shows that XDG_DATA_HOME comes before it.
    // The last sets TOVU_CONFIG_DIR to another folder, so the option has to win over the variable.
    const std::vector<Case> cases{
        {"XDG_DATA_HOME", path_text(root.path() / "xdg"), std::nullopt, false, root.path() / "xdg" / "TOVU"},
        {"HOME", std::nullopt, std::nullopt, false, root.path() / "home" / ".local/share/TOVU"},
        {"TOVU_CONFIG_DIR", std::nullopt, path_text(root.path() / "variable"), false, root.path() / "variable"},
        {"--config-dir", std::nullopt, path_text(root.path() / "variable"), true, root.path() / "option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew in each round and put back at its end, so no case sees the variables of
        // another. Both the child process and the window in this process read them.
        test::ScopedEnv xdg("XDG_DATA_HOME", c.xdg), variable("TOVU_CONFIG_DIR", c.variable);
        offline(c.folder);
        std::vector<std::string> args{"conversations", "new", std::string("made by tovu via ") + c.name};
        // The option goes before the command: --config-dir, the folder, conversations, new, the
        // title.
        if (c.by_option) args.insert(args.begin(), {"--config-dir", path_text(c.folder)});
        ProcessResult made = tovu_in(cli_start, args);
        ASSERT_TRUE(made.ok()) << made.err;
        const std::string id = Json::parse(made.out)["id"];
        // Shows that tovu itself wrote to the expected folder, before the window is asked to find
        // it there.
        ASSERT_TRUE(fs::exists(c.folder / "data" / "tovu_shared.db"));

        const std::vector<std::string> seen =
            window_conversations(window_start, c.by_option ? std::optional(c.folder) : std::nullopt);
        // Each case has its own folder, so exactly one conversation is expected, and its id must
        // be the one tovu printed.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_NE(seen[0].find(id), std::string::npos) << seen[0];
        // Neither program may have made a data folder in the place it was started from.
        EXPECT_FALSE(fs::exists(window_start / "TOVU"));
        EXPECT_FALSE(fs::exists(cli_start / "TOVU"));
    }
}

}  // namespace
}  // namespace tovu
