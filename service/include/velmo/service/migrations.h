// The schema as a series of numbered migrations (schema/<backend>/NNN_name.sql), applied by
// `velmo-service migrate` with rights to change tables; the running service only needs rights
// on the data and checks that the schema is recent enough.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "velmo/service/store.h"

namespace velmo::service {

struct Migration {
  int version;
  const char* name;
  const char* sql;
};

struct MigrationResult {
  bool ok = false;
  int from = 0;
  int to = 0;
  std::string error;  // the failing migration's name; the driver's text went to the log
};

// On a server that serves meanwhile, a change of a table waits for the transactions that use
// it, and every request that comes to the table after it waits behind it: each step waits at
// most `lockWait` for its table, then gives up and lets the requests through for `pause` before
// it tries again, `attempts` times in all (MariaDB; its steps are idempotent).
struct MigrationOptions {
  std::chrono::seconds lockWait{2};
  std::chrono::milliseconds pause{1000};
  int attempts = 30;
};

// Applies every migration newer than the store's version, oldest first, each followed by the
// new version number. A store of any earlier version (or none) ends at `target` (the newest
// version unless a test wants an older one to migrate from).
MigrationResult migrate(Store& store, int target = 0x7fffffff,
                        const MigrationOptions& options = {});

// The version recorded in the store; 0 when it has no version table yet, nullopt when it
// cannot be read.
std::optional<int> storedSchemaVersion(Store& store);

// The newest version this program knows.
int schemaVersion();

}  // namespace velmo::service
