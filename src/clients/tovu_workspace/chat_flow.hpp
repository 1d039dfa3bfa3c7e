#pragma once
// ChatFlow: one request to the assistant, from the compose field to the hot cache page, without
// widgets. The window and `tovu ask` each give it a ChatView to show what happens.
//
// Threads: a send may run on a worker thread while the front end's thread stays free. During a
// send the flow alone touches current_project and current_conversation (the front end changes
// them only between sends) and its view is called on the worker: a GUI hands those calls over to
// its own thread. Stop goes through the send's cancellation handle.
#include <exception>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovu_client_sdk/approval.hpp"
#include "tovu_client_sdk/common/cancellation.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/orvix_api.hpp"
#include "tovu_client_sdk/store/message_page.hpp"

namespace tovu {

class TOVUClientSDK;

// The text form of an error reply, as the "[API error N]" line shows it.
std::string api_error_text(const Json& reply);

// The label before a turn, the same live and restored: "You: " for the user, "TOVU: " for the
// assistant, any other stored role by its name ("system: ").
inline constexpr const char* kUserLabel = "You: ";
inline constexpr const char* kAssistantLabel = "TOVU: ";
std::string turn_label(const std::string& role);
class SharedStore;
class OrvixClient;

// Who a chat line speaks for, so that a view may set the turns apart. Analysis is the service's
// summary of the tool rounds, shown after the answers.
enum class Turn { User, Assistant, Note, Analysis };

// What the flow shows. The chat receives text exactly as it should appear (line feeds included).
class ChatView {
public:
    virtual ~ChatView() = default;
    virtual void append_chat(const std::string& text) = 0;
    // One turn: prefix ("You: "), the turn's own text and what follows it; the chat's text is the
    // three joined, which is all a plain view shows.
    virtual void append_turn(Turn /*turn*/, const std::string& prefix, const std::string& body,
                             const std::string& suffix) {
        append_chat(prefix + body + suffix);
    }
    virtual void set_meta(const std::string& line) = 0;
    virtual void warn(const std::string& title, const std::string& text) = 0;
    // A failure ended the send: what was stored and shown before stays.
    virtual void report_failure(const std::string& message) = 0;
    // The ask came back with a status of 400 or more; a plain view shows the one error line.
    virtual void api_error(long status, const Json& reply) {
        append_chat("[API error " + std::to_string(status) + "] " + api_error_text(reply) + "\n\n");
    }
    // The stored request got no answer (an error status or a failure): why, in words, and the raw
    // reply or error for whoever wants the details. Called before report_failure or clear_input.
    virtual void not_answered(const std::string& /*reason*/, const std::string& /*details*/) {}
    // One suggested action was run, refused or declined: the line says so in words ("Ran `ls`"),
    // the details hold the action and its whole result.
    virtual void tool_step(const std::string& line, const std::string& /*details*/) {
        append_turn(Turn::Note, "", line, "\n");
    }
    // A conversation was created, so the lists that show conversations are out of date.
    virtual void conversations_changed() {}
    // The request was handled (answered or refused by the service): the compose field empties.
    virtual void clear_input() {}
    // The step the send is waiting on ("Waiting for the assistant...", "Round 2 of 5: read_file
    // src/main.cpp"); each call replaces the previous step.
    virtual void progress(const std::string& /*step*/) {}
    // The send was stopped through its cancellation handle; what was stored stays stored.
    virtual void stopped() {}
};

enum class SendOutcome {
    Nothing,      // a blank request: nothing shown or stored
    NotSignedIn,  // the warning was shown; nothing stored
    ApiError,     // the ask came back with a status of 400 or more
    Failed,       // an error ended the flow; reported through the view
    Answered,
    Stopped,      // cancelled through the handle; reported through the view
};

inline constexpr const char* kNotSignedInTitle = "Workspace";
inline constexpr const char* kNotSignedInText =
    "Вход не выполнен — сохранена локальная сессия через interactive_login.";
inline constexpr std::size_t kHotSummaryChars = 1200;
inline constexpr std::size_t kAnswerJsonChars = 8000;
inline constexpr int kMaxToolRounds = 5;
inline constexpr const char* kWaitingStep = "Waiting for the assistant...";
inline constexpr const char* kStoppedLine = "[stopped]\n\n";

class ChatFlow {
public:
    // Creates the ask/continue client on the facade's service address and token, and the
    // multi-round loop whose tool executor is the facade's tool runner.
    ChatFlow(TOVUClientSDK& sdk, ChatView& view);
    ~ChatFlow();
    ChatFlow(const ChatFlow&) = delete;
    ChatFlow& operator=(const ChatFlow&) = delete;

