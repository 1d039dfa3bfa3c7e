// The execution policy as one table of requests and answers, plus loading and saving.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/platform.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/policy/policy_peer.hpp"
#include "tovu_client_sdk/protected_paths.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu {
namespace {

namespace fs = std::filesystem;

// Policy files used by the table; "{W}" stands for the test's workspace folder.
constexpr const char* kNoFile = nullptr;
// The flags leave out internet_access, and a missing flag denies: fetch_url is refused with the
// permission's name, the same text the defaults give for web_search.
// ObserveOnlyAnswersLikeSuggestOnly compares this policy with the defaults, so a flag added here
// can break that test too.
constexpr const char* kObserve = R"({"mode": "observe_only", "permissions": {"read_files": true}})";
// Both flags are granted so that a refusal can't come from a missing permission. read_file is
// still refused, which pins the refusal on the mode itself.
constexpr const char* kConfirmEach =
    R"({"mode": "confirm_each", "permissions": {"read_files": true, "execute_commands": true}})";
// list_directory is a read tool and read_files is true, so the refusal in its row again comes from
// the mode.
constexpr const char* kExecConfirmed = R"({"mode": "execute_confirmed", "permissions": {"read_files": true}})";
// Without a permissions member each tool tied to a permission is denied, while a tool tied to none
// passes: read_file fails on 'read_files', but browser_get_text and even make_coffee are allowed.
constexpr const char* kDeveloperOnly = R"({"mode": "developer"})";
// Leaves out both allowed_roots and blocked_commands. With no pattern to match, "shutdown now"
// gets past the pattern step and is refused for its missing cwd instead; with a cwd given, the
// empty root list is the reason.
constexpr const char* kDevNoRoots = R"({"mode": "developer", "permissions": {"execute_commands": true}})";
// The order of the patterns matters: "format c: && shutdown" is reported as shutdown, because the
// list is walked in order and not the command. Remove-Item is stored in mixed case to show that
// pattern and command are compared without regard to case, while the reason quotes the stored
// spelling.
constexpr const char* kDevCommands = R"({"mode": "developer",
  "permissions": {"execute_commands": true, "write_files": true, "delete_files": true},
  "allowed_roots": ["{W}/app"], "blocked_commands": ["shutdown", "format", "Remove-Item"]})";
// actions_outside_project lifts the working folder rule and the project containment, so neither a
// cwd nor allowed_roots is needed. The blocked patterns still apply: "Shutdown -h" is refused.
constexpr const char* kFullOutside = R"({"mode": "full_local",
  "permissions": {"execute_commands": true, "write_files": true, "actions_outside_project": true},
  "blocked_commands": ["shutdown"]})";
// None of these flags is a JSON boolean. The text "yes" and the number 1 grant; 0, an empty list
// and null deny.
constexpr const char* kAutoFlags = R"({"mode": "execute_auto_project",
  "permissions": {"read_files": "yes", "write_files": 1, "internet_access": 0, "delete_files": [], "install_packages": null}})";
// Cut off after the comma, so parsing fails before the mode can count.
constexpr const char* kNotJson = R"({"mode": "developer", )";
// Valid JSON whose top level is a list, so it is the shape that is rejected and not the syntax.
constexpr const char* kArray = R"(["developer"])";
// A permissions member of the wrong type spoils the whole file, the valid mode included:
// write_file is refused in the name of suggest_only, not of developer.
constexpr const char* kPermissionsArray = R"({"mode": "developer", "permissions": ["write_files"]})";
// One number among the patterns is enough to drop the file. Had the rest been kept, developer mode
// with write_files would allow the write, so the expected refusal shows that mode and flags fell
// back together.
constexpr const char* kPatternNumber =
    R"({"mode": "developer", "permissions": {"write_files": true}, "blocked_commands": ["shutdown", 7]})";
