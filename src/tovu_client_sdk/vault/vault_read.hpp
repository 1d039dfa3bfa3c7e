#pragma once
// How a caller watches a read of every note of a vault, which takes seconds on a vault of
// 100,000 notes: it may stop the read between two notes, and learn how far it has come.
#include <cstddef>
#include <functional>

#include "tovu_client_sdk/common/cancellation.hpp"

namespace tovu {

struct VaultRead {
    // Looked at before each note: CancelledError once cancelled. Empty: the read runs to its end.
    CancelHandle cancel;
    // Called after each note with the count read so far, on the reading thread.
    std::function<void(std::size_t notes_read)> progress;
};

}  // namespace tovu
