-- Mail waits here until a relay has accepted it, so any instance can send it and a crash or a
-- kill loses nothing. A sender claims a row with a random token on the database's clock; a
-- claim older than the lease belongs to a sender that died and is taken over.
CREATE TABLE IF NOT EXISTS outbox (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  recipient VARCHAR(320) NOT NULL,
  subject TEXT NOT NULL,
  html MEDIUMTEXT NOT NULL,
  queued_at BIGINT NOT NULL,
  -- Not before this time (a back-off after a relay that failed for the moment).
  due_at BIGINT NOT NULL,
  attempts INT NOT NULL DEFAULT 0,
  claim VARCHAR(64) NULL,
  claimed_at BIGINT NULL,
  PRIMARY KEY (id),
  KEY claim (claim),
  KEY due_at (due_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