// A single text is not taken as a list of one root. The expected reason names suggest_only, so the
// request doesn't even get as far as the cwd rules.
constexpr const char* kRootsText =
    R"({"mode": "developer", "permissions": {"execute_commands": true}, "allowed_roots": "{W}/app"})";
// An empty root stands for the process's current folder. The fixture doesn't change that folder,
// so the row relies on the tests being started from somewhere that doesn't contain the temporary
// workspace.
constexpr const char* kEmptyRoot =
    R"({"mode": "developer", "permissions": {"execute_commands": true}, "allowed_roots": [""]})";
// The \t is a JSON escape, so the mode ends in a real tab. After trimming and lowering the case,
// execute_safe is read as execute_auto_project, which allows the write.
constexpr const char* kExecuteSafe = R"({"mode": "  EXECUTE_SAFE \t", "permissions": {"write_files": true}})";
// write_files is granted so that the refusal can come only from the unknown mode being read as
// suggest_only.
constexpr const char* kTurbo = R"({"mode": "turbo", "permissions": {"write_files": true}})";
// A mode that is not a text is treated like an unknown one.
constexpr const char* kModeNumber = R"({"mode": 5, "permissions": {"write_files": true}})";

// One request with the answers expected for it. "{W}" is replaced in policy, params, project and
// reason, but not in label or tool. The two answers are independent: "default command" is refused
// and still wants confirmation, while "cwd is root" is allowed and wants it as well.
struct Row {
    const char* label;
    // nullptr means that no policy file exists, which is a different case from a file that can't
    // be read, although both end in the defaults.
    const char* policy;
    const char* tool;
    // Has to be valid JSON once "{W}" is replaced, but need not be an object: "parameters not a
    // map" passes a list and expects the same answer as a request without a cwd.
    const char* params;
    // An empty text is passed on as a project path that is present but empty; its row expects no
    // containment check, just as without a path.
    const char* project;  // nullptr: no project path
    bool allowed;
    // Compared as a whole, so a changed wording fails the row. Empty for each allowed request.
    const char* reason;
    // The expected answer of requires_confirmation, which depends on the parameters as well as the
    // tool: write_file wants confirmation with "overwrite": true, but not with 0.
    bool confirm;
};

