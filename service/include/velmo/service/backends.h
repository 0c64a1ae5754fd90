// Opening a connection to either backend. The tables are created when absent, from the schema
// of that backend embedded in the program.
#pragma once

#include "velmo/service/settings.h"
#include "velmo/service/store.h"

namespace velmo::service {

// MariaDB: connection character set utf8mb4, prepared statements (kept per connection).
Connection openMariaDb(const DatabaseSettings& settings);
// SQLite: WAL journal so readers and one writer proceed together, a busy timeout so that
// concurrent writers wait instead of failing.
Connection openSqlite(const DatabaseSettings& settings);
Connection openStore(const DatabaseSettings& settings);

// The schema version this program writes and expects.
int schemaVersion();

}  // namespace velmo::service
