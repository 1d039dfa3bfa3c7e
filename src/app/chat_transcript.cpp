/*
 * Joins, extends and searches one vector of turns, where prepended_ counts those put in front so
 * that a lasting number can be turned into an index.
 */
#include "app/chat_transcript.hpp"

#include <iterator>

namespace tovu::app {

std::string ChatTranscript::text() const {
    std::string out;
    for (const auto& entry : entries_) out += entry.prefix + entry.body + entry.suffix;
    return out;
}

void ChatTranscript::prepend(std::vector<TranscriptEntry> earlier) {
    prepended_ += earlier.size();
    entries_.insert(entries_.begin(), std::make_move_iterator(earlier.begin()), std::make_move_iterator(earlier.end()));
}

const TranscriptEntry* ChatTranscript::numbered(long long number) const {
    // After 5 turns are prepended, number 0 is index 5 and number -5 is index 0; -6 gives -1 and
    // so nullptr.
    const long long index = number + static_cast<long long>(prepended_);
    return index >= 0 && index < static_cast<long long>(entries_.size()) ? &entries_[static_cast<std::size_t>(index)] : nullptr;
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