const Row kRows[] = {
    // No file: suggest_only with the default permissions and patterns.
    {"default read", kNoFile, "read_file", "{}", nullptr, true, "", false},
    {"default unmapped read-only", kNoFile, "browser_get_text", "{}", nullptr, true, "", false},
    {"default write", kNoFile, "write_file", "{}", nullptr, false, "Mode suggest_only blocks write_file", false},
    {"default internet", kNoFile, "web_search", "{}", nullptr, false, "Permission 'internet_access' denied", false},
    {"default command", kNoFile, "execute_command", "{}", nullptr, false, "Mode suggest_only blocks execute_command", true},
    {"default unknown tool", kNoFile, "Read_File", "{}", nullptr, false, "Mode suggest_only blocks Read_File", false},
    {"observe write", kObserve, "write_file", "{}", nullptr, false, "Mode observe_only blocks write_file", false},
    {"observe read", kObserve, "list_directory", "{}", nullptr, true, "", true},  // the bridge's folder is unknown
    {"observe internet", kObserve, "fetch_url", "{}", nullptr, false, "Permission 'internet_access' denied", false},

    // Confirmation modes refuse everything and always want confirmation.
    {"confirm_each read", kConfirmEach, "read_file", "{}", nullptr, false, "Action 'read_file' requires confirmation", true},
    {"confirm_each other", kConfirmEach, "browser_get_text", "{}", nullptr, false,
     "Action 'browser_get_text' requires confirmation", true},
    {"execute_confirmed", kExecConfirmed, "list_directory", "{}", nullptr, false,
     "Action 'list_directory' requires confirmation", true},

    // A file with only a mode: no permission at all, no pattern.
    {"mode only read", kDeveloperOnly, "read_file", "{}", nullptr, false, "Permission 'read_files' denied", false},
    {"mode only unmapped", kDeveloperOnly, "browser_get_text", "{}", nullptr, true, "", false},
    {"mode only unknown tool", kDeveloperOnly, "make_coffee", "{}", nullptr, true, "", false},
    {"mode only command", kDeveloperOnly, "execute_command", "{}", nullptr, false, "Permission 'execute_commands' denied", true},
    {"mode only install", kDeveloperOnly, "install_package", "{}", nullptr, false, "Permission 'install_packages' denied", true},
    {"mode only delete", kDeveloperOnly, "delete_directory", "{}", nullptr, false, "Permission 'delete_files' denied", true},

    // Flag reading: truthy values grant, falsy ones deny.
    {"flag text", kAutoFlags, "read_file", "{}", nullptr, true, "", false},
    {"flag number", kAutoFlags, "create_directory", "{}", nullptr, true, "", false},
    {"flag zero", kAutoFlags, "web_search", "{}", nullptr, false, "Permission 'internet_access' denied", false},
    {"flag empty list", kAutoFlags, "delete_file", "{}", nullptr, false, "Permission 'delete_files' denied", true},
    {"flag null", kAutoFlags, "install_package", "{}", nullptr, false, "Permission 'install_packages' denied", true},

    // Shell commands: patterns first, then the working folder.
    {"no roots, no patterns", kDevNoRoots, "execute_command", R"({"command": "shutdown now"})", nullptr, false,
     "execute_command requires cwd within allowed_roots", true},
    {"no roots", kDevNoRoots, "execute_command", R"({"command": "ls", "cwd": "{W}/app"})", nullptr, false,
     "execute_command blocked: allowed_roots is empty", true},
    {"no cwd", kDevCommands, "execute_command", R"({"command": "ls"})", nullptr, false,
     "execute_command requires cwd within allowed_roots", true},
    {"empty cwd", kDevCommands, "execute_command", R"({"command": "ls", "cwd": ""})", nullptr, false,
     "execute_command requires cwd within allowed_roots", true},
    {"parameters not a map", kDevCommands, "execute_command", R"(["ls"])", nullptr, false,
     "execute_command requires cwd within allowed_roots", true},
    {"cwd is root", kDevCommands, "execute_command", R"({"command": "ls", "cwd": "{W}/app"})", nullptr, true, "", true},
    {"cwd is root with slash", kDevCommands, "execute_command", R"({"command": "ls", "cwd": "{W}/app/"})", nullptr, true, "", true},
    {"cwd below root, missing", kDevCommands, "execute_command", R"({"command": "ls", "cwd": "{W}/app/src/new"})",
     nullptr, true, "", true},
    {"cwd in sibling with root's prefix", kDevCommands, "execute_command", R"({"command": "ls", "cwd": "{W}/app2"})",
     nullptr, false, "execute_command cwd outside allowed_roots: {W}/app2", true},
    {"cwd leaves root by ..", kDevCommands, "execute_command", R"({"command": "ls", "cwd": "{W}/app/../app2"})",
     nullptr, false, "execute_command cwd outside allowed_roots: {W}/app/../app2", true},
    {"cwd back into root by ..", kDevCommands, "execute_command", R"({"command": "ls", "cwd": "{W}/app2/../app/src"})",
     nullptr, true, "", true},
    {"cwd link out of root", kDevCommands, "execute_command", R"({"command": "ls", "cwd": "{W}/app/out_link"})",
     nullptr, false, "execute_command cwd outside allowed_roots: {W}/app/out_link", true},
    {"cwd link into root", kDevCommands, "execute_command", R"({"command": "ls", "cwd": "{W}/in_link/src"})",
     nullptr, true, "", true},
    {"empty root is the current folder, not everything", kEmptyRoot, "execute_command",
     R"({"command": "ls", "cwd": "{W}/other"})", nullptr, false, "execute_command cwd outside allowed_roots: {W}/other", true},
    {"pattern letter case", kDevCommands, "execute_command", R"({"command": "FORMAT C:", "cwd": "{W}/app"})", nullptr,
     false, "Blocked command: format", true},
    {"pattern matches words, not letters", kDevCommands, "execute_command",
     R"({"command": "echo information; npm run format", "cwd": "{W}/app"})", nullptr, true, "", true},
    {"pattern stored in capitals", kDevCommands, "execute_command", R"({"command": "remove-item x", "cwd": "{W}/app"})",
     nullptr, false, "Blocked command: Remove-Item", true},
    {"first pattern in list order", kDevCommands, "execute_command", R"({"command": "format c: && shutdown"})", nullptr,
     false, "Blocked command: shutdown", true},
    {"pattern before cwd rules", kDevCommands, "execute_command", R"({"command": "shutdown"})", nullptr, false,
     "Blocked command: shutdown", true},
    {"outside allowed needs no cwd", kFullOutside, "execute_command", R"({"command": "ls"})", nullptr, true, "", true},
    {"outside allowed still blocks", kFullOutside, "execute_command", R"({"command": "Shutdown -h"})", nullptr, false,
     "Blocked command: shutdown", true},

    // Project containment of the project-write tools.
    {"write inside project", kDevCommands, "write_file", R"({"file_path": "{W}/app/a.txt"})", "{W}/app", true, "", false},
    {"write outside project", kDevCommands, "write_file", R"({"file_path": "{W}/other/a.txt"})", "{W}/app", false,
     "Write outside project denied: {W}/other/a.txt", false},
    {"write in sibling with project's prefix", kDevCommands, "write_file", R"({"file_path": "{W}/app2/a.txt"})",
     "{W}/app", false, "Write outside project denied: {W}/app2/a.txt", false},
    {"write escaping by ..", kDevCommands, "replace_in_file", R"({"path": "{W}/app/../a.txt"})", "{W}/app", false,
     "Write outside project denied: {W}/app/../a.txt", false},
    {"write through link out", kDevCommands, "create_directory", R"({"directory_path": "{W}/app/out_link/d"})",
     "{W}/app", false, "Write outside project denied: {W}/app/out_link/d", false},
    {"first truthy target", kDevCommands, "write_file", R"({"file_path": "", "path": "{W}/other/b", "directory_path": "{W}/app"})",
     "{W}/app", false, "Write outside project denied: {W}/other/b", false},
    {"no target", kDevCommands, "write_file", R"({"content": "x"})", "{W}/app", true, "", false},
    {"no project path", kDevCommands, "write_file", R"({"file_path": "{W}/other/a.txt"})", nullptr, true, "", false},
    {"empty project path", kDevCommands, "write_file", R"({"file_path": "{W}/other/a.txt"})", "", true, "", false},
    {"outside allowed writes anywhere", kFullOutside, "write_file", R"({"file_path": "{W}/other/a.txt"})", "{W}/app",
     true, "", false},
    {"delete inside project", kDevCommands, "delete_file", R"({"path": "{W}/app/a.txt"})", "{W}/app", true, "", true},

    // Confirmation of overwriting.
    {"overwrite true", kDevCommands, "write_file", R"({"file_path": "{W}/app/a", "overwrite": true})", "{W}/app", true, "", true},
    {"overwrite text", kDevCommands, "write_file", R"({"overwrite": "yes"})", nullptr, true, "", true},
    {"overwrite zero", kDevCommands, "write_file", R"({"overwrite": 0})", nullptr, true, "", false},
    {"overwrite on other tool", kDevCommands, "replace_in_file", R"({"overwrite": true})", nullptr, true, "", false},

    // Broken files: the defaults apply to all four fields.
    {"not JSON", kNotJson, "write_file", "{}", nullptr, false, "Mode suggest_only blocks write_file", false},
    {"not JSON read", kNotJson, "read_file", "{}", nullptr, true, "", false},
    {"array", kArray, "write_file", "{}", nullptr, false, "Mode suggest_only blocks write_file", false},
    {"permissions array", kPermissionsArray, "write_file", "{}", nullptr, false, "Mode suggest_only blocks write_file", false},
    {"permissions array read", kPermissionsArray, "read_file", "{}", nullptr, true, "", false},
    {"pattern not text", kPatternNumber, "write_file", "{}", nullptr, false, "Mode suggest_only blocks write_file", false},
    {"roots a text", kRootsText, "execute_command", "{}", nullptr, false, "Mode suggest_only blocks execute_command", true},
    {"mode in capitals with blanks", kExecuteSafe, "write_file", "{}", nullptr, true, "", false},
    {"unknown mode", kTurbo, "write_file", "{}", nullptr, false, "Mode suggest_only blocks write_file", false},
    {"mode a number", kModeNumber, "write_file", "{}", nullptr, false, "Mode suggest_only blocks write_file", false},
};

