-- Abuse counters shared by every instance and surviving restarts, and codes that expire.
-- Idempotent statements: DDL commits on its own in MariaDB, so a migration cut short is simply
-- run again.
ALTER TABLE emails ADD COLUMN IF NOT EXISTS code_at BIGINT NOT NULL DEFAULT 0;
-- Codes issued before this version count from now rather than expiring at once.
UPDATE emails SET code_at = UNIX_TIMESTAMP() WHERE code_at = 0;
CREATE INDEX IF NOT EXISTS code_at ON emails (code_at);
-- One row per counted key and window: `bucket` is a SHA-256 of the kind and the key, so a key
-- of any length costs 64 bytes; the window opens with its first event.
CREATE TABLE IF NOT EXISTS limits (
  bucket CHAR(64) NOT NULL,
  window_start BIGINT NOT NULL,
  hits INT NOT NULL,
  PRIMARY KEY (bucket),
  KEY window_start (window_start)
) ENGINE=InnoDB DEFAULT CHARSET=ascii COLLATE=ascii_bin;
