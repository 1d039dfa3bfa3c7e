/*
 * Drives the execution policy dialog through the workspace window and compares what it shows and
 * stores with the policy manager's own fields and with execution_policy.json. A test puts the
 * manager into a known state, opens the dialog with the window's button, edits widgets found by
 * object name, then saves, cancels or closes. Fields have to be set before the dialog opens, since
 * its widgets are filled from them. Results are read from the manager and the file afterwards,
 * because a saved dialog no longer exists.
 */
#include <QCheckBox>
#include <QRadioButton>

#include "app/app_fixture.hpp"
#include "app/policy_dialog.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/policy/policy_peer.hpp"

namespace tovu::test {
namespace {

class PolicyDialogTest : public WorkspaceAppTest {
protected:
    void SetUp() override {
        // The base fixture goes first, so that the manager fetched next is the one the window
        // under test works with.
        WorkspaceAppTest::SetUp();
        policy = get_policy_manager();
    }
    app::PolicyDialog* open() { return open_dialog<app::PolicyDialog>("policy_button"); }
    // Finds a child by object name and type; a miss, or a widget of another type, is recorded as a
    // failure and gives null.
    template <typename T>
    T* in(app::PolicyDialog* dialog, const std::string& name) {
        T* found = dialog->findChild<T*>(QString::fromStdString(name));
        if (!found) ADD_FAILURE() << "no widget named " << name;
        return found;
    }
    // Joins the names of all checked mode buttons: none gives an empty string, and two at once
    // give a joined text that matches no expected name.
    std::string checked_mode(app::PolicyDialog* dialog) {
        std::string checked;
        for (auto* radio : dialog->findChildren<QRadioButton*>()) {
            if (radio->isChecked()) checked += radio->objectName().toStdString();
        }
        return checked;
    }
    // Clicks Save and lets the pending deletion run, so the dialog pointer must not be used after
    // this call.
    void save(app::PolicyDialog* dialog) {
        in<QPushButton>(dialog, "save_button")->click();
        flush_deletes();
    }
    std::string file() { return read_file(env.config.config() / "execution_policy.json"); }