// Fills in the workspace folder. With the workspace "/t/ws", "{W}/app" becomes "/t/ws/app" and the
// search goes on at position 5, behind the inserted text, so that a folder name containing "{W}"
// could not make the loop run forever.
std::string with_workspace(std::string text, const std::string& workspace) {
    for (auto at = text.find("{W}"); at != std::string::npos; at = text.find("{W}", at + workspace.size())) {
        // 3 is the length of "{W}".
        text.replace(at, 3, workspace);
    }
    return text;
}

// Gives each test its own configuration folder and a small workspace whose siblings and links
// separate a true containment check from a comparison of path texts. Tests write a policy file
// first and build a PolicyManager afterwards, because a manager answers from what it has loaded,
// not from the file's present content.
class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The accessor test needs its first call to create the instance, so one left over from an
        // earlier test has to go.
        testing::reset_policy_manager();
        workspace = (temp.root() / "ws").string();
        // src exists, but src/new from the row "cwd below root, missing" does not: a working
        // folder need not exist to be judged as inside a root.
        fs::create_directories(temp.root() / "ws" / "app" / "src");
        // Shares its first letters with app. Compared as plain text, "{W}/app2" would begin with
        // "{W}/app" and pass as inside it.
        fs::create_directories(temp.root() / "ws" / "app2");
        fs::create_directories(temp.root() / "ws" / "other");
        // Inside the project by its text, outside it once followed: "{W}/app/out_link/d" really
        // lies in "{W}/other". The rows expect a refusal, so links have to be resolved before
        // paths are compared.
        fs::create_directory_symlink(temp.root() / "ws" / "other", temp.root() / "ws" / "app" / "out_link");
        // The reverse case: "{W}/in_link/src" looks like a sibling of the root but resolves to
        // "{W}/app/src", which is allowed.
        fs::create_directory_symlink(temp.root() / "ws" / "app", temp.root() / "ws" / "in_link");
    }
    // Runs while temp still exists, so the shared instance is dropped before the members holding
    // its folder are destroyed.
    void TearDown() override { testing::reset_policy_manager(); }

    fs::path policy_file() const { return temp.config() / "execution_policy.json"; }
    // Replaces the policy file, or just removes it when text is null. Managers that were built
    // earlier keep their old policy until they reload.
    void write_policy(const char* text) {
        std::error_code ec;
        // The error_code overload doesn't throw, and a file that isn't there simply yields false,
        // as before the first row.
        fs::remove(policy_file(), ec);
        if (text) test::write_file(policy_file(), with_workspace(text, workspace));
    }

    test::TempConfig temp;
    std::string workspace;
};