    // Checks the database once more; problems go to `out`, start-up goes on in every case.
    static void _init_database(TOVUClientSDK& sdk, std::ostream& out);

    // The stored messages of the current conversation as (role, line) pairs, each line as the
    // chat shows it, with the live labels ("You: hi\n\n"); chat_history_text joins them ("" when none).
    std::vector<std::pair<std::string, std::string>> chat_history();
    std::string chat_history_text();
    // The same lines a page at a time, from the conversation's end back: at most `limit` of those
    // before `before` (the end when none), and where they begin when more come before them.
    struct HistoryPage {
        std::vector<std::pair<std::string, std::string>> lines;
        std::optional<MessageCursor> earlier;
    };
    HistoryPage chat_history_page(const std::string& conversation, const std::optional<MessageCursor>& before, int limit);

    // The whole chat flow for the text of the compose field. `cancel` stops it between steps and
    // in its waits; a stopped send shows "[stopped]" after what had arrived.
    SendOutcome _send(const std::string& compose_text, const CancelHandle& cancel = {});
    // After a failed send whose request was stored: runs the send again from the ask on, without
    // storing the request a second time. Nothing when no such request is pending.
    SendOutcome retry(const CancelHandle& cancel = {});
    // The stored request that got no answer because its send failed or the service answered it
    // with an error status ("" when none).
    const std::string& unanswered() const { return unanswered_; }

    // "read_file src/main.cpp": the tool and the parameter that names what it works on.
    static std::string action_summary(const std::string& tool, const Json& parameters);
    // What happened to one action, as a person would say it: "Ran `make test`", "You denied
    // `make test`", "Refused by your policy: ...". `asked`: someone could have approved it.
    static std::string tool_step_line(const std::string& tool, const Json& parameters, const Json& result, bool asked);
    // Why an ask with an error status got no answer, in words, with what to do about it.
    static std::string api_error_reason(long status, const Json& reply);
    // The same for a failure that ended the send (no reply, a time-out, an unreadable reply).
    static std::string failure_reason(const std::exception& error);
    // The answer a reply carries: its `final_answer`, else its `answer` ("" when neither).
    static std::string reply_answer(const Json& reply);

    // The folder as the picker returned it; "" for none.
    const std::string& current_project() const { return project_; }
    void set_current_project(std::string folder) { project_ = std::move(folder); }
    // "" for none; a send starts one when there is none.
    const std::string& current_conversation() const { return conversation_; }
    void set_current_conversation(std::string id) { conversation_ = std::move(id); }
    // Asked about actions the policy holds for confirmation; none declines them. Called on the
    // thread that runs the send.
    void set_approver(Approver* approver) { approver_ = approver; }

private:
    friend struct ChatFlowTestPeer;

    TOVUClientSDK& sdk;
    std::shared_ptr<SharedStore> store;
    std::unique_ptr<OrvixHttpClient> orvix;
    std::unique_ptr<OrvixClient> orvix_loop;
    std::string project_;
    std::string conversation_;
    Approver* approver_ = nullptr;

    bool _ensure_auth();
    // The context pack map for a request, read anew from the hot page and the stored messages.
    Json _build_pc_context(const std::string& user_text);
    // The same with the conversation's recent messages as given.
    Json _build_pc_context(const std::string& user_text, const Json& rows);
    static std::string _extract_answer_text(const Json& result);
    static std::string _meta_line(const Json& result);
    // The answer as it goes into the hot cache page: at most 1200 characters, then "…".
    static std::string _hot_summary(const std::string& answer);

    SendOutcome guarded_send(const std::string& text, bool store_request, const CancelHandle& cancel);
    SendOutcome send_steps(const std::string& text, bool store_request);
    // The loop's tool executor: one suggested action of the current round.
    Json run_action(const std::string& tool, const Json& parameters, const CancelHandle& cancel);
    Json round_context(const std::string& text);

    ChatView& view_;
    // State of the send in progress, touched only by the thread that runs it.
    CancelHandle cancel_;
    // The token the sign-in check has just read, handed to the send's first request so that the
    // files are read once per send; later requests of the send read them again.
    std::string checked_token_;
    int round_ = 1;
    std::string unanswered_;
};

}  // namespace tovu
