/*
 * Joins the turns back into the plain chat text and flags the newest request. The search runs
 * backwards, stepping over answers and notes that came after it, and earlier requests keep their
 * flags.
 */
#include "app/chat_transcript.hpp"

namespace tovu::app {

std::string ChatTranscript::text() const {
    std::string out;
    for (const auto& entry : entries_) out += entry.prefix + entry.body + entry.suffix;
    return out;
}

bool ChatTranscript::mark_last_request(bool unanswered) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->turn == Turn::User) {
            it->unanswered = unanswered;
            return true;
        }
    }
    return false;
}

}  // namespace tovu::app