TEST_F(PolicyTest, JudgesEveryRowOfTheTable) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.label);
        write_policy(row.policy);
        // Built after the file is written, because the row's policy is loaded on construction.
        PolicyManager policy;
        Json params = parse_json(with_workspace(row.params, workspace));
        // Stays without a value for a null project, so that "no project path" and "empty project
        // path" reach the policy as two different requests.
        std::optional<std::string> project;
        if (row.project) project = with_workspace(row.project, workspace);
        auto [allowed, reason] = policy.check_tool_allowed(row.tool, params, project);
        EXPECT_EQ(allowed, row.allowed);
        // The reason quotes the path as it was requested and not as resolved, for example
        // "{W}/app/../app2", so the expected text needs the same replacement.
        EXPECT_EQ(reason, with_workspace(row.reason, workspace));
        // Asked for refused requests as well; the answer does not follow from allowed.
        EXPECT_EQ(policy.requires_confirmation(row.tool, params), row.confirm);
    }
}

// Both modes must give the same decision and the same need for confirmation; the reasons may
// differ only in the mode's name.
TEST_F(PolicyTest, ObserveOnlyAnswersLikeSuggestOnly) {
    const char* tools[] = {"read_file", "write_file", "web_search", "execute_command", "browser_get_text", "x"};
    for (const char* tool : tools) {
        SCOPED_TRACE(tool);
        write_policy(nullptr);
        // Loaded while no file exists. Writing kObserve afterwards doesn't touch this manager, so
        // the two policies can be compared side by side.
        PolicyManager suggest;
        write_policy(kObserve);
        PolicyManager observe;
        auto a = suggest.check_tool_allowed(tool, Json::object());
        auto b = observe.check_tool_allowed(tool, Json::object());
        EXPECT_EQ(a.first, b.first);
        std::string expected = a.second;
        // Both mode names are 12 characters long. A reason without a mode name, such as
        // "Permission 'internet_access' denied", is left alone and has to be equal as it stands.
        if (auto at = expected.find("suggest_only"); at != std::string::npos) expected.replace(at, 12, "observe_only");
        EXPECT_EQ(b.second, expected);
        EXPECT_EQ(suggest.requires_confirmation(tool, Json::object()), observe.requires_confirmation(tool, Json::object()));
    }
}

