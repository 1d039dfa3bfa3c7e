#pragma once
// The sync classes' internals that the tests drive one step at a time.
#include "tovu_client_sdk/sync/sync_client.hpp"
#include "tovu_client_sdk/sync/sync_engine.hpp"

namespace tovu::test {

struct SyncEngineTestPeer {
    static bool apply(SyncEngine& engine, const Json& event) { return engine._apply_remote_event(event); }
    static HttpHeaders headers(SyncEngine& engine) { return engine._headers(); }
};

struct SyncClientTestPeer {
    static Json pending_events(SyncClient& client) { return client._pending_events(); }
};

}  // namespace tovu::test
