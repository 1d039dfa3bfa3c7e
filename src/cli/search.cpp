// tovu search TEXT [--notes|--chats] [--limit N]
#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {

// Searches notes, messages or both for the given words and prints one JSON document with the
// query, the scope and the matches in the order the search returned them. Usage errors are raised
// before the folder's state is looked at, so a blank text is refused even where nothing is set up.
void add_search_command(CLI::App& app, CommandContext& context) {
    auto* cmd = app.add_subcommand("search", "Find notes and messages that hold every word of TEXT, best first");
    struct SearchArgs {
        std::string text;
        bool notes = false;
        bool chats = false;
        int limit = 20;
    };
    auto args = std::make_shared<SearchArgs>();
    cmd->add_option("TEXT", args->text, "The words to find (letter case and accents ignored)")->required();
    auto* notes = cmd->add_flag("--notes", args->notes, "Only notes of the vaults");
    // Giving both flags is a parse error, so the scope tests below never have to choose between
    // them.
    cmd->add_flag("--chats", args->chats, "Only messages of the conversations")->excludes(notes);
    cmd->add_option("--limit", args->limit, "How many matches at most (default 20)");
    cmd->footer("Examples:\n  tovu search \"release checklist\"\n  tovu search deploy --chats --limit 5");
    cmd->callback([&context, args] {
        if (trim(args->text).empty()) throw UsageError("TEXT is blank");
        // Zero passes this check and goes on to the search as the limit.
        if (args->limit < 0) throw UsageError("--limit must not be negative");
        // The same tests pick the SearchScope below; the two must stay in step, or the printed
        // scope would differ from the one searched.
        const char* scope = args->notes ? "notes" : args->chats ? "chats" : "all";
        // Built before the set-up check because it doubles as the empty answer: scripts find the
        // same three keys either way.
        Json document{{"query", args->text}, {"scope", scope}, {"results", Json::array()}};
        if (context.print_empty_unless_set_up(document)) return;
        const auto hits = context.sdk().search->search(
            {.text = args->text,
             .scope = args->notes ? SearchScope::Notes : args->chats ? SearchScope::Chats : SearchScope::All,
             .limit = args->limit});
        for (const SearchHit& hit : hits) document["results"].push_back(SearchIndex::to_json(hit));
        context.print_json(document);
    });
}

}  // namespace tovu::cli