TEST_F(PolicyTest, BrokenFilesTakeAllFourDefaults) {
    // The last text starts with two bytes that can't occur in UTF-8, so it fails as an encoding
    // even though "{}" follows.
    for (const char* text : {kNotJson, kArray, kPermissionsArray, kPatternNumber, kRootsText, "\xff\xfe{}"}) {
        SCOPED_TRACE(text);
        write_policy(text);
        PolicyManager policy;
        PolicyManager defaults;
        // This manager has read the same broken file, so its fields are set to the defaults
        // explicitly; otherwise the test would compare one fallback with another.
        PolicyManagerTestPeer::set_defaults(defaults);
        EXPECT_EQ(fields(policy).mode, ExecutionMode::SUGGEST_ONLY);
        EXPECT_EQ(fields(policy).permissions, fields(defaults).permissions);
        EXPECT_TRUE(fields(policy).allowed_roots.empty());
        EXPECT_EQ(fields(policy).blocked_commands, fields(defaults).blocked_commands);
        // Spelling and order are both fixed here, since the first matching pattern is the one
        // named in a refusal.
        const std::vector<std::string> windows = {"format",      "rd /s",    "del /f",     "shutdown", "reboot",
                                                  "taskkill /f", "net user", "reg delete", "sc delete"};
        // Has to stop the test on failure: std::equal is given no end for its second range and
        // would read past a shorter list.
        ASSERT_GE(fields(policy).blocked_commands.size(), windows.size());
        EXPECT_TRUE(std::equal(windows.begin(), windows.end(), fields(policy).blocked_commands.begin()));
        // Elsewhere than on Windows the POSIX patterns follow the nine.
        EXPECT_EQ(fields(policy).blocked_commands.size(), kWindows ? 9u : 17u);
        EXPECT_EQ(fields(policy).protected_paths, default_protected_paths());
    }
}

