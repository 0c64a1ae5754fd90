-- Abuse counters shared by every process and surviving restarts, and codes that expire.
-- Runs inside one transaction with its version update.
ALTER TABLE emails ADD COLUMN code_at INTEGER NOT NULL DEFAULT 0;
-- Codes issued before this version count from now rather than expiring at once.
UPDATE emails SET code_at = CAST(strftime('%s', 'now') AS INTEGER) WHERE code_at = 0;
CREATE INDEX IF NOT EXISTS emails_code_at ON emails (code_at);
-- One row per counted key and window: `bucket` is a SHA-256 of the kind and the key, so a key
-- of any length costs 64 bytes; the window opens with its first event.
CREATE TABLE IF NOT EXISTS limits (
  bucket TEXT PRIMARY KEY,
  window_start INTEGER NOT NULL,
  hits INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS limits_window_start ON limits (window_start);
