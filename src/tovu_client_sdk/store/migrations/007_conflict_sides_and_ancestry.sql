-- What settling conflicts by record needs, and what a version was built on. A new table and a
-- nullable column only: the tables that sibling modules read keep their shape.

-- The versions a merge or a settlement was built on besides its parent (a JSON list of event
-- ids); null for a version built on one other.
ALTER TABLE sync_events ADD COLUMN merged_event_ids TEXT;

-- The undecided versions of a record's open conflict, one row each: the text that lost, kept
-- until the conflict is settled here or a version that covers it arrives.
CREATE TABLE IF NOT EXISTS sync_conflict_sides (
    conflict_id TEXT NOT NULL,
    event_id TEXT NOT NULL DEFAULT '',
    entity_version INTEGER NOT NULL DEFAULT 0,
    device_id TEXT,
    made_at TEXT,
    payload_json TEXT,
    status TEXT NOT NULL DEFAULT 'open',
    added_at TEXT,
    settled_at TEXT,
    PRIMARY KEY (conflict_id, event_id, entity_version)
);
CREATE INDEX IF NOT EXISTS idx_sync_conflicts_open_entity ON sync_conflicts (entity_id, entity_type, status);
