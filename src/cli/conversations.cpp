// tovu conversations new [TITLE] | list; tovu messages add | list
#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {

void add_conversations_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("conversations", "Conversations");
    group->require_subcommand(1);

    auto* create = group->add_subcommand("new", "Start a conversation");
    auto title = std::make_shared<std::optional<std::string>>();
    create->add_option("TITLE", *title, "Title (default \"New Conversation\")");
    create->callback([&context, title] {
        context.print_json(Json{{"id", context.sdk().conversations->new_conversation(*title)}});
    });

    group->add_subcommand("list", "List conversations, newest first")->callback([&context] {
        if (context.print_empty_unless_set_up(Json::array())) return;
        auto& conversations = *context.sdk().conversations;
        context.print_json_stream([&](JsonStreamWriter& out) { conversations.write_conversations(out); });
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
    add->add_option("ROLE", args->role, "Who speaks: user or assistant")
        ->required()
        ->check(CLI::IsMember({"user", "assistant"}));
    add->add_option("CONTENT", args->content, "The message's text; - reads it from standard input")->required();
    add->callback([&context, args] {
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
        context.print_json_stream([&](JsonStreamWriter& out) { conversations.write_messages(*list_id, out); });
    });
}

}  // namespace tovu::cli
