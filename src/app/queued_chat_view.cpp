/*
 * Turns each chat view call into an event posted to the receiver's thread, where the same call is
 * made on the target view. The caller does not wait for it, so a return from here says nothing
 * about what the view has shown yet.
 */
#include "app/queued_chat_view.hpp"

#include <QMetaObject>

namespace tovu::app {

template <typename Fn>
void QueuedChatView::post(Fn fn) {
    // The queued connection is named outright, so a call made on the receiver's own thread is also
    // posted and keeps its place behind earlier ones.
    QMetaObject::invokeMethod(receiver_, std::move(fn), Qt::QueuedConnection);
}

void QueuedChatView::append_chat(const std::string& text) {
    // The text is copied because the caller's string may be gone when the event runs. The target
    // is captured by reference, without this object, so it must live as long as the receiver can
    // still get events.
    post([&target = target_, text] { target.append_chat(text); });
}
void QueuedChatView::append_turn(Turn turn, const std::string& prefix, const std::string& body,
                                 const std::string& suffix) {
    post([&target = target_, turn, prefix, body, suffix] { target.append_turn(turn, prefix, body, suffix); });
}
void QueuedChatView::set_meta(const std::string& line) {
    post([&target = target_, line] { target.set_meta(line); });
}
void QueuedChatView::warn(const std::string& title, const std::string& text) {
    post([&target = target_, title, text] { target.warn(title, text); });
}
void QueuedChatView::report_failure(const std::string& message) {
    post([&target = target_, message] { target.report_failure(message); });
}
void QueuedChatView::conversations_changed() {
    post([&target = target_] { target.conversations_changed(); });
}
void QueuedChatView::clear_input() {
    post([&target = target_] { target.clear_input(); });
}
void QueuedChatView::progress(const std::string& step) {
    post([&target = target_, step] { target.progress(step); });
}
void QueuedChatView::api_error(long status, const Json& reply) {
    post([&target = target_, status, reply] { target.api_error(status, reply); });
}
void QueuedChatView::not_answered(const std::string& reason, const std::string& details) {
    post([&target = target_, reason, details] { target.not_answered(reason, details); });
}
void QueuedChatView::tool_step(const std::string& line, const std::string& details) {
    post([&target = target_, line, details] { target.tool_step(line, details); });
}
void QueuedChatView::stopped() {
    post([&target = target_] { target.stopped(); });
}

}  // namespace tovu::app
