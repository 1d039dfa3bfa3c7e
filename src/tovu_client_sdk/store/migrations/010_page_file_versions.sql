-- Which version of its page a note's file showed when the program last wrote it, so that a
-- file edited while another device's version arrived is told from an edit of the newest one.
-- A nullable column only: a mark kept before it falls back on comparing the row's text.
ALTER TABLE vault_page_files ADD COLUMN version INTEGER;
