#pragma once
// QueuedChatView: the chat flow's view when the flow runs on a worker thread. Every call is handed
// over to the GUI thread in order, where the real view runs it; a call that arrives after the
// receiving object is gone is dropped.
#include <QObject>

#include "clients/tovu_workspace/chat_flow.hpp"

namespace tovu::app {

class QueuedChatView final : public ChatView {
public:
    // target's calls run on receiver's thread, while receiver lives.
    QueuedChatView(QObject* receiver, ChatView& target) : receiver_(receiver), target_(target) {}

    void append_chat(const std::string& text) override;
    void append_turn(Turn turn, const std::string& prefix, const std::string& body, const std::string& suffix) override;
    void set_meta(const std::string& line) override;
    void warn(const std::string& title, const std::string& text) override;
    void report_failure(const std::string& message) override;
    void conversations_changed() override;
    void clear_input() override;
    void progress(const std::string& step) override;
    void stopped() override;
    void api_error(long status, const Json& reply) override;
    void not_answered(const std::string& reason, const std::string& details) override;
    void tool_step(const std::string& line, const std::string& details) override;

private:
    template <typename Fn>
    void post(Fn fn);

    QObject* receiver_;
    ChatView& target_;
};

}  // namespace tovu::app
