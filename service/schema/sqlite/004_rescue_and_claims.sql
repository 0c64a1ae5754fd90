-- Addresses that proved a code keep a share of the hourly code budget; dispatch claims are
-- found by an index. Runs inside one transaction with its version update.
ALTER TABLE emails ADD COLUMN verified_at INTEGER NULL;
CREATE INDEX IF NOT EXISTS reminders_claim ON reminders (claim);
