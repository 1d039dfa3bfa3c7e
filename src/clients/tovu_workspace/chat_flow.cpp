/*
 * Carries one chat request from the typed text to a stored answer and reports the steps to the
 * view. _send and retry both go through guarded_send, which sets up the per-send state and turns
 * exceptions into outcomes, while send_steps does the work in order: request, ask, answer, tool
 * loop, hot page. The loop calls back into run_action and round_context, which share cancel_,
 * round_ and the current ids with the send, so two sends on one object must not overlap.
 * unanswered_ carries a stored request over a failed send to retry.
 */
#include "clients/tovu_workspace/chat_flow.hpp"

#include <ostream>

#include "clients/tovu_workspace/orvix_client.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/context/context_pack.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/store/legacy_import.hpp"
#include "tovu_client_sdk/vault/manager.hpp"

namespace tovu {
namespace {

std::optional<std::string> optional_id(const std::string& id) {
    if (id.empty()) return std::nullopt;
    return id;
}

// A reply without a numeric `_http_status` counts as 200 and so passes the check for 400 and above
// in send_steps. A fractional number is truncated: 404.0 gives 404.
long http_status_of(const Json& reply) {
    auto found = reply.find("_http_status");
    if (found == reply.end() || found->is_null()) return 200;
    if (found->is_number_integer()) return found->get<long>();
    if (found->is_number()) return static_cast<long>(found->get<double>());
    return 200;
}

}  // namespace

ChatFlow::ChatFlow(TOVUClientSDK& sdk_, ChatView& view) : sdk(sdk_), store(sdk_.store), view_(view) {
    auto auth = sdk.auth;
    orvix = std::make_unique<OrvixHttpClient>(OrvixHttpClientOptions{
        .server_url = sdk.get_server_url(),
        .token_getter = [auth] { return auth->get_access_token(); },
    });
    // No conversation, project or module id and never a confirmation: whatever needs one is refused
    // by the tool runner and reported back to the service as a failed action.
    orvix_loop = std::make_unique<OrvixClient>(OrvixClientOptions{
        .http = *orvix,
        .tool_executor = [this](const std::string& tool, const Json& parameters, const CancelHandle& cancel) {
            return run_action(tool, parameters, cancel);
        },
    });
}

// Defined here because the header merely forward-declares OrvixClient, and destroying its
// unique_ptr needs the complete type.
ChatFlow::~ChatFlow() = default;

void ChatFlow::_init_database(TOVUClientSDK& sdk, std::ostream& out) {
    try {
        sdk.store->ensure_db_exists();
    } catch (const std::exception& e) {
        out << "Database init error: " << e.what() << "\n";
        // The second attempt goes through config_dir instead of the store object. Its failure is
        // written out too, so a std::exception from either attempt does not reach the caller.
        try {
            ensure_shared_store_ready(sdk.config_dir);
        } catch (const std::exception& retry) {
            out << "Database init retry failed: " << retry.what() << "\n";
        }
    }
    out.flush();
}


bool ChatFlow::_ensure_auth() {
    if (sdk.auth->is_authenticated()) return true;
    sdk.auth->interactive_login();
    return sdk.auth->is_authenticated();
}

Json ChatFlow::_build_pc_context(const std::string& user_text) {
    fs::path hot = sdk.vault->global_vault_path() / "wiki" / "hot.md";
    Json rows = conversation_.empty() ? Json::array() : sdk.conversations->get_messages(conversation_);
    Json project = project_.empty() ? Json::object() : Json{{"path", project_}};
    std::error_code ec;
    std::optional<std::string> hot_path;
    if (fs::exists(hot, ec)) hot_path = path_text(hot);
    ContextPack pack = build_context_pack({
        .user_request = user_text,
        .project = project,
        .vault_hot_path = hot_path,
        .message_rows = rows,
    });
    return pack.to_pc_context();
}

// The first key with a non-empty value wins, so an empty `final_answer` beside a filled `answer`
// yields the latter. When none is filled, the reply itself is shown as JSON, cut to
// kAnswerJsonChars.
std::string ChatFlow::_extract_answer_text(const Json& result) {
    if (!result.is_object()) return to_text(result);
    for (const char* key : {"final_answer", "answer", "response", "leader_answer"}) {
        auto found = result.find(key);
        if (found != result.end() && !is_empty(*found)) return to_text(*found);
    }
    return utf8_prefix(to_column_json(result), kAnswerJsonChars);
}

std::string ChatFlow::_meta_line(const Json& result) {
    if (!result.is_object()) return "";
    std::string rounds = "?";
    auto meta = result.find("orchestration_meta");
    if (meta != result.end() && !is_empty(*meta) && meta->is_object() && meta->contains("rounds_executed")) {
        rounds = to_text((*meta)["rounds_executed"]);
    }
    // `result` is const, and operator[] on a const Json requires the key to exist; the contains
    // test keeps an absent key from reaching it.
    auto member = [&](const char* key) { return to_text(result.contains(key) ? result[key] : Json(nullptr)); };
    return "rounds_executed=" + rounds + " specialist=" + member("best_specialist_id") + " | credits=" +
           member("credits_remaining");
}

std::string ChatFlow::_hot_summary(const std::string& answer) {
    // An answer of exactly 1200 characters is returned whole; one of 1300 becomes its first 1200
    // plus the ellipsis.
    if (utf8_length(answer) <= kHotSummaryChars) return answer;
    return utf8_prefix(answer, kHotSummaryChars) + "\u2026";
}

std::vector<std::pair<std::string, std::string>> ChatFlow::chat_history() {
    std::vector<std::pair<std::string, std::string>> lines;
    if (conversation_.empty()) return lines;
    for (const auto& message : sdk.conversations->get_messages(conversation_)) {
        std::string role = message.contains("role") && !message["role"].is_null() ? to_text(message["role"]) : "user";
        std::string content =
            message.contains("content") && !message["content"].is_null() ? to_text(message["content"]) : "";
        lines.emplace_back(role, role + ": " + content + "\n\n");
    }
    return lines;
}

std::string ChatFlow::chat_history_text() {
    std::string text;
    for (const auto& [role, line] : chat_history()) text += line;
    return text;
}

std::string ChatFlow::action_summary(const std::string& tool, const Json& parameters) {
    // The order of the keys is their precedence: a tool `run` with both a `path` and the `command`
    // "ls" gives "run ls". Parameters that are not an object match nothing and leave the bare tool
    // name.
    for (const char* key : {"command", "path", "file", "target", "url"}) {
        auto found = parameters.is_object() ? parameters.find(key) : parameters.end();
        if (found != parameters.end() && !is_empty(*found)) return tool + " " + to_text(*found);
    }
    return tool;
}

SendOutcome ChatFlow::_send(const std::string& compose_text, const CancelHandle& cancel) {
    std::string text = trim(compose_text);
    if (text.empty()) return SendOutcome::Nothing;
    return guarded_send(text, true, cancel);
}

SendOutcome ChatFlow::retry(const CancelHandle& cancel) {
    if (unanswered_.empty()) return SendOutcome::Nothing;
    return guarded_send(unanswered_, false, cancel);
}

SendOutcome ChatFlow::guarded_send(const std::string& text, bool store_request, const CancelHandle& cancel) {
    // Both are set before the steps start because the loop's callbacks read them; the handle is
    // dropped again on either way out.
    cancel_ = cancel;
    round_ = 1;
    try {
        SendOutcome outcome = send_steps(text, store_request);
        cancel_.reset();
        return outcome;
    } catch (const std::exception& e) {
        // A wait woken by Stop may end in a transport error rather than CancelledError.
        bool stopped = dynamic_cast<const CancelledError*>(&e) != nullptr || (cancel_ && cancel_->cancelled());
        // Dropped after `stopped` has looked at it; the other order would lose the cancelled state
        // and report a stop as a failure.
        cancel_.reset();
        if (stopped) {
            unanswered_.clear();
            view_.append_turn(Turn::Note, "", kStoppedLine, "");
            view_.stopped();
            return SendOutcome::Stopped;
        }
        view_.report_failure(e.what());
        return SendOutcome::Failed;
    }
}

Json ChatFlow::run_action(const std::string& tool, const Json& parameters, const CancelHandle& cancel) {
    if (cancel) cancel->throw_if_cancelled();
    view_.progress("Round " + std::to_string(round_) + " of " + std::to_string(kMaxToolRounds) + ": " +
                   action_summary(tool, parameters));
    // The ids make the rows of the request's conversation and project findable, and the folder
    // bounds the project's writes.
    RunToolOptions options;
    options.conversation_id = optional_id(conversation_);
    if (!project_.empty()) {
        options.project_id = _uid_for_path(normal_path(project_));
        options.project_folder = project_;
    }
    options.cancel = cancel;
    options.approver = approver_;
    return sdk.tools->run_tool(tool, parameters, options);
}

// Called by the loop once per round, right before the round's continue.
Json ChatFlow::round_context(const std::string& text) {
    if (cancel_) cancel_->throw_if_cancelled();
    Json pack = _build_pc_context(text);
    view_.progress("Round " + std::to_string(round_) + " of " + std::to_string(kMaxToolRounds) + ": " + kWaitingStep);
    // Counted up after this round's progress line, so the next reply's actions show the next
    // number: the ask's actions and the wait after them are round 1, the actions from the first
    // continue are round 2.
    ++round_;
    return pack;
}

// With `store_request` false, sign-in, conversation creation and storing are skipped, because the
// failed send had already got past them, and the steps begin at the ask.
SendOutcome ChatFlow::send_steps(const std::string& text, bool store_request) {
    auto check = [this] {
        if (cancel_) cancel_->throw_if_cancelled();
    };
    check();
    if (store_request) {
        if (!_ensure_auth()) {
            view_.warn(kNotSignedInTitle, kNotSignedInText);
            return SendOutcome::NotSignedIn;
        }
        if (conversation_.empty()) {
            conversation_ = sdk.conversations->new_conversation();
            view_.conversations_changed();
        }
        // Cleared before the new request is stored: if add_message throws, retry finds nothing
        // instead of resending an older request.
        unanswered_.clear();
        sdk.conversations->add_message(conversation_, "user", text);
        view_.append_turn(Turn::User, "You: ", text, "\n");
    }
    // Until an answer is stored, a failure leaves the request for a retry.
    unanswered_ = text;
    check();
    view_.progress(kWaitingStep);

    Json reply = orvix->ask(text, {.pc_context = _build_pc_context(text),
                                   .conversation_id = optional_id(conversation_),
                                   .num_rounds = 3,
                                   .specialist_ids = std::nullopt,
                                   .timeout = kOrvixDefaultTimeoutSeconds,
                                   .cancel = cancel_});
    // An answer that arrives after Stop is not wanted any more: it is neither shown nor stored.
    check();
    long status = http_status_of(reply);
    if (status >= 400) {
        // An error status settles the request: it stays in the conversation, but retry has nothing
        // to resend.
        unanswered_.clear();
        view_.append_chat("[API error " + std::to_string(status) + "] " + to_text(reply) + "\n\n");
        view_.clear_input();
        return SendOutcome::ApiError;
    }

    std::string answer = _extract_answer_text(reply);
    view_.set_meta(_meta_line(reply));
    view_.append_turn(Turn::Assistant, "TOVU: ", answer, "\n\n");
    // Stored before the tool loop, so an error or a stop in a later round does not lose the
    // answer, and retry then does nothing because unanswered_ is empty again.
    sdk.conversations->add_message(conversation_, "assistant", answer);
    unanswered_.clear();

    Json final_reply = orvix_loop->multi_round({
        .original_query = text,
        .initial_answer = answer,
        .initial_result = reply,
        .conversation_id = optional_id(conversation_),
        .build_pc_context = [this, text] { return round_context(text); },
        .max_iterations = kMaxToolRounds,
        .cancel = cancel_,
    });
    // When the first reply suggests no actions, multi_round hands that reply back, so an
    // `analysis` in it is shown here too. The text is shown but not added to the conversation's
    // messages.
    auto analysis = final_reply.find("analysis");
    if (analysis != final_reply.end() && !is_empty(*analysis)) {
        view_.append_turn(Turn::Assistant, "Continue analysis:\n", to_text(*analysis), "\n\n");
    }

    // The page gets the first answer rather than the analysis, and a failure to write it leaves
    // the outcome at Answered.
    try {
        sdk.vault->update_hot(sdk.vault->global_vault_path(), _hot_summary(answer));
    } catch (const std::exception&) {
        // The hot cache is a convenience for the next request; the answer is already stored.
    }
    view_.clear_input();
    return SendOutcome::Answered;
}

}  // namespace tovu
