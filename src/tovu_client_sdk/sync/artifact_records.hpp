#pragma once
// Artifacts as records: a snapshot the user keeps (of the chat, in the window) is stored with its
// body and travels to the user's other devices like any record, instead of living only in a file
// of one project folder.
//
// Thread-safety: as the SyncClient it is given (one thread at a time per client).
#include <optional>
#include <string>

namespace tovu {

class SyncClient;

struct NewArtifact {
    std::string title;
    std::string body;
    std::optional<std::string> project_id;  // the project it belongs to, when it has one
    std::string kind = "chat_snapshot";
};

// Stores the artifact and queues its event for the other devices, in one transaction, so that
// the row and the event never part: the new artifact's id (a random UUID).
std::string record_artifact(SyncClient& sync, const NewArtifact& artifact);

}  // namespace tovu
