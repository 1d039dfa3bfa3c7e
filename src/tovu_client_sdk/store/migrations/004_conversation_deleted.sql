-- A conversation can be deleted the way a message is: the row stays, marked, and every list
-- leaves it out. Null (rows written before this column, or by a module that does not know it) and
-- 0 mean live, 1 deleted. A nullable column only: the table keeps its shape for sibling modules.
ALTER TABLE conversations ADD COLUMN deleted INTEGER;