    std::shared_ptr<PolicyManager> policy;
};

TEST_F(PolicyDialogTest, OpensOnTheManagersStateAsALaidOutModalDialog) {
    struct Case {
        ExecutionMode mode;
        std::string checked;
    };
    // The last two modes have no button of their own, so the dialog must open with nothing checked
    // rather than pick a nearby mode.
    const Case cases[] = {
        {ExecutionMode::OBSERVE_ONLY, "mode_observe_only"},
        {ExecutionMode::DEVELOPER, "mode_developer"},
        {ExecutionMode::FULL_LOCAL, "mode_full_local"},
        {ExecutionMode::EXECUTE_AUTO_PROJECT, ""},
        {ExecutionMode::EXECUTE_CONFIRMED, ""},
    };
    for (const auto& c : cases) {
        fields(*policy).mode = c.mode;
        // Covers the forms a stored permission can take: true and the number 1 tick the box, false
        // leaves it clear, and browser_control, absent here, counts as off.
        fields(*policy).permissions = {{"read_files", true}, {"write_files", false}, {"delete_files", 1}};
        fields(*policy).allowed_roots = {"/a", "/b"};
        fields(*policy).blocked_commands = {"rm -rf"};
        fields(*policy).protected_paths = {"~/.ssh", "/srv/keys"};
        auto* dialog = open();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(checked_mode(dialog), c.checked) << mode_value(c.mode);
        EXPECT_TRUE(dialog->isModal());
        EXPECT_EQ(dialog->windowTitle().toStdString(), "Execution Policy");
        EXPECT_EQ(dialog->size(), QSize(640, 620));
        EXPECT_EQ(dialog->findChildren<QRadioButton*>().size(), 5);
        EXPECT_EQ(dialog->findChildren<QCheckBox*>().size(), 8);
        EXPECT_TRUE(in<QCheckBox>(dialog, "perm_read_files")->isChecked());
        EXPECT_FALSE(in<QCheckBox>(dialog, "perm_write_files")->isChecked());
        EXPECT_TRUE(in<QCheckBox>(dialog, "perm_delete_files")->isChecked());
        EXPECT_FALSE(in<QCheckBox>(dialog, "perm_browser_control")->isChecked());
        EXPECT_EQ(in<QPlainTextEdit>(dialog, "roots_text")->toPlainText().toStdString(), "/a\n/b");
        EXPECT_EQ(in<QPlainTextEdit>(dialog, "blocked_text")->toPlainText().toStdString(), "rm -rf");
        EXPECT_EQ(in<QPlainTextEdit>(dialog, "protected_text")->toPlainText().toStdString(), "~/.ssh\n/srv/keys");
        // The old dialog has to be gone before the next round changes the fields and opens
        // another.
        dialog->close();
        flush_deletes();
    }
}

// With no mode button checked, saving leaves the mode alone. Each text line is trimmed and blank
// ones are dropped, but order and repeats stay: "  /x  ", two blank lines, "/y" and "/x" become
// /x, /y, /x.
TEST_F(PolicyDialogTest, SavingAModeWithoutAButtonKeepsItAndCleansTheLines) {
    fields(*policy).mode = ExecutionMode::EXECUTE_AUTO_PROJECT;
    fields(*policy).permissions = {{"custom_key", "kept"}};
    auto* dialog = open();
    in<QPlainTextEdit>(dialog, "roots_text")->setPlainText("  /x  \n\n   \n/y\n/x");
    in<QPlainTextEdit>(dialog, "blocked_text")->setPlainText("\n  shutdown \n");
    in<QPlainTextEdit>(dialog, "protected_text")->setPlainText(" ~/.ssh \n\n~/.secrets");
    in<QCheckBox>(dialog, "perm_install_packages")->setChecked(true);
    save(dialog);
    EXPECT_EQ(fields(*policy).protected_paths, (std::vector<std::string>{"~/.ssh", "~/.secrets"}));
    EXPECT_NE(file().find("\"~/.secrets\""), std::string::npos);
    EXPECT_EQ(prompts.asked, (std::vector<PromptRecord>{{"information", "Execution Policy", "Policy saved."}}));
    EXPECT_EQ(fields(*policy).mode, ExecutionMode::EXECUTE_AUTO_PROJECT);
    EXPECT_EQ(fields(*policy).allowed_roots, (std::vector<std::string>{"/x", "/y", "/x"}));
    EXPECT_EQ(fields(*policy).blocked_commands, (std::vector<std::string>{"shutdown"}));
    // A permission the dialog has no box for survives the save, while an unticked box is written
    // as an explicit false, as delete_files shows.
    EXPECT_EQ(fields(*policy).permissions["custom_key"], "kept");
    EXPECT_EQ(fields(*policy).permissions["install_packages"], true);
    EXPECT_EQ(fields(*policy).permissions["delete_files"], false);
    EXPECT_NE(file().find("execute_auto_project"), std::string::npos);
    EXPECT_TRUE(app->findChildren<app::PolicyDialog*>().isEmpty());
}

// Developer mode overrides the boxes on save: writing and executing end up true and acting outside
// the project false, although each box was set to the opposite. With no project selected, the
// roots are just the typed ones.
TEST_F(PolicyDialogTest, DeveloperModeForcesThreePermissionsWithoutAProject) {
    auto* dialog = open();
    in<QRadioButton>(dialog, "mode_developer")->setChecked(true);
    in<QCheckBox>(dialog, "perm_write_files")->setChecked(false);
    in<QCheckBox>(dialog, "perm_execute_commands")->setChecked(false);
    in<QCheckBox>(dialog, "perm_actions_outside_project")->setChecked(true);
    in<QPlainTextEdit>(dialog, "roots_text")->setPlainText("/typed");
    save(dialog);
    EXPECT_EQ(fields(*policy).mode, ExecutionMode::DEVELOPER);
    EXPECT_EQ(fields(*policy).permissions["write_files"], true);
    EXPECT_EQ(fields(*policy).permissions["execute_commands"], true);
    EXPECT_EQ(fields(*policy).permissions["actions_outside_project"], false);
    EXPECT_EQ(fields(*policy).allowed_roots, (std::vector<std::string>{"/typed"}));
}

TEST_F(PolicyDialogTest, DeveloperModeAppendsTheResolvedProjectRootOnce) {
    fs::path real = env.config.root() / "real";
    fs::create_directories(real);
    fs::create_directory_symlink(real, env.config.root() / "link");
    // The picked path runs through a symlink and ends in a dot, so only a fully resolved root can
    // equal the canonical folder expected below.
    prompts.pickers.push_back((env.config.root() / "link" / "." ).string());
    click("add_project_button");
    prompts.asked.clear();
    std::string resolved = path_text(fs::canonical(real));

    // The first save appends the project root; the second dialog opens with it already listed and
    // must not add it again.
    for (int round = 0; round < 2; ++round) {
        auto* dialog = open();
        in<QRadioButton>(dialog, "mode_developer")->setChecked(true);
        save(dialog);
    }
    EXPECT_EQ(fields(*policy).allowed_roots, (std::vector<std::string>{resolved}));
    EXPECT_NE(file().find(resolved), std::string::npos);
}

TEST_F(PolicyDialogTest, CancelChangesNothing) {
    fields(*policy).mode = ExecutionMode::CONFIRM_EACH;
    // Saving first puts a policy file on disk, so the comparison after Cancel is against real
    // content.
    policy->save();
    std::string before = file();
    auto roots_before = fields(*policy).allowed_roots;
    auto* dialog = open();
    in<QRadioButton>(dialog, "mode_full_local")->setChecked(true);
    in<QCheckBox>(dialog, "perm_delete_files")->setChecked(true);
    in<QPlainTextEdit>(dialog, "roots_text")->setPlainText("/elsewhere");
    in<QPushButton>(dialog, "cancel_button")->click();
    flush_deletes();
    EXPECT_EQ(fields(*policy).mode, ExecutionMode::CONFIRM_EACH);
    EXPECT_EQ(fields(*policy).allowed_roots, roots_before);
    EXPECT_EQ(file(), before);
    EXPECT_TRUE(prompts.asked.empty());
}

}  // namespace
}  // namespace tovu::test
