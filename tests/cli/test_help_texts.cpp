// Every argument and option of every `tovu` command is described, and arguments that take one of
// a few values list them in the help text.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli.hpp"
#include "cli/command_table.hpp"

namespace tovu::cli {
namespace {

TEST(HelpTexts, EveryArgumentIsDescribedAndAllowedValuesAreListed) {
    std::ostringstream out, err;
    std::istringstream in;
    CommandContext context(out, err, in);
    CLI::App app{"tovu", "tovu"};
    for (GroupSetup setup : command_groups()) setup(app, context);

    std::vector<std::string> undescribed;
    std::size_t commands = 0;
    const auto visible = [](const CLI::App*) { return true; };
    for (const CLI::App* group : app.get_subcommands(visible)) {
        if (group->get_description().empty()) undescribed.push_back(group->get_name());
        for (const CLI::App* command : group->get_subcommands(visible)) {
            ++commands;
            const std::string where = group->get_name() + " " + command->get_name();
            if (command->get_description().empty()) undescribed.push_back(where);
            for (const CLI::Option* option : command->get_options()) {
                // An empty group hides an option from the help on purpose.
                if (option->get_group().empty()) continue;
                if (option->get_description().empty()) undescribed.push_back(where + " " + option->get_name());
            }
        }
    }
    EXPECT_GT(commands, 30u);
    EXPECT_TRUE(undescribed.empty()) << ::testing::PrintToString(undescribed);

    struct Allowed {
        std::vector<std::string> command;
        std::vector<std::string> values;
    };
    for (const Allowed& allowed : std::vector<Allowed>{{{"messages", "add"}, {"user", "assistant"}}}) {
        std::vector<std::string> args = allowed.command;
        args.push_back("--help");
        const CliOutcome help = run_cli_captured(args);
        EXPECT_EQ(help.exit_code, 0);
        for (const std::string& value : allowed.values) {
            EXPECT_NE(help.out.find(value), std::string::npos) << value << " missing from\n" << help.out;
        }
    }
}

// The program's own options, which sit outside the groups, are described in the help too.
TEST(HelpTexts, TheTopLevelHelpDescribesTheProgramsOwnOptions) {
    const CliOutcome help = run_cli_captured({"--help"});
    ASSERT_EQ(help.exit_code, 0);
    for (const char* line : {"--config-dir", "The configuration folder itself", "--compact", "--version"}) {
        EXPECT_NE(help.out.find(line), std::string::npos) << line << " missing from\n" << help.out;
    }
    EXPECT_EQ(help.out.find("--command-table"), std::string::npos);
}

// A run that names its command sets up only the group found for that name, so the names must be
// the very commands each group adds: a name given to the wrong group would leave its command
// unknown.
TEST(HelpTexts, EachTopLevelCommandIsFoundInTheGroupThatAddsIt) {
    std::ostringstream out, err;
    std::istringstream in;
    CommandContext context(out, err, in);
    std::size_t names = 0;
    for (GroupSetup setup : command_groups()) {
        CLI::App alone{"tovu", "tovu"};
        setup(alone, context);
        for (const CLI::App* command : alone.get_subcommands([](const CLI::App*) { return true; })) {
            ++names;
            EXPECT_EQ(groups_adding(command->get_name()), std::vector<GroupSetup>{setup}) << command->get_name();
        }
    }
    EXPECT_GT(names, 15u);
    EXPECT_TRUE(groups_adding("nonsense").empty());
}

}  // namespace
}  // namespace tovu::cli
