-- One full-text index over the notes of every vault and the messages of every conversation, in
-- the shared database so that every module's writes reach it. New tables only: nothing that the
-- family's other modules read changes shape, and a module that never searches never sees them.
-- The index is caught up from the rows (by their row ids) and from the vault folders (by each
-- file's time and size), so it may lag behind and is brought up to date before it is read.

-- The words of each note: its name and its text. The row id is the doc of search_note_docs.
CREATE VIRTUAL TABLE IF NOT EXISTS search_notes USING fts5(title, body, tokenize = 'unicode61 remove_diacritics 2');
-- Which note each indexed text is, and what it was taken from: "file:<mtime ns>:<size>" from the
-- vault folder, "row:<rowid>" from vault_pages.
CREATE TABLE IF NOT EXISTS search_note_docs (
    doc INTEGER PRIMARY KEY,
    vault_id TEXT NOT NULL,
    rel_path TEXT NOT NULL,
    stamp TEXT NOT NULL,
    UNIQUE (vault_id, rel_path)
);
-- The words of each message; the row id is the message's row id in messages, which never changes.
CREATE VIRTUAL TABLE IF NOT EXISTS search_messages USING fts5(body, tokenize = 'unicode61 remove_diacritics 2');
-- How far the index has read each source: "vault_pages" and "messages" by the last row id read,
-- "vault:<vault id>" once the vault's folder was read whole.
CREATE TABLE IF NOT EXISTS search_progress (
    source TEXT PRIMARY KEY,
    last_rowid INTEGER NOT NULL
);
