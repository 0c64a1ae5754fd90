-- velmo companion service, MariaDB schema, version 1.
-- Every statement only creates what is absent, so a database made before migrations existed
-- (when this file ran at every connection) takes it again unharmed.
-- utf8mb4_bin on purpose: an address is stored and compared exactly as the page sent it
-- ("Zoé@x" and "zoe@x" are two addresses), and codes compare case-sensitively.
CREATE TABLE IF NOT EXISTS emails (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  email VARCHAR(320) NOT NULL,
  code VARCHAR(16) NOT NULL,
  timestamp DATETIME NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY email (email)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
CREATE TABLE IF NOT EXISTS reminders (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  email VARCHAR(320) NOT NULL,
  date DATE NOT NULL,
  records MEDIUMTEXT NOT NULL,
  uid CHAR(23) NOT NULL,
  url TEXT NULL,
  -- Set by the dispatch run that is sending the reminder, so that an overlapping run skips it.
  claim VARCHAR(64) NULL,
  claimed_at BIGINT NULL,
  PRIMARY KEY (id),
  KEY email (email),
  KEY date (date)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
-- A code belongs to one address at a time: drawing a new one is an insert that this key
-- refuses when the code is taken, instead of a read of every stored code.
CREATE UNIQUE INDEX IF NOT EXISTS code ON emails (code);
CREATE TABLE IF NOT EXISTS schema_version (
  id INT NOT NULL,
  version INT NOT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
INSERT IGNORE INTO schema_version (id, version) VALUES (1, 1);
