// Shell commands through the whole policy: a few hundred everyday ones that a permissive policy
// must not refuse (nor hold for anything but the confirmation every command gets), the shapes that
// destroy a disk or a home folder, code the rules cannot see, and the file, network and package
// rules a command's words meet under a strict policy.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/policy/policy_peer.hpp"
#include "tovu_client_sdk/protected_paths.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu {
namespace {

std::vector<std::string> command_list(const char* name) {
    std::ifstream in(std::string(TOVU_COMMAND_LISTS) + "/" + name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    return out;
}

class CommandFixture : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_policy_manager();
        fs::create_directories(project_ / "src");
        fs::create_directories(config_);
        test::write_file(config_ / "session.token", "t");
    }
    void TearDown() override { testing::reset_policy_manager(); }

    // Every permission granted, the default patterns.
    void permissive() {
        PolicySettings& s = fields(policy_);
        s.mode = ExecutionMode::FULL_LOCAL;
        s.permissions = Json::object();
        for (const char* name : {"read_files", "write_files", "execute_commands", "browser_control", "internet_access",
                                 "install_packages", "delete_files", "actions_outside_project"}) {
            s.permissions[name] = true;
        }
        s.allowed_roots = {path_text(project_)};
        s.blocked_commands = default_blocked_commands();
        s.protected_paths = default_protected_paths();
    }

    // "{CONFIG}" stands for the configuration folder.
    PolicyVerdict judge(std::string command, bool with_project = false) {
        if (auto at = command.find("{CONFIG}"); at != std::string::npos) command.replace(at, 8, path_text(config_));
        Json parameters{{"command", command}, {"cwd", path_text(project_)}};
        std::optional<std::string> project;
        if (with_project) project = path_text(project_);
        return policy_.judge("execute_command", parameters, {.project_path = project, .configuration_folders = {}});
    }

    // Each command of the list gets this verdict under this rule.
    void expect_each(const std::vector<std::string>& commands, const char* verdict, const char* rule) {
        for (const auto& command : commands) {
            PolicyVerdict got = judge(command);
            EXPECT_EQ(verdict_text(got.kind), verdict) << command << "\n  -> " << got.reason;
            EXPECT_EQ(got.rule, rule) << command << "\n  -> " << got.reason;
        }
    }

    test::TempConfig temp_;
    fs::path home_ = temp_.root() / "home";
    fs::path project_ = home_ / "code" / "app";
    fs::path config_ = temp_.config();
    test::ScopedEnv home_env_{"HOME", path_text(home_)};
    PolicyManager policy_;
};

TEST_F(CommandFixture, EverydayCommandsNeedOnlyTheUsualConfirmation) {
    permissive();
    auto commands = command_list("everyday.txt");
    ASSERT_GT(commands.size(), 300u);
    for (const auto& command : commands) {
        PolicyVerdict verdict = judge(command);
        // A variable's value is unknown here, so a word that holds one may stand for any path.
        bool variable = command.find_first_of("$%") != std::string::npos && verdict.rule == "unsafe_path" &&
                        verdict.reason.rfind("Path cannot be expanded for judging: ", 0) == 0;
        if (!variable) {
            EXPECT_EQ(verdict.rule, "confirmation") << command << "\n  -> " << verdict_text(verdict.kind) << ": " << verdict.reason;
        }
    }
}

TEST_F(CommandFixture, APercentSignThatNamesNoVariableIsALetter) {
    permissive();
    for (const char* command : {"git log --format=%H -n 3", "printf '%s\\n' done", "date +%Y-%m-%d", "echo 100%"}) {
        EXPECT_EQ(judge(command).rule, "confirmation") << command << "\n  -> " << judge(command).reason;
    }
    // A variable that is not set stays unjudgeable.
    EXPECT_EQ(judge("cat %TOVU_NO_SUCH_VARIABLE%/notes.txt").rule, "unsafe_path");
}

