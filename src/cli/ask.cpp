// tovu ask: one request through the same chat flow as the window's Send button.
//
// Standard output: one JSON document, {"conversation_id", "answer", "meta", "analysis",
// "final_answer"} (the answer the request ended with: the one after the tool rounds, else the
// first); the chat
// lines as the window appends them go to standard error, with the warnings and failures. Exit 1
// when the request got no answer.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>

#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "cli/terminal_approver.hpp"
#include "clients/tovu_workspace/chat_flow.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {
namespace {

struct AskArgs {
    std::string text;
    std::optional<std::string> conversation;
    std::optional<std::string> project;
    std::string approve;  // "never", "ask" or "" (ask when run from a terminal)
};

// Shows the chat on standard error and keeps the answer and the analysis for the JSON document.
class ConsoleChatView final : public ChatView {
public:
    explicit ConsoleChatView(std::ostream& err) : err_(err) {}

    void append_chat(const std::string& text) override { err_ << text << std::flush; }
    void append_turn(Turn turn, const std::string& prefix, const std::string& body, const std::string& suffix) override {
        // The first answer stays the answer; one after the tool rounds is the final one.
        if (turn == Turn::Assistant) (answer ? final_answer : answer) = body;
        if (turn == Turn::Analysis) analysis = body;
        append_chat(prefix + body + suffix);
    }
    void set_meta(const std::string& line) override { meta = line; }
    void warn(const std::string& title, const std::string& text) override {
        // The missing sign-in is told in the failure's own message, in the shell's terms.
        if (text == kNotSignedInText) return;
        err_ << title << ": " << text << std::endl;
    }
    // Kept for the failure's document, which says it on standard error too.
    void report_failure(const std::string& message) override { failure = message; }
    void not_answered(const std::string& why, const std::string& /*details*/) override { reason = why; }

    std::optional<std::string> answer;
    std::optional<std::string> analysis;
    std::optional<std::string> final_answer;
    std::string meta;
    std::string failure;
    std::string reason;

private:
    std::ostream& err_;
};

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Held actions are asked about on the terminal when there is one; an explicit request to ask
// without a terminal is a usage error rather than a silent "no".
std::unique_ptr<Approver> approver_for(const std::string& approve) {
    if (approve == "never") return nullptr;
    if (approve == "ask") {
        auto approver = open_terminal_approver();
        if (!approver) throw UsageError("--approve ask needs a terminal (/dev/tty), and there is none");
        return approver;
    }
    if (!::isatty(STDIN_FILENO)) return nullptr;
    return open_terminal_approver();
}

// The document of a request: the conversation it went to, the answers and the meta line.
Json ask_result(const std::optional<std::string>& conversation, const ConsoleChatView& view) {
    return Json{{"conversation_id", conversation ? Json(*conversation) : Json(nullptr)},
                {"answer", text_or_null(view.answer)},
                {"meta", view.meta.empty() ? Json(nullptr) : Json(view.meta)},
                {"analysis", text_or_null(view.analysis)},
                {"final_answer", text_or_null(view.final_answer ? view.final_answer : view.answer)}};
}

// The window's sign-in warning says nothing a shell user can act on: this says what to do and
// where the tokens go.
std::string not_signed_in_message(const fs::path& folder) {
    return "not signed in: no usable access token in " + path_text(folder) + "; " + sign_in_hint(folder);
}

std::string ask_failure_message(SendOutcome outcome, const ConsoleChatView& view, const TOVUClientSDK& sdk) {
    if (outcome == SendOutcome::NotSignedIn) return not_signed_in_message(sdk.config_dir);
    if (!view.failure.empty()) return view.failure;
    if (outcome == SendOutcome::ApiError) {
        return "the assistant service at " + sdk.get_server_url() + " answered with an error" +
               (view.reason.empty() ? "" : ": " + view.reason);
    }
    if (outcome == SendOutcome::Stopped) return "the request was stopped";
    return "the request got no answer";
}

void run_ask(CommandContext& context, const AskArgs& args) {
    std::unique_ptr<Approver> approver = approver_for(args.approve);
    // Without a sign-in a new folder is not set up for a request that cannot be sent.
    if (!context.set_up() && context.reading_auth()->access_token_state().token.empty()) {
        context.print_failure(ask_result(std::nullopt, ConsoleChatView(context.err())), not_signed_in_message(context.config_dir()));
        return;
    }
    TOVUClientSDK& sdk = context.sdk();
    // The database check's messages would break the output's shape; they go with the warnings.
    ChatFlow::_init_database(sdk, context.err());
    ConsoleChatView view(context.err());
    ChatFlow flow(sdk, view);
    flow.set_approver(approver.get());
    // A request reads the hot cache page only: an existing vault is left as it is (no walk over
    // its notes, no registration queued again); a missing one is made, with nothing in it to sweep.
    std::error_code ec;
    if (!fs::is_directory(sdk.vault->global_vault_path(), ec)) {
        try {
            sdk.vault->init_global({.sweep_temps = false});
        } catch (const std::exception&) {
            // As in the window: without a global vault the request only lacks the hot cache page.
        }
    }
    if (args.conversation) {
        require_conversation(context, *args.conversation);
        flow.set_current_conversation(*args.conversation);
    }
    if (args.project) flow.set_current_project(path_text(path_argument(*args.project)));

    SendOutcome outcome = flow._send(args.text);
    if (!view.meta.empty()) context.err() << view.meta << "\n";
    Json result = ask_result(flow.current_conversation().empty() ? std::nullopt : std::optional(flow.current_conversation()), view);
    if (outcome == SendOutcome::Answered) {
        context.print_json(result);
    } else {
        context.print_failure(std::move(result), ask_failure_message(outcome, view, sdk));
    }
}

}  // namespace

void add_ask_command(CLI::App& app, CommandContext& context) {
    auto* cmd = app.add_subcommand("ask", "Send one request to the assistant, as the window's Send button does");
    auto args = std::make_shared<AskArgs>();
    cmd->add_option("TEXT", args->text, "The request")->required();
    cmd->add_option("--conversation", args->conversation, "Id of the conversation to continue (default: a new one)");
    cmd->add_option("--project", args->project, "Project folder that the request is about");
    cmd->footer("Examples:\n  tovu ask \"What does src/main.cpp do?\" --project ~/code/demo\n"
                "  tovu ask \"And the tests?\" --conversation ID --approve never");
    cmd->add_option("--approve", args->approve,
                    "Held actions: ask on the terminal, or never run them (default: ask when run from a terminal)")
        ->check(CLI::IsMember({"never", "ask"}));
    cmd->callback([&context, args] {
        if (trim(args->text).empty()) throw UsageError("TEXT is blank");
        if (args->conversation && args->conversation->empty()) throw UsageError("--conversation is empty");
        run_ask(context, *args);
    });
}

}  // namespace tovu::cli
