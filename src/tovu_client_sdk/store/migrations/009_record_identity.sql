-- What names a vault, and so each of its notes, on every device of an account, whatever folder it
-- lies in there: "global" for the account's global vault, "project:" and the project's id for a
-- project's vault; a note is its vault's identity and its path inside the vault. Nullable columns
-- and new tables only: the ids that sibling modules read keep their meaning, and a database that
-- goes back to an older program only carries columns and tables that program ignores.
ALTER TABLE vaults ADD COLUMN identity TEXT;

-- This device's own vault for each identity: the one whose folder is here and into which
-- records of that identity from other devices are written.
CREATE TABLE IF NOT EXISTS vault_homes (
    identity TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL,
    updated_at TEXT
);

-- The id another device gave a record, mapped to the id of the same record here, for the events
-- that name it by that id alone (a deletion carries no content to find it by).
CREATE TABLE IF NOT EXISTS sync_record_aliases (
    entity_type TEXT NOT NULL,
    remote_id TEXT NOT NULL,
    local_id TEXT NOT NULL,
    PRIMARY KEY (entity_type, remote_id)
);

-- Projects registered on other devices of the account and not linked to a folder here.
CREATE TABLE IF NOT EXISTS known_projects (
    id TEXT PRIMARY KEY,
    name TEXT,
    device_id TEXT,
    seen_at TEXT
);

-- Existing vaults get the identity they have always meant; which one is this device's own is
-- settled by the program, which knows the device (its registrations, else the rows it made).
UPDATE vaults SET identity = 'global' WHERE identity IS NULL AND vault_type = 'global';
UPDATE vaults SET identity = 'project:' || project_id
    WHERE identity IS NULL AND vault_type = 'project' AND project_id IS NOT NULL AND project_id <> '';
CREATE INDEX IF NOT EXISTS idx_vaults_identity ON vaults (identity);