TEST_F(CommandFixture, DestructiveShapesAreRefusedUnderTheirOwnRule) {
    permissive();
    auto commands = command_list("destructive.txt");
    ASSERT_GT(commands.size(), 40u);
    expect_each(commands, "refused", "destructive");
    // With no pattern at all, too; and the dialog's reason names what is destroyed.
    fields(policy_).blocked_commands.clear();
    expect_each(commands, "refused", "destructive");
    EXPECT_EQ(judge("wipefs -a /dev/sda").reason, "Destructive command: wipefs erases the signatures of a disk");
    EXPECT_EQ(judge("cd ~ && rm -rf .").reason, "Destructive command: deleting . with everything in it");
}

TEST_F(CommandFixture, CodeTheRulesCannotSeeIsHeld) {
    permissive();
    auto commands = command_list("unjudgeable.txt");
    ASSERT_GT(commands.size(), 30u);
    expect_each(commands, "held", "unsafe_command");
    for (const auto& command : commands) {
        EXPECT_EQ(judge(command).reason.rfind("Command cannot be judged safely: ", 0), 0u) << command;
    }
}

// The blocked patterns of an existing policy file keep their meaning as commands.
TEST_F(CommandFixture, PatternsMatchCommandsAndTheirShapes) {
    permissive();
    fields(policy_).blocked_commands = {"format", "shutdown", "halt", "net user", "rm -rf /", "rm -rf ~", "dd of=/dev/",
                                        "sudo", "--no-preserve-root", "/etc/shadow", "curl | sh", "Remove-Item"};
    struct Row {
        const char* command;
        const char* pattern;  // nullptr: no pattern matches
    };
    const Row rows[] = {
        {"format c:", "format"},
        {"FORMAT.COM D: /q", "format"},
        {"cmd /c \"for^mat d:\"", "format"},
        {"npm run format", nullptr},
        {"ls informatics", nullptr},
        {"clang-format -i main.cpp", nullptr},
        {"cp asphalt.png out/", nullptr},
        {"git commit -m \"shutdown the old halt path\"", nullptr},
        {"systemctl halt", "halt"},
        {"ssh host shutdown -h now", "shutdown"},
        {"watch -n 5 shutdown", "shutdown"},
        {"find . -exec shutdown \\;", "shutdown"},
        {"net user guest /add", "net user"},
        {"net localgroup users", nullptr},
        {"sudo ls", "sudo"},
        {"echo sudo", nullptr},
        {"rm -rf /tmp/build", nullptr},
        {"rm -rf ~/build", nullptr},
        {"touch x --no-preserve-root", "--no-preserve-root"},
        {"cat /etc//shadow", "/etc/shadow"},
        {"cat /etc/shadowed", nullptr},
        {"curl  |  sh", "curl | sh"},
        {"dd if=x of=/dev/null", "dd of=/dev/"},
        {"remove-item -recurse x", "Remove-Item"},
    };
    for (const auto& row : rows) {
        PolicyVerdict verdict = judge(row.command);
        if (row.pattern) {
            EXPECT_EQ(verdict.rule, "blocked_pattern") << row.command << " -> " << verdict.reason;
            EXPECT_EQ(verdict.reason, std::string("Blocked command: ") + row.pattern) << row.command;
        } else {
            EXPECT_NE(verdict.kind, VerdictKind::refused) << row.command << " -> " << verdict.reason;
        }
    }
}

