// tovu conversations new [TITLE] | list; tovu messages add | list
#include "cli/cli_support.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {
namespace {

GroupRegistrar conversations(30, [](CLI::App& app) {
    auto* group = app.add_subcommand("conversations", "Conversations");
    group->require_subcommand(1);

    auto* create = group->add_subcommand("new", "Start a conversation");
    static std::optional<std::string> title;
    create->add_option("TITLE", title, "Title (default \"New Conversation\")");
    create->callback([] { print_json(Json{{"id", get_sdk().conversations->new_conversation(title)}}); });

    group->add_subcommand("list", "List conversations, newest first")->callback([] {
        print_json(get_sdk().conversations->list_conversations());
    });
});

GroupRegistrar messages(31, [](CLI::App& app) {
    auto* group = app.add_subcommand("messages", "Messages of a conversation");
    group->require_subcommand(1);

    auto* add = group->add_subcommand("add", "Store a message");
    static std::string conversation_id, role, content;
    add->add_option("CONVERSATION_ID", conversation_id)->required();
    add->add_option("ROLE", role)->required();
    add->add_option("CONTENT", content)->required();
    add->callback([] { print_result(get_sdk().conversations->add_message(conversation_id, role, content)); });

    auto* list = group->add_subcommand("list", "List a conversation's messages, oldest first");
    static std::string list_id;
    list->add_option("CONVERSATION_ID", list_id)->required();
    list->callback([] { print_json(get_sdk().conversations->get_messages(list_id)); });
});

}  // namespace
}  // namespace tovu::cli
