/*
 * Carries one chat request from the typed text to the stored answer. A send or a retry enters
 * through the guarded wrapper, which resets the state of the send and turns exceptions into an
 * outcome and messages for the view. The steps inside check the sign-in, store the request while
 * it travels, ask the service and show and store its answer. They then start the tool loop, which
 * calls back to run actions and to build the context of each round. The cancel handle, the round
 * counter and the unanswered request are members shared by these steps.
 */
#include "clients/tovu_workspace/chat_flow.hpp"

#include <future>
#include <ostream>
#include <utility>

#include "clients/tovu_workspace/orvix_client.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/context/context_pack.hpp"
#include "tovu_client_sdk/conversations.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/store/legacy_import.hpp"
#include "tovu_client_sdk/vault/manager.hpp"

namespace tovu {
namespace {

// The members hold an empty string for "no conversation" or "no project"; the calls outside expect
// an absent value for that.
std::optional<std::string> optional_id(const std::string& id) {
    if (id.empty()) return std::nullopt;
    return id;
}

// The status travels inside the reply. A reply without one, or with one that is not a number,
// counts as 200, so only an explicit number of 400 or more makes send_steps treat the reply as an
// error. A fractional 503.0 is read as 503.
long http_status_of(const Json& reply) {
    auto found = reply.find("_http_status");
    if (found == reply.end() || found->is_null()) return 200;
    if (found->is_number_integer()) return found->get<long>();
    if (found->is_number()) return static_cast<long>(found->get<double>());
    return 200;
}

// What an action worked on, as the person reading the chat knows it: the command itself, else the
// tool and what it names.
std::string action_words(const std::string& tool, const Json& parameters) {
    if (parameters.is_object()) {
        auto command = parameters.find("command");
        if (command != parameters.end() && !is_empty(*command)) return to_text(*command);
    }
    // Only a command is shown without the name of its tool; anything else falls back to the tool
    // and its target.
    return ChatFlow::action_summary(tool, parameters);
}

// Cuts at the first newline, or takes the whole text when there is none, and trims. The ellipsis
// comes on top of the limit: with a limit of 300, a line of 301 characters becomes 300 and the
// ellipsis.
std::string first_line(const std::string& text, std::size_t max_chars) {
    std::string line = trim(text.substr(0, text.find('\n')));
    if (utf8_length(line) <= max_chars) return line;
    return utf8_prefix(line, max_chars) + "\u2026";
}

// A map that is no object, a missing key and an empty value all give an empty string, so callers
// need a single test.
std::string member_text(const Json& map, const char* key) {
    if (!map.is_object()) return "";
    auto found = map.find(key);
    return found == map.end() || is_empty(*found) ? std::string() : to_text(*found);
}

// tool_step_line recognises the kind of refusal by these beginnings of the error text alone. If
// the runner's wording changes without them, a held or blocked action is reported as an ordinary
// failure.
constexpr const char* kHeldPrefix = "[REQUIRES CONFIRMATION]";
constexpr const char* kBlockedPrefix = "[POLICY BLOCKED] ";
constexpr std::size_t kReasonChars = 300;

}  // namespace

std::string api_error_text(const Json& reply) { return to_text(reply); }

std::string turn_label(const std::string& role) {
    if (role == "user") return kUserLabel;
    if (role == "assistant") return kAssistantLabel;
    // Any other role is shown under its own name, so "system" becomes "system: ".
    return role + ": ";
}

ChatFlow::ChatFlow(TOVUClientSDK& sdk_, ChatView& view) : sdk(sdk_), store(sdk_.store), view_(view) {
    auto auth = sdk.auth;
    // The HTTP client is made first because the loop below keeps a reference to it. The callbacks
    // of both capture this object, so it has to stay in place while they can run.
    orvix = std::make_unique<OrvixHttpClient>(OrvixHttpClientOptions{
        .server_url = sdk.get_server_url(),
        .token_getter =
            [this, auth](const CancelHandle& cancel) {
                // Hands out the token that _ensure_auth has just fetched, once: exchange empties
                // the member, so the first request does not fetch a token again and later ones ask
                // for a current token.
                if (!checked_token_.empty()) return std::exchange(checked_token_, std::string());
                return auth->get_access_token(cancel);
            },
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

ChatFlow::~ChatFlow() = default;

// Does not pass on a standard exception: a failure is written to the stream and followed by one
// more attempt, which prepares the shared store in the same configuration folder. If that works,
// only the first error has been printed.
void ChatFlow::_init_database(TOVUClientSDK& sdk, std::ostream& out) {
    try {
        sdk.store->ensure_db_exists();
    } catch (const std::exception& e) {
        out << "Database init error: " << e.what() << "\n";
        try {
            ensure_shared_store_ready(sdk.config_dir);
        } catch (const std::exception& retry) {
            out << "Database init retry failed: " << retry.what() << "\n";
        }
    }
    out.flush();
}


bool ChatFlow::_ensure_auth() {
    // An expired token is refreshed here: Stop must end that wait like any other of the send.
    checked_token_ = sdk.auth->get_access_token(cancel_);
    if (!checked_token_.empty()) return true;
    // Reached only when no token could be had. The login is tried once, and an empty token after
    // it makes the send end as not signed in.
    sdk.auth->interactive_login();
    checked_token_ = sdk.auth->get_access_token(cancel_);
    return !checked_token_.empty();
}

// Reads the recent messages from the store itself. The tool rounds use this form; send_steps
// passes its own rows to the other one, because the request may not be stored yet at that moment.
Json ChatFlow::_build_pc_context(const std::string& user_text) {
    return _build_pc_context(user_text, conversation_.empty() ? Json::array()
                                                              : sdk.conversations->recent_messages(conversation_, kRecentMessagesInContext));
}

Json ChatFlow::_build_pc_context(const std::string& user_text, const Json& rows) {
    fs::path hot = sdk.vault->global_vault_path() / "wiki" / "hot.md";
    Json project = project_.empty() ? Json::object() : Json{{"path", project_}};
    std::error_code ec;
    std::optional<std::string> hot_path;
    // The path is given only when the page exists; a path that cannot be examined counts as
    // absent, so the pack is built without it.
    if (fs::exists(hot, ec)) hot_path = path_text(hot);
    ContextPack pack = build_context_pack({
        .user_request = user_text,
        .project = project,
        .vault_hot_path = hot_path,
        .message_rows = rows,
    });
    return pack.to_pc_context();
}

std::string ChatFlow::_extract_answer_text(const Json& result) {
    if (!result.is_object()) return to_text(result);
    // The first key with a value wins: a reply with "answer" and "leader_answer" gives the former.
    // When none has one, the whole reply is shown as JSON, cut to a fixed length, so that the
    // person still sees something.
    for (const char* key : {"final_answer", "answer", "response", "leader_answer"}) {
        auto found = result.find(key);
        if (found != result.end() && !is_empty(*found)) return to_text(*found);
    }
    return utf8_prefix(to_column_json(result), kAnswerJsonChars);
}

std::string ChatFlow::_meta_line(const Json& result) {
    if (!result.is_object()) return "";
    // The question mark stays when the reply does not tell its rounds. With 3 rounds, specialist
    // "x" and 12 credits the line reads "rounds_executed=3 specialist=x | credits=12".
    std::string rounds = "?";
    auto meta = result.find("orchestration_meta");
    if (meta != result.end() && !is_empty(*meta) && meta->is_object() && meta->contains("rounds_executed")) {
        rounds = to_text((*meta)["rounds_executed"]);
    }
    // The key is looked for first because result is const, and reading a missing key of a const
    // object with [] is not allowed.
    auto member = [&](const char* key) { return to_text(result.contains(key) ? result[key] : Json(nullptr)); };
    return "rounds_executed=" + rounds + " specialist=" + member("best_specialist_id") + " | credits=" +
           member("credits_remaining");
}

std::string ChatFlow::_hot_summary(const std::string& answer) {
    if (utf8_length(answer) <= kHotSummaryChars) return answer;
    // The ellipsis is added after the cut, so a shortened summary is one character longer than the
    // limit.
    return utf8_prefix(answer, kHotSummaryChars) + "\u2026";
}

namespace {

// A stored message as the chat shows it: its role and its line with the live label.
std::pair<std::string, std::string> history_line(const Json& message) {
    // A stored message without a role is taken as the user's, and one without content gives just
    // its label, so an incomplete row does not break the history.
    std::string role = message.contains("role") && !message["role"].is_null() ? to_text(message["role"]) : "user";
    std::string content = message.contains("content") && !message["content"].is_null() ? to_text(message["content"]) : "";
    std::string line = turn_label(role) + content + "\n\n";
    return {std::move(role), std::move(line)};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ChatFlow::chat_history() {
    std::vector<std::pair<std::string, std::string>> lines;
    if (conversation_.empty()) return lines;
    for (const auto& message : sdk.conversations->get_messages(conversation_)) lines.push_back(history_line(message));
    return lines;
}

// Takes the conversation as an argument and leaves conversation_ alone, so a page can be read
// without changing which conversation is open. The cursor in page.earlier comes from the read and
// tells where the page before this one starts.
ChatFlow::HistoryPage ChatFlow::chat_history_page(const std::string& conversation,
                                                  const std::optional<MessageCursor>& before, int limit) {
    HistoryPage page;
    if (conversation.empty()) return page;
    MessagePage read = sdk.conversations->message_page(conversation, before, limit);
    for (const auto& message : read.rows) page.lines.push_back(history_line(message));
    page.earlier = std::move(read.earlier);
    return page;
}

std::string ChatFlow::chat_history_text() {
    std::string text;
    for (const auto& [role, line] : chat_history()) text += line;
    return text;
}

std::string ChatFlow::action_summary(const std::string& tool, const Json& parameters) {
    // The order decides what is named: the tool "write" with a path "a.txt" and a url gives "write
    // a.txt". With none of these keys, or with parameters that are no object, the tool's name
    // stands alone.
    for (const char* key : {"command", "path", "file", "target", "url"}) {
        auto found = parameters.is_object() ? parameters.find(key) : parameters.end();
        if (found != parameters.end() && !is_empty(*found)) return tool + " " + to_text(*found);
    }
    return tool;
}

// Success is tested first, then the two kinds of refusal, and what is left is a failure. For
// example, the error "[POLICY BLOCKED] no writes" for "write a.txt" becomes "Refused by your
// policy: no writes (`write a.txt`)".
std::string ChatFlow::tool_step_line(const std::string& tool, const Json& parameters, const Json& result, bool asked) {
    const std::string what = std::string("`").append(action_words(tool, parameters)).append("`");
    if (result.is_object() && !is_empty(result.value("success", Json(false)))) return "Ran " + what;
    const std::string error = member_text(result, "error");
    if (error.starts_with(kHeldPrefix)) {
        // The same held error has two meanings: with an approver the person was asked and said no,
        // without one nobody could be asked.
        return asked ? "You denied " + what : "Not run: " + what + " needs your confirmation";
    }
    if (error.starts_with(kBlockedPrefix)) {
        return "Refused by your policy: " + first_line(error.substr(std::string(kBlockedPrefix).size()), kReasonChars) +
               " (" + what + ")";
    }
    if (error.empty()) return what + " failed";
    return what + " failed: " + first_line(error, kReasonChars);
}

// Called for a status of 400 or more. Besides 401, 429 and the range from 500 there is one common
// text, so a 404 or a 422 advises editing the request. What the service said is taken from
// "detail", else from "error", and is left out for 401, where signing in is the remedy.
std::string ChatFlow::api_error_reason(long status, const Json& reply) {
    std::string detail = first_line(member_text(reply, "detail"), kReasonChars);
    if (detail.empty()) detail = first_line(member_text(reply, "error"), kReasonChars);
    const std::string said = detail.empty() ? std::string() : " It said: \u201c" + detail + "\u201d.";
    const std::string code = " (HTTP " + std::to_string(status) + ")";
    if (status == 401) {
        return "Your session has ended" + code +
               ". Sign in again with the TOVU sign-in application (or tovu auth login), then press Retry.";
    }
    if (status == 429) return "The assistant is busy" + code + ". Wait a moment, then press Retry." + said;
    if (status >= 500) {
        return "The assistant ran into a problem on its side" + code + ". Press Retry to ask again." + said;
    }
    return "The assistant refused the request" + code + ". Press Edit to change it." + said;
}

std::string ChatFlow::failure_reason(const std::exception& error) {
    // The specific types are tested before the general text at the end. The order matters wherever
    // one of them derives from another, since the first match decides the message.
    if (dynamic_cast<const TimeoutError*>(&error)) {
        return "The assistant did not answer in time. Press Retry to ask again.";
    }
    if (dynamic_cast<const ReplyTooLargeError*>(&error)) return "The assistant's reply was too large to take.";
    if (dynamic_cast<const TransportError*>(&error)) {
        return "The assistant could not be reached. Check the connection, then press Retry.";
    }
    if (dynamic_cast<const ParseError*>(&error)) {
        return "The assistant's reply could not be read. Press Retry to ask again.";
    }
    return "The request could not be completed: " + first_line(error.what(), kReasonChars);
}

// Unlike _extract_answer_text it never falls back to the reply's JSON: an empty result tells
// send_steps that there is no follow-up to show.
std::string ChatFlow::reply_answer(const Json& reply) {
    std::string answer = member_text(reply, "final_answer");
    return answer.empty() ? member_text(reply, "answer") : answer;
}

SendOutcome ChatFlow::_send(const std::string& compose_text, const CancelHandle& cancel) {
    std::string text = trim(compose_text);
    // Blank input returns before any state of an earlier send is touched, so a request waiting for
    // a retry survives it.
    if (text.empty()) return SendOutcome::Nothing;
    return guarded_send(text, true, cancel);
}

SendOutcome ChatFlow::retry(const CancelHandle& cancel) {
    if (unanswered_.empty()) return SendOutcome::Nothing;
    // The request was stored and shown by the send that failed, so it is not stored or shown
    // again.
    return guarded_send(unanswered_, false, cancel);
}

SendOutcome ChatFlow::guarded_send(const std::string& text, bool store_request, const CancelHandle& cancel) {
    // Kept as a member for the length of the send, because _ensure_auth and round_context are
    // reached without a handle of their own.
    cancel_ = cancel;
    // A token left over from an earlier send must not be handed to this one; the counter below
    // starts again for the same reason.
    checked_token_.clear();
    round_ = 1;
    try {
        SendOutcome outcome = send_steps(text, store_request);
        cancel_.reset();
        return outcome;
    } catch (const std::exception& e) {
        // A wait woken by Stop may end in a transport error rather than CancelledError.
        bool stopped = dynamic_cast<const CancelledError*>(&e) != nullptr || (cancel_ && cancel_->cancelled());
        cancel_.reset();
        if (stopped) {
            // A stopped request is given up: with this cleared, retry has nothing to send.
            unanswered_.clear();
            view_.append_turn(Turn::Note, "", kStoppedLine, "");
            view_.stopped();
            return SendOutcome::Stopped;
        }
        // Only a request still without a stored answer is offered for a retry. When a tool round
        // fails after the first answer was stored, the member is empty and the failure is just
        // reported.
        if (!unanswered_.empty()) view_.not_answered(failure_reason(e), e.what());
        view_.report_failure(e.what());
        return SendOutcome::Failed;
    }
}

Json ChatFlow::run_action(const std::string& tool, const Json& parameters, const CancelHandle& cancel) {
    // The last look at Stop before the action starts; from there on the handle goes along in the
    // options.
    if (cancel) cancel->throw_if_cancelled();
    view_.progress("Round " + std::to_string(round_) + " of " + std::to_string(kMaxToolRounds) + ": " +
                   action_summary(tool, parameters));
    // The ids make the rows of the request's conversation and project findable, and the folder
    // bounds the project's writes.
    RunToolOptions options;
    options.conversation_id = optional_id(conversation_);
    if (!project_.empty()) {
        // The id is derived from the normalised path, so different spellings that normalise alike
        // lead to the same project; the folder is passed as it was set.
        options.project_id = _uid_for_path(normal_path(project_));
        options.project_folder = project_;
    }
    options.cancel = cancel;
    options.approver = approver_;
    Json result = sdk.tools->run_tool(tool, parameters, options);
    Json details = Json::object();
    details["tool"] = tool;
    details["parameters"] = parameters;
    details["result"] = result;
    // The view gets one readable line and, as indented JSON, the full parameters and result behind
    // it. Whether an approver was set decides how a held action is worded.
    view_.tool_step(tool_step_line(tool, parameters, result, approver_ != nullptr), details.dump(2));
    return result;
}

// Called by the loop once per round, right before the round's continue.
Json ChatFlow::round_context(const std::string& text) {
    if (cancel_) cancel_->throw_if_cancelled();
    Json pack = _build_pc_context(text);
    view_.progress("Round " + std::to_string(round_) + " of " + std::to_string(kMaxToolRounds) + ": " + kWaitingStep);
    // Raised only after the progress line, so the actions and the waiting step of the first round
    // both say 1. A value above 1 later tells send_steps that at least one round went on.
    ++round_;
    return pack;
}

SendOutcome ChatFlow::send_steps(const std::string& text, bool store_request) {
    auto check = [this] {
        if (cancel_) cancel_->throw_if_cancelled();
    };
    check();
    std::future<void> storing;
    Json recent = Json::array();
    // Only a new request passes through here. A retry skips the sign-in step, and the token getter
    // then asks for a token when the request is sent.
    if (store_request) {
        if (!_ensure_auth()) {
            view_.warn(kNotSignedInTitle, kNotSignedInText);
            return SendOutcome::NotSignedIn;
        }
        // The first request names its conversation, whether the send starts one or New
        // Conversation started it empty.
        if (conversation_.empty()) {
            conversation_ = sdk.conversations->new_conversation(ConversationManager::title_from_request(text));
            view_.conversations_changed();
        } else if (sdk.conversations->title_new_conversation(conversation_, text)) {
            view_.conversations_changed();
        }
        // A new request replaces one that was waiting for a retry.
        unanswered_.clear();
        // The request is stored while it travels, so that the disk's flush does not hold it back
        // from the wire: the pack takes the messages before it and the request itself, as they
        // will stand once it is stored.
        recent = sdk.conversations->recent_messages(conversation_, kRecentMessagesInContext);
        // The task works on copies of the id, the text and the manager's pointer, so it does not
        // touch the members of this object while the send goes on.
        storing = std::async(std::launch::async, [manager = sdk.conversations, id = conversation_, text] {
            manager->add_message(id, "user", text);
        });
        recent.push_back(Json{{"role", "user"}, {"content", text}});
        // The added request may exceed the limit by one: with a limit of 10, ten earlier messages
        // and this one make eleven, and the oldest is dropped.
        if (recent.size() > kRecentMessagesInContext) recent.erase(recent.begin());
        view_.append_turn(Turn::User, kUserLabel, text, "\n");
    } else if (!conversation_.empty()) {
        // On a retry the request is among the stored messages already, so it is not added by hand.
        recent = sdk.conversations->recent_messages(conversation_, kRecentMessagesInContext);
    }
    // Until an answer is stored, a failure leaves the request for a retry.
    unanswered_ = text;
    // Whatever the request met, nothing goes on before it is stored; one that could not be
    // stored fails the send and is not kept for a retry, which would send it without storing it.
    const auto stored = [this, &storing] {
        // There is nothing to wait for on a retry. After get() the future is no longer valid, so a
        // second call returns at once too.
        if (!storing.valid()) return;
        try {
            storing.get();
        } catch (...) {
            unanswered_.clear();
            throw;
        }
    };
    Json reply;
    try {
        // Inside the try, so that a stop at this point still waits for the request to be stored
        // before the exception goes on.
        check();
        view_.progress(kWaitingStep);
        reply = orvix->ask(text, {.pc_context = _build_pc_context(text, recent),
                                  .conversation_id = optional_id(conversation_),
                                  .num_rounds = 3,
                                  .specialist_ids = std::nullopt,
                                  .timeout = kOrvixDefaultTimeoutSeconds,
                                  .cancel = cancel_});
    } catch (...) {
        // If storing failed as well, its exception leaves from here and takes the place of the one
        // being handled.
        stored();
        throw;
    }
    stored();
    // An answer that arrives after Stop is not wanted any more: it is neither shown nor stored.
    check();
    // An error status arrives as an ordinary reply and not as an exception, so it has to be sorted
    // out before an answer is looked for: _extract_answer_text would show the error's JSON as the
    // assistant's words.
    long status = http_status_of(reply);
    if (status >= 400) {
        // The request stays unanswered, so that Retry may ask again once the cause is gone.
        view_.not_answered(api_error_reason(status, reply), reply.dump(2));
        view_.api_error(status, reply);
        view_.clear_input();
        return SendOutcome::ApiError;
    }

    std::string answer = _extract_answer_text(reply);
    view_.set_meta(_meta_line(reply));
    view_.append_turn(Turn::Assistant, kAssistantLabel, answer, "\n\n");
    // Stored before unanswered_ is cleared: if storing the answer fails, the request can still be
    // retried.
    sdk.conversations->add_message(conversation_, "assistant", answer);
    unanswered_.clear();

    // The loop calls back into this object: run_action for each action and round_context for the
    // context of the next round. Both use round_, which started at 1 in guarded_send.
    Json final_reply = orvix_loop->multi_round({
        .original_query = text,
        .initial_answer = answer,
        .initial_result = reply,
        .conversation_id = optional_id(conversation_),
        .build_pc_context = [this, text] { return round_context(text); },
        .max_iterations = kMaxToolRounds,
        .cancel = cancel_,
    });
    // The answer after the tool rounds is the assistant's last word on the request: shown and stored
    // once, after the first answer; the replies in between were steps on the way.
    std::string last_answer = answer;
    // Without a round the answer shown above is the final one. With one, an empty follow-up is
    // passed over and the first answer also remains the source of the hot summary.
    if (round_ > 1) {
        if (std::string follow_up = reply_answer(final_reply); !follow_up.empty()) {
            view_.append_turn(Turn::Assistant, kAssistantLabel, follow_up, "\n\n");
            sdk.conversations->add_message(conversation_, "assistant", follow_up);
            last_answer = follow_up;
        }
    }
    auto analysis = final_reply.find("analysis");
    if (analysis != final_reply.end() && !is_empty(*analysis)) {
        // The analysis is shown but not added to the conversation, so it does not come back with
        // the history.
        view_.append_turn(Turn::Analysis, "Continue analysis:\n", to_text(*analysis), "\n\n");
    }

    try {
        sdk.vault->update_hot(sdk.vault->global_vault_path(), _hot_summary(last_answer));
    } catch (const std::exception&) {
        // The hot cache is a convenience for the next request; the answer is already stored.
    }
    // The input is emptied only here and after an error status. A stop, an exception or a missing
    // sign-in leaves what was typed in place.
    view_.clear_input();
    return SendOutcome::Answered;
}

}  // namespace tovu