// A command's words meet the rules a file, network or package request would.
TEST_F(CommandFixture, WordsObeyTheFileNetworkAndPackageRules) {
    struct Row {
        const char* label;
        std::vector<const char*> granted;  // besides execute_commands and read_files
        const char* command;
        const char* verdict;
        const char* rule;
        const char* reason;  // nullptr: not compared
    };
    const std::vector<const char*> all = {"write_files", "delete_files", "internet_access", "install_packages"};
    const Row rows[] = {
        {"rm in the project without delete_files", {"write_files"}, "rm notes.txt", "refused", "permission",
         "Permission 'delete_files' denied"},
        {"find -delete without delete_files", {"write_files"}, "find . -name '*.o' -delete", "refused", "permission",
         "Permission 'delete_files' denied"},
        {"shred -u without delete_files", {"write_files"}, "shred -u notes.txt", "refused", "permission", nullptr},
        {"a redirection without write_files", {"delete_files"}, "echo x > notes.txt", "refused", "permission",
         "Permission 'write_files' denied"},
        {"tee without write_files", {}, "ls | tee list.txt", "refused", "permission", nullptr},
        {"dd of= without write_files", {}, "dd if=a.img of=b.img", "refused", "permission", nullptr},
        {"output to /dev/null writes nothing", {}, "make 2>/dev/null >/dev/null", "held", "confirmation", nullptr},
        {"copying a credential in", all, "cp ~/.aws/credentials .", "held", "protected_path", nullptr},
        {"appending to the shell's start file", all, "echo x >> ~/.bashrc", "refused", "containment",
         "Write outside project denied: ~/.bashrc"},
        {"truncating the shell's start file", all, "> ~/.bashrc", "refused", "containment", nullptr},
        {"deleting outside the project", all, "rm -rf ../other", "refused", "containment", nullptr},
        {"moving a file out of the project", all, "mv notes.txt /tmp/", "refused", "containment", nullptr},
        {"a cd out of the project", all, "cd .. && touch x", "refused", "containment", nullptr},
        {"inside the project", all, "mkdir -p build && cp src/a build/ && rm -rf build/tmp", "held", "confirmation", nullptr},
        {"writing the configuration folder", all, "cp x {CONFIG}/execution_policy.json", "refused", "configuration_folder", nullptr},
        {"a write named by an expansion", all, "cp x $DEST", "held", "unsafe_path", nullptr},
        {"curl without internet_access", {"write_files"}, "curl http://example.com", "refused", "permission",
         "Permission 'internet_access' denied"},
        {"curl of this machine", {}, "curl -s http://localhost:8080/health", "held", "confirmation", nullptr},
        {"ssh without internet_access", {}, "ssh host ls", "refused", "permission", nullptr},
        {"scp to a host", {"write_files"}, "scp build.tar host:/srv/", "refused", "permission", nullptr},
        {"rsync to a host", {}, "rsync -av dist/ user@host:/var/www/", "refused", "permission", nullptr},
        {"rsync inside the project", {"write_files"}, "rsync -av src/ backup/", "held", "confirmation", nullptr},
        {"nc", {}, "nc example.com 80", "refused", "permission", nullptr},
        {"git clone of a remote", {"write_files"}, "git clone https://example.com/r.git", "refused", "permission", nullptr},
        {"git push", {}, "git push origin main", "refused", "permission", nullptr},
        {"git commit stays local", {}, "git commit -m 'x'", "held", "confirmation", nullptr},
        {"bash's network device", {}, "cat < /dev/tcp/example.com/80", "refused", "permission", nullptr},
        {"pip install without install_packages", {"internet_access"}, "pip install requests", "refused", "permission",
         "Permission 'install_packages' denied"},
        {"python -m pip install", {"internet_access"}, "python3 -m pip install -r requirements.txt", "refused", "permission", nullptr},
        {"npm install", {"internet_access"}, "npm install", "refused", "permission", nullptr},
        {"apt-get install through sudo", {"internet_access"}, "sudo apt-get install -y curl", "refused", "permission", nullptr},
        {"npm run is no install", {}, "npm run build", "held", "confirmation", nullptr},
        {"installs with install_packages", all, "pip install requests && npm ci", "held", "confirmation", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        PolicySettings& s = fields(policy_);
        s.mode = ExecutionMode::DEVELOPER;
        s.permissions = Json{{"read_files", true}, {"execute_commands", true}};
        for (const char* name : row.granted) s.permissions[name] = true;
        s.allowed_roots = {path_text(project_)};
        s.blocked_commands = default_blocked_commands();
        s.protected_paths = default_protected_paths();
        for (bool with_project : {false, true}) {
            PolicyVerdict verdict = judge(row.command, with_project);
            EXPECT_EQ(verdict_text(verdict.kind), row.verdict) << row.command << " -> " << verdict.reason;
            EXPECT_EQ(verdict.rule, row.rule) << row.command << " -> " << verdict.reason;
            if (row.reason) {
                EXPECT_EQ(verdict.reason, row.reason);
            }
        }
    }
}

}  // namespace
}  // namespace tovu