// A file that names its own list keeps it, however the defaults grow; a file without one (or a
// broken one) takes this release's defaults, and the manager says which it is.
TEST_F(PolicyTest, ProtectedPathsComeFromTheFileOrTheDefaults) {
    struct Case {
        const char* file;
        std::vector<std::string> expected;  // empty: the defaults
        bool from_file;
    };
    const Case cases[] = {
        {kNoFile, {}, false},
        {R"({"mode": "developer"})", {}, false},
        {R"({"mode": "developer", "protected_paths": null})", {}, false},
        {R"({"mode": "developer", "protected_paths": ["~/.ssh", "~/.aws"]})", {"~/.ssh", "~/.aws"}, true},
        {R"({"mode": "developer", "protected_paths": []})", {}, true},
        {R"({"mode": "developer", "protected_paths": "~/.ssh"})", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        write_policy(c.file);
        PolicyManager policy;
        EXPECT_EQ(fields(policy).protected_paths_from_file, c.from_file);
        EXPECT_EQ(fields(policy).protected_paths, c.from_file ? c.expected : default_protected_paths());
    }
    // The common credential stores and a project's keys are among the defaults.
    auto defaults = default_protected_paths();
    for (const char* entry : {"~/.git-credentials", "~/.config/gh", "~/.npmrc", "~/.pypirc", "~/.pgpass",
                              "~/.cargo/credentials.toml", "~/.vault-token", "~/.config/rclone", "~/.local/share/keyrings",
                              "/proc/*/environ", ".env", ".env.*", "*.pem", "*.key", "id_rsa*", "id_ed25519*"}) {
        EXPECT_NE(std::find(defaults.begin(), defaults.end(), entry), defaults.end()) << entry;
    }
}

// A readable file is taken at its word: null permissions and absent lists mean empty, and the mode
// is kept. This differs from a permissions member of the wrong type, which brings back the
// defaults. An empty pattern list therefore blocks no command.
TEST_F(PolicyTest, MissingMembersReadAsEmptyNotAsDefaults) {
    write_policy(R"({"mode": "developer", "permissions": null})");
    PolicyManager policy;
    EXPECT_EQ(fields(policy).mode, ExecutionMode::DEVELOPER);
    EXPECT_TRUE(fields(policy).permissions.empty());
    EXPECT_TRUE(fields(policy).allowed_roots.empty());
    EXPECT_TRUE(fields(policy).blocked_commands.empty());
}

TEST_F(PolicyTest, NormalisesModeValues) {
    struct Case {
        Json value;
        ExecutionMode mode;
    };
    // Covers blanks and capitals, an unknown name, an empty text and values that are no text. A
    // list holding "developer" is not unwrapped; like the other unusable values it becomes
    // SUGGEST_ONLY.
    const Case cases[] = {
        {" EXECUTE_SAFE ", ExecutionMode::EXECUTE_AUTO_PROJECT}, {"Full_Local", ExecutionMode::FULL_LOCAL},
        {"observe_only", ExecutionMode::OBSERVE_ONLY},           {"turbo", ExecutionMode::SUGGEST_ONLY},
        {5, ExecutionMode::SUGGEST_ONLY},                        {nullptr, ExecutionMode::SUGGEST_ONLY},
        {"", ExecutionMode::SUGGEST_ONLY},                       {Json::array({"developer"}), ExecutionMode::SUGGEST_ONLY},
    };
    for (const auto& c : cases) EXPECT_EQ(PolicyManagerTestPeer::normalize_mode(c.value), c.mode) << c.value.dump();
    // Each mode's text must lead back to the same mode, or a saved file would load as something
    // else.
    for (ExecutionMode mode : kExecutionModes) EXPECT_EQ(execution_mode_from_value(mode_value(mode)), mode);
    // The strict conversion doesn't know the alias; normalize_mode is what translates
    // execute_safe.
    EXPECT_THROW(execution_mode_from_value("execute_safe"), Error);
}

TEST_F(PolicyTest, SaveWritesTheFileFormAndKeepsUnknownPermissions) {
    write_policy(R"({"mode": " EXECUTE_SAFE ", "permissions": {"write_files": true, "teleport": "ü"}, "allowed_roots": ["/p"]})");
    PolicyManager policy;
    policy.save();
    std::string text = test::read_file(policy_file());
    Json saved = parse_json(text);
    ASSERT_TRUE(saved.is_object());
    // Comparing the names as a list checks their order too. The expected order isn't alphabetical,
    // so Json has to keep members as they were inserted.
    std::vector<std::string> keys;
    for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"mode", "permissions", "allowed_roots", "blocked_commands", "updated_at",
                                              "protected_paths"}));
    // The loaded file has no protected_paths, yet saving writes the default ones out.
    EXPECT_EQ(saved["protected_paths"], Json(default_protected_paths()));
    // The alias is not written back: " EXECUTE_SAFE " is saved under its current name.
    EXPECT_EQ(saved["mode"], "execute_auto_project");
    // Full equality: the unknown permission survives with its text value, and no flag missing from
    // the file is added.
    EXPECT_EQ(saved["permissions"], (Json{{"write_files", true}, {"teleport", "ü"}}));
    EXPECT_EQ(saved["allowed_roots"], Json::array({"/p"}));
    EXPECT_EQ(saved["blocked_commands"], Json::array());
    // The time differs from run to run, so just the type is checked.
    EXPECT_TRUE(saved["updated_at"].is_string());
    // Pins the indentation of two spaces.
    EXPECT_NE(text.find("\n  \"mode\": \"execute_auto_project\""), std::string::npos);
    EXPECT_NE(text.find("\"teleport\": \"ü\""), std::string::npos);
}

