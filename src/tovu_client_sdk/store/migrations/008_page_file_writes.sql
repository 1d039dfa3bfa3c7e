-- What the program itself last wrote to each note's file, so that a file that still holds it is
-- not taken for an edit made outside, and one that does not is never replaced unseen. A new
-- table only: the tables that sibling modules read keep their shape.
CREATE TABLE IF NOT EXISTS vault_page_files (
    page_id TEXT PRIMARY KEY,
    sha256 TEXT NOT NULL,
    size INTEGER NOT NULL,
    mtime_ns INTEGER,
    written_at TEXT
);
