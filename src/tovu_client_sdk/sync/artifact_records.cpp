/*
 * Turns a new artifact into a JSON payload under a fresh UUID and passes it to the sync client as
 * an upsert event, returning that id to the caller.
 */
#include "tovu_client_sdk/sync/artifact_records.hpp"

#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/sync/sync_client.hpp"

namespace tovu {

std::string record_artifact(SyncClient& sync, const NewArtifact& artifact) {
    const std::string id = uuid4();
    Json payload = Json::object();
    payload["title"] = artifact.title;
    payload["kind"] = artifact.kind;
    // A missing project becomes an explicit null, so the payload has the same keys either way.
    payload["project_id"] = artifact.project_id ? Json(*artifact.project_id) : Json(nullptr);
    payload["body"] = artifact.body;
    sync.add_event("upsert", "artifact", id, payload);
    return id;
}

}  // namespace tovu
