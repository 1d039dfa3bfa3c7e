// Every argument and option of every `tovu` command is described, and arguments that take one of
// a few values list them in the help text.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/cli.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/command_split.hpp"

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

// The lines of a help footer that show a call: those indented below "Example:" or "Examples:".
std::vector<std::string> example_lines(const CLI::App& command) {
    std::vector<std::string> lines;
    std::istringstream footer(command.get_footer());
    bool examples = false;
    for (std::string line; std::getline(footer, line);) {
        if (line.starts_with("Example")) {
            examples = true;
        } else if (examples && line.starts_with("  ")) {
            lines.push_back(line.substr(2));
        } else {
            examples = false;
        }
    }
    return lines;
}

// Every command that takes arguments shows how it is called, and every example, of a command or
// of a group, is one the parser takes: its command exists, its options too, its values have
// their types and nothing required is missing. Nothing runs.
TEST(HelpTexts, EveryCommandWithArgumentsShowsExamplesThatParse) {
    std::ostringstream out, err;
    std::istringstream in;
    CommandContext context(out, err, in);
    CLI::App app{"tovu", "tovu"};
    // The program's own options, which an example may give before the group.
    std::string config_dir;
    bool compact = false;
    app.add_option("--config-dir", config_dir, "folder");
    app.add_flag("--compact", compact, "one line");
    for (GroupSetup setup : command_groups()) setup(app, context);
    add_group_examples(app);
    // Runs once the line is parsed and checked, before any command's own callback: nothing runs.
    struct Parsed {};
    app.parse_complete_callback([] { throw Parsed{}; });

    const auto every = [](const CLI::App*) { return true; };
    std::vector<std::string> without_examples;
    std::vector<std::string> examples;
    for (CLI::App* group : app.get_subcommands(every)) {
        for (const std::string& line : example_lines(*group)) examples.push_back(line);
        std::vector<CLI::App*> commands = group->get_subcommands(every);
        if (commands.empty()) commands = {group};
        for (CLI::App* command : commands) {
            const auto options = command->get_options();
            const bool takes_arguments = std::any_of(options.begin(), options.end(), [&](const CLI::Option* option) {
                return option != command->get_help_ptr();
            });
            const std::vector<std::string> lines = example_lines(*command);
            if (takes_arguments && lines.empty()) without_examples.push_back(command->get_parent()->get_name() + " " + command->get_name());
            if (command != group) examples.insert(examples.end(), lines.begin(), lines.end());
        }
    }
    EXPECT_TRUE(without_examples.empty()) << ::testing::PrintToString(without_examples);
    EXPECT_GT(examples.size(), 60u);

    for (const std::string& line : examples) {
        SCOPED_TRACE(line);
        // The call may sit in a pipeline, or take its input from a file.
        std::vector<std::string> words;
        for (const SimpleCommand& command : split_command(line, ShellDialect::posix).commands) {
            if (!command.words.empty() && command.words[0].text == "tovu") {
                for (const ShellWord& word : command.words) words.push_back(word.text);
            }
        }
        ASSERT_FALSE(words.empty());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        app.clear();
        EXPECT_THROW(app.parse(static_cast<int>(argv.size()), argv.data()), Parsed);
        EXPECT_FALSE(app.get_subcommands().empty());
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
