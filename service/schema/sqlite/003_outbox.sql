-- Mail waits here until a relay has accepted it, so any sender can send it and a crash or a
-- kill loses nothing. A sender claims a row with a random token; a claim older than the lease
-- belongs to a sender that died and is taken over.
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  recipient TEXT NOT NULL,
  subject TEXT NOT NULL,
  html TEXT NOT NULL,
  queued_at INTEGER NOT NULL,
  -- Not before this time (a back-off after a relay that failed for the moment).
  due_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  claim TEXT NULL,
  claimed_at INTEGER NULL
);
CREATE INDEX IF NOT EXISTS outbox_claim ON outbox (claim);
CREATE INDEX IF NOT EXISTS outbox_due_at ON outbox (due_at);
