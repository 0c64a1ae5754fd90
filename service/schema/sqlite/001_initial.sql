-- velmo companion service, SQLite schema, version 1.
-- Every statement only creates what is absent, so a database made before migrations existed
-- (when this file ran at every connection) takes it again unharmed.
-- Text compares byte for byte (SQLite's BINARY collation): an address is stored and compared
-- exactly as the page sent it.
CREATE TABLE IF NOT EXISTS emails (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL UNIQUE,
  code TEXT NOT NULL,
  timestamp TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS reminders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL,
  date TEXT NOT NULL,
  records TEXT NOT NULL,
  uid TEXT NOT NULL,
  url TEXT,
  -- Set by the dispatch run that is sending the reminder, so that an overlapping run skips it.
  claim TEXT,
  claimed_at INTEGER
);
CREATE INDEX IF NOT EXISTS reminders_email ON reminders (email);
CREATE INDEX IF NOT EXISTS reminders_date ON reminders (date);
-- A code belongs to one address at a time: drawing a new one is an insert that this key
-- refuses when the code is taken, instead of a read of every stored code.
CREATE UNIQUE INDEX IF NOT EXISTS emails_code ON emails (code);
CREATE TABLE IF NOT EXISTS schema_version (
  id INTEGER PRIMARY KEY,
  version INTEGER NOT NULL
);
INSERT OR IGNORE INTO schema_version (id, version) VALUES (1, 1);
