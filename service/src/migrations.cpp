#include "velmo/service/migrations.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <thread>

#include "schema_sql.h"

namespace velmo::service {
namespace {

std::span<const Migration> migrationsOf(Backend backend) {
  if (backend == Backend::mariadb) return kMariaDbMigrations;
  return kSqliteMigrations;
}

}  // namespace

int schemaVersion() {
  int newest = 0;
  for (const Migration& m : kSqliteMigrations) newest = std::max(newest, m.version);
  return newest;
}

std::optional<int> storedSchemaVersion(Store& store) {
  // The table's existence is asked of the catalogue: reading a missing table would log a
  // failure on every fresh database.
  auto tables = store.backend() == Backend::mariadb
                    ? store.query(
                          "SELECT table_name FROM information_schema.tables "
                          "WHERE table_schema = DATABASE() AND table_name = 'schema_version'")
                    : store.query(
                          "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                          "name = 'schema_version'");
  if (!tables) return std::nullopt;
  if (tables->empty()) return 0;
  auto rows = store.query("SELECT version FROM schema_version WHERE id = 1");
  if (!rows) return std::nullopt;
  if (rows->empty()) return 0;
  try {
    return std::stoi(rows->front().text("version"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

MigrationResult migrate(Store& store, int target, const MigrationOptions& options) {
  MigrationResult result;
  auto current = storedSchemaVersion(store);
  if (!current) {
    result.error = "the schema version could not be read";
    return result;
  }
  result.from = result.to = *current;
  const bool transactional = store.backend() == Backend::sqlite;
  for (const Migration& migration : migrationsOf(store.backend())) {
    if (migration.version <= result.to || migration.version > target) continue;
    // SQLite changes tables inside a transaction, so a failed step leaves the previous version
    // whole; MariaDB commits each DDL statement by itself, hence idempotent statements there.
    std::string script =
        transactional
            ? std::string("BEGIN;\n")
            : "SET SESSION lock_wait_timeout = " +
                  std::to_string(std::max<std::int64_t>(1, options.lockWait.count())) + ";\n";
    script += migration.sql;
    script += "\nINSERT INTO schema_version (id, version) VALUES (1, " +
              std::to_string(migration.version) + ")" +
              (transactional ? " ON CONFLICT (id) DO UPDATE SET version = excluded.version;"
                             : " ON DUPLICATE KEY UPDATE version = VALUES(version);");
    if (transactional) script += "\nCOMMIT;";
    bool applied = store.runScript(script);
    if (!applied && transactional) store.runScript("ROLLBACK;");
    // A MariaDB step that could not have its table (a long transaction holds it) is tried again
    // after the requests that queued behind it went through.
    for (int attempt = 1; !applied && !transactional && attempt < options.attempts; ++attempt) {
      std::this_thread::sleep_for(options.pause);
      applied = store.runScript(script);
    }
    if (!applied) {
      result.error =
          std::string("migration ") + migration.name + " failed" +
          (transactional ? "" : " (a long transaction may hold its table: run it again)");
      return result;
    }
    result.to = migration.version;
  }
  result.ok = true;
  return result;
}

}  // namespace velmo::service
