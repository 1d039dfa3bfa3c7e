// tovu conversations new [TITLE] | list | rename ID TITLE | delete ID; tovu messages add | list
#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {

// Registers the conversations and messages command groups on the parser; the work itself happens
// later, in the callbacks CLI11 runs once the matching subcommand is parsed. Argument values live
// in shared_ptr holders, because parsing fills them after these functions have returned and the
// callbacks read them after that. The list commands stream their JSON straight from the SDK's
// conversations object, while the others print one small result. Except for new, which goes
// straight to context.sdk(), the conversations commands ask first whether the folder is set up.
void add_conversations_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("conversations", "Conversations");
    group->require_subcommand(1);

    auto* create = group->add_subcommand("new", "Start a conversation");
    // The optional tells an omitted TITLE from a given one: without the argument it stays nullopt
    // and is passed on that way.
    auto title = std::make_shared<std::optional<std::string>>();
    create->add_option("TITLE", *title, "Title (default \"New Conversation\")");
    create->callback([&context, title] {
        context.print_json(Json{{"id", context.sdk().conversations->new_conversation(*title)}});
    });

    group->add_subcommand("list", "List conversations, newest first (deleted ones left out)")->callback([&context] {
        if (context.print_empty_unless_set_up(Json::array())) return;
        auto& conversations = *context.sdk().conversations;
        context.print_json_stream([&](JsonStreamWriter& out) { conversations.write_conversations(out); });
    });

    // Both strings sit in one holder, so the single shared_ptr captured by the callback keeps both
    // option targets alive.
    struct RenameArgs {
        std::string id, title;
    };
    auto* rename = group->add_subcommand("rename", "Give a conversation a new title");
    auto rename_args = std::make_shared<RenameArgs>();
    rename->add_option("ID", rename_args->id, "Id of a conversation that is not deleted")->required();
    rename->add_option("TITLE", rename_args->title, "The new title")->required();
    rename->footer("Example:\n  tovu conversations rename ID \"Release plan\"");
    rename->callback([&context, rename_args] {
        // Only the trimmed title is used from here on: "  Plan  " is passed on and printed as
        // "Plan", and a title of spaces alone is a usage error before the SDK is asked for.
        const std::string title = trim(rename_args->title);
        if (title.empty()) throw UsageError("TITLE is blank");
        // The order of the two tests matters: on a folder that is not set up the || stops before
        // context.sdk() is called, and the user gets the same message as for an unknown id.
        if (!context.set_up() || !context.sdk().conversations->rename_conversation(rename_args->id, title)) {
            throw Error("no conversation with the id " + rename_args->id);
        }
        context.print_json(Json{{"id", rename_args->id}, {"title", title}});
    });

    auto* remove = group->add_subcommand("delete", "Delete a conversation and its messages (marked deleted, not erased)");
    auto delete_id = std::make_shared<std::string>();
    remove->add_option("ID", *delete_id, "Id of a conversation that is not deleted")->required();
    remove->callback([&context, delete_id] {
        // As in rename, set_up() has to be tested first so that a delete on a folder that is not
        // set up never reaches the SDK.
        if (!context.set_up() || !context.sdk().conversations->delete_conversation(*delete_id)) {
            throw Error("no conversation with the id " + *delete_id);
        }
        context.print_json(Json{{"id", *delete_id}, {"deleted", true}});
    });
}

void add_messages_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("messages", "Messages of a conversation");
    group->require_subcommand(1);

    auto* add = group->add_subcommand("add", "Store a message");
    struct AddArgs {
        std::string conversation_id, role, content;
    };
    auto args = std::make_shared<AddArgs>();
    add->add_option("CONVERSATION_ID", args->conversation_id, "Id of an existing conversation")->required();
    // The check runs while the arguments are parsed, so the callback sees only these two values.
    // The match is exact: "User" is refused.
    add->add_option("ROLE", args->role, "Who speaks: user or assistant")
        ->required()
        ->check(CLI::IsMember({"user", "assistant"}));
    add->add_option("CONTENT", args->content, "The message's text; - reads it from standard input")->required();
    add->callback([&context, args] {
        // The content is resolved before the conversation id is checked, and add_message comes
        // last, so an error in either earlier step leaves nothing added.
        const std::string content = text_argument(context, args->content);
        require_conversation(context, args->conversation_id);
        context.print_result(context.sdk().conversations->add_message(args->conversation_id, args->role, content));
    });

    auto* list = group->add_subcommand("list", "List a conversation's messages, oldest first");
    auto list_id = std::make_shared<std::string>();
    list->add_option("CONVERSATION_ID", *list_id, "Id of an existing conversation")->required();
    list->callback([&context, list_id] {
        if (!context.set_up()) throw Error("no conversation with the id " + *list_id);
        require_conversation(context, *list_id);
        auto& conversations = *context.sdk().conversations;
        // The lambda holds references to the captured id and to the local conversations reference,
        // so it must not be kept beyond this callback.
        context.print_json_stream([&](JsonStreamWriter& out) { conversations.write_messages(*list_id, out); });
    });
}

}  // namespace tovu::cli
