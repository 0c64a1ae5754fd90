// Opening a connection to either backend. SQLite files are migrated on opening (one process owns
// them); a MariaDB database must already be at this program's schema version.
#pragma once

#include "velmo/service/migrations.h"
#include "velmo/service/settings.h"
#include "velmo/service/store.h"

namespace velmo::service {

// MariaDB: connection character set utf8mb4, prepared statements (kept per connection).
Connection openMariaDb(const DatabaseSettings& settings);
// SQLite: WAL journal so readers and one writer proceed together, a busy timeout so that
// concurrent writers wait instead of failing.
Connection openSqlite(const DatabaseSettings& settings);
Connection openStore(const DatabaseSettings& settings);
// A connection for `migrate`: no check of the schema version.
Connection openStoreForMigration(const DatabaseSettings& settings);

}  // namespace velmo::service
