#pragma once
// ChatFlow: one request to the assistant, from the compose field to the hot cache page, without
// widgets. The window and `tovu ask` each give it a ChatView to show what happens.
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/orvix_api.hpp"

namespace tovu {

class TOVUClientSDK;
class SharedStore;
class OrvixClient;

// What the flow shows. The chat receives text exactly as it should appear (line feeds included).
class ChatView {
public:
    virtual ~ChatView() = default;
    virtual void append_chat(const std::string& text) = 0;
    virtual void set_meta(const std::string& line) = 0;
    virtual void warn(const std::string& title, const std::string& text) = 0;
    // A failure ended the send: what was stored and shown before stays.
    virtual void report_failure(const std::string& message) = 0;
    // A conversation was created, so the lists that show conversations are out of date.
    virtual void conversations_changed() {}
    // The request was handled (answered or refused by the service): the compose field empties.
    virtual void clear_input() {}
};

enum class SendOutcome {
    Nothing,      // a blank request: nothing shown or stored
    NotSignedIn,  // the warning was shown; nothing stored
    ApiError,     // the ask came back with a status of 400 or more
    Failed,       // an error ended the flow; reported through the view
    Answered,
};

inline constexpr const char* kNotSignedInTitle = "Workspace";
inline constexpr const char* kNotSignedInText =
    "Вход не выполнен — сохранена локальная сессия через interactive_login.";
inline constexpr std::size_t kHotSummaryChars = 1200;
inline constexpr std::size_t kAnswerJsonChars = 8000;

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

    bool _ensure_auth();
    // The context pack map for a request, read anew from the hot page and the stored messages.
    Json _build_pc_context(const std::string& user_text);
    static std::string _extract_answer_text(const Json& result);
    static std::string _meta_line(const Json& result);
    // The answer as it goes into the hot cache page: at most 1200 characters, then "…".
    static std::string _hot_summary(const std::string& answer);

    // The stored messages of the current conversation as the chat shows them ("" when none).
    std::string chat_history_text();

    // The whole chat flow for the text of the compose field.
    SendOutcome _send(const std::string& compose_text);

    TOVUClientSDK& sdk;
    std::shared_ptr<SharedStore> store;
    std::unique_ptr<OrvixHttpClient> orvix;
    std::unique_ptr<OrvixClient> orvix_loop;
    std::string current_project;       // the folder as the picker returned it; "" for none
    std::string current_conversation;  // "" for none

private:
    SendOutcome send_steps(const std::string& text);

    ChatView& view_;
};

}  // namespace tovu
