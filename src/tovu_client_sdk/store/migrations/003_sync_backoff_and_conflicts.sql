-- What the sync queue needs to stop a failing row from blocking the others, and what a conflict
-- needs so that it is recorded once and can be settled. Nullable columns and indexes only: the
-- tables that sibling modules read keep their shape. The runner applies and records it in one
-- transaction, so a script cut off half-way leaves nothing behind.

-- Consecutive failed sends since the row last succeeded or was put back in line.
ALTER TABLE sync_events ADD COLUMN failed_attempts INTEGER;
-- The row is not sent before this time (time-stamp form); null means at once.
ALTER TABLE sync_events ADD COLUMN next_attempt_at TEXT;
-- Set when the row failed too often; it is not sent again until someone puts it back in line.
ALTER TABLE sync_events ADD COLUMN parked_at TEXT;

-- The remote event that made the conflict: one conflict per record and remote event.
ALTER TABLE sync_conflicts ADD COLUMN remote_event_id TEXT;
ALTER TABLE sync_conflicts ADD COLUMN resolved_at TEXT;
-- "local" or "remote" when settled here, "superseded" when a settlement arrived from elsewhere.
ALTER TABLE sync_conflicts ADD COLUMN resolution TEXT;

CREATE UNIQUE INDEX IF NOT EXISTS idx_sync_conflicts_remote_event
    ON sync_conflicts (entity_type, entity_id, remote_event_id);
CREATE INDEX IF NOT EXISTS idx_sync_conflicts_status ON sync_conflicts (status, created_at);
CREATE INDEX IF NOT EXISTS idx_sync_events_entity_version ON sync_events (entity_id, entity_type, entity_version);
