// tovu context pack TEXT [--project PATH] [--hot FILE] [--conversation ID]
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/context/context_pack.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {

void add_context_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("context", "Context packs sent with requests to the Orvix service");
    group->require_subcommand(1);

    auto* pack = group->add_subcommand("pack", "Print the context pack that a request would carry");
    struct PackArgs {
        std::string text;
        std::optional<std::string> project, hot, conversation;
    };
    auto args = std::make_shared<PackArgs>();
    pack->add_option("TEXT", args->text, "The request")->required();
    pack->add_option("--project", args->project, "Project folder, sent as {\"path\": PATH}");
    pack->add_option("--hot", args->hot, "Hot cache page; taken only when the file exists");
    pack->add_option("--conversation", args->conversation, "Conversation whose stored messages are digested");
    pack->callback([&context, args] {
        const auto& [text, project, hot, conversation] = *args;
        if (project && project->empty()) throw UsageError("--project needs a folder path");
        if (hot && hot->empty()) throw UsageError("--hot needs a file path");
        if (conversation && conversation->empty()) throw UsageError("--conversation needs a conversation id");

        Json project_map = project ? Json{{"path", path_text(path_argument(*project))}} : Json::object();
        std::optional<std::string> hot_path;
        std::error_code ec;
        if (hot && std::filesystem::exists(path_argument(*hot), ec)) hot_path = path_text(path_argument(*hot));
        Json rows = nullptr;
        if (conversation) {
            if (!context.set_up()) throw Error("no conversation with the id " + *conversation);
            require_conversation(context, *conversation);
            rows = context.sdk().conversations->recent_messages(*conversation, kRecentMessagesInContext);
        }

        ContextPack built = build_context_pack({.user_request = text,
                                                .project = std::move(project_map),
                                                .vault_hot_path = hot_path,
                                                .message_rows = std::move(rows),
                                                .open_files = std::nullopt,
                                                .tool_results = nullptr,
                                                .budget = nullptr});
        context.print_json(built.to_pc_context());
    });
}

}  // namespace tovu::cli
