-- How far this device has read a service's history, so that a pull asks only for what came after.
-- One row per account and service address: another account or another service starts from the
-- beginning. A new table only; removing it makes the next pull read the whole history again.
CREATE TABLE IF NOT EXISTS sync_positions (
    account TEXT NOT NULL,
    server_url TEXT NOT NULL,
    -- The greatest service event id this device has handled from that service.
    since_event_id INTEGER NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (account, server_url)
);