TEST_F(PolicyTest, ReloadDiscardsUnsavedChanges) {
    PolicyManager policy;
    fields(policy).mode = ExecutionMode::FULL_LOCAL;
    fields(policy).permissions["write_files"] = true;
    // With no file to read, reloading goes back to the defaults and drops both changes made above.
    policy.reload();
    EXPECT_EQ(fields(policy).mode, ExecutionMode::SUGGEST_ONLY);
    EXPECT_FALSE(fs::exists(policy_file()));  // nothing is written until save
    fields(policy).mode = ExecutionMode::DEVELOPER;
    policy.save();
    // A second manager proves that the mode came through the file and not from memory.
    PolicyManager other;
    EXPECT_EQ(fields(other).mode, ExecutionMode::DEVELOPER);
}

TEST_F(PolicyTest, SaveReportsAFolderThatCannotBeCreated) {
    // A regular file standing where the parent folder should be: no folder can be created beneath
    // it. Building the manager still succeeds, and the failure appears on save.
    test::write_file(temp.root() / "blocker", "x");
    test::ScopedEnv appdata("APPDATA", (temp.root() / "blocker").string());
    PolicyManager policy;
    EXPECT_THROW(policy.save(), Error);
}

TEST_F(PolicyTest, AccessorKeepsTheFirstInstanceAndItsIds) {
    auto first = get_policy_manager();
    // The ids count only when the instance is created. This later call gets the existing one,
    // whose ids stay unset.
    auto second = get_policy_manager("local", "device-1");
    EXPECT_EQ(first, second);
    EXPECT_FALSE(PolicyManagerTestPeer::user_id(*second).has_value());
    EXPECT_FALSE(PolicyManagerTestPeer::device_id(*second).has_value());
    EXPECT_EQ(PolicyManagerTestPeer::policy_file(*first), temp.config() / "execution_policy.json");
}

}  // namespace
}  // namespace tovu
