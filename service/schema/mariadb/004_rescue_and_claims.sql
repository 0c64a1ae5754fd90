-- Addresses that proved a code keep a share of the hourly code budget; dispatch claims are
-- found by an index. Safe while instances serve: the column is added in place without copying
-- the table (nullable, last: an instant change), the index is built without locking writes, and
-- binaries of the previous version neither read nor write either.
ALTER TABLE emails ADD COLUMN IF NOT EXISTS verified_at BIGINT NULL, ALGORITHM=INSTANT;
ALTER TABLE reminders ADD INDEX IF NOT EXISTS claim (claim), ALGORITHM=INPLACE, LOCK=NONE;
