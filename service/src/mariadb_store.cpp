#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>

#include "velmo/service/backends.h"
#include "velmo/service/migrations.h"

namespace velmo::service {
namespace {

MYSQL* connect(const DatabaseSettings& settings, Connection& failure);

// Errors that mean the connection was gone before the statement reached the server (idle
// time-out, a restart, KILL), so that running it again cannot run it twice. "Lost connection
// during query" also ends a statement that ran too long; it only counts when it came at once,
// as from a socket the server had already closed.
bool connectionLost(unsigned number, std::chrono::steady_clock::duration waited) {
  if (number == CR_SERVER_LOST || number == CR_SERVER_LOST_EXTENDED) {
    return waited < std::chrono::seconds(1);
  }
  return number == CR_SERVER_GONE_ERROR || number == CR_CONNECTION_ERROR ||
         number == CR_CONN_HOST_ERROR || number == ER_CONNECTION_KILLED ||
         number == 4031 /* ER_CLIENT_INTERACTION_TIMEOUT */ || number == ER_SERVER_SHUTDOWN;
}

// Statements that change nothing whether or not they ran: safe to run again on a new connection
// (the opening of a transaction too, before anything ran in it).
bool isRead(std::string_view sql) {
  return sql.starts_with("SELECT ") || sql.starts_with("WITH ") || sql == "START TRANSACTION";
}

class MariaDbStore final : public Store {
 public:
  MariaDbStore(MYSQL* db, DatabaseSettings settings) : db_(db), settings_(std::move(settings)) {}
  ~MariaDbStore() override { close(); }
  MariaDbStore(const MariaDbStore&) = delete;
  MariaDbStore& operator=(const MariaDbStore&) = delete;

  // The flag of the server's last answer (an OK packet, or the end of a result's rows).
  bool transactionOpen() const noexcept override {
    unsigned status = 0;
    return db_ != nullptr &&
           mariadb_get_infov(db_, MARIADB_CONNECTION_SERVER_STATUS, &status) == 0 &&
           (status & SERVER_STATUS_IN_TRANS) != 0;
  }
  Failure lastStatementFailure() const noexcept override { return failure_; }

  Backend backend() const noexcept override { return Backend::mariadb; }
  bool broken() const noexcept override { return broken_; }
  bool skipsLocked() const noexcept override {
    return db_ != nullptr && mysql_get_server_version(db_) >= 100600;
  }

  std::optional<Rows> runQuery(std::string_view sql, const Params& params) override {
    Rows rows;
    MYSQL_STMT* statement = execute(sql, params);
    if (statement == nullptr) return std::nullopt;
    MYSQL_RES* meta = mysql_stmt_result_metadata(statement);
    if (meta == nullptr) {
      fail(statement, "metadata");
      mysql_stmt_free_result(statement);
      return std::nullopt;
    }
    const unsigned columns = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    auto names = std::make_shared<std::vector<std::string>>();
    for (unsigned i = 0; i < columns; ++i) names->emplace_back(fields[i].name);

    my_bool update = 1;
    mysql_stmt_attr_set(statement, STMT_ATTR_UPDATE_MAX_LENGTH, &update);
    if (mysql_stmt_store_result(statement) != 0) {
      fail(statement, "query");
      mysql_free_result(meta);
      return std::nullopt;
    }
    std::vector<std::string> buffers(columns);
    std::vector<unsigned long> lengths(columns);
    std::vector<my_bool> nulls(columns), errors(columns);
    std::vector<MYSQL_BIND> binds(columns);
    for (unsigned i = 0; i < columns; ++i) {
      // Numbers and dates come back as text too; 64 bytes hold any of them.
      buffers[i].resize(std::max<unsigned long>(fields[i].max_length, 64) + 1);
      std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = buffers[i].data();
      binds[i].buffer_length = buffers[i].size();
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
      binds[i].error = &errors[i];
    }
    mysql_free_result(meta);
    if (columns > 0 && mysql_stmt_bind_result(statement, binds.data()) != 0) {
      fail(statement, "bind result");
      mysql_stmt_free_result(statement);
      return std::nullopt;
    }
    bool ok = true;
    while (true) {
      const int rc = mysql_stmt_fetch(statement);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) {
        ok = false;
        fail(statement, "fetch");
        break;
      }
      std::vector<std::optional<std::string>> values;
      values.reserve(columns);
      for (unsigned i = 0; i < columns; ++i) {
        if (nulls[i]) {
          values.emplace_back(std::nullopt);
        } else if (lengths[i] < buffers[i].size()) {
          values.emplace_back(std::string(buffers[i].data(), lengths[i]));
        } else {
          // Longer than the buffer (MYSQL_DATA_TRUNCATED): read the column whole.
          std::string whole(lengths[i], '\0');
          MYSQL_BIND one{};
          unsigned long length = 0;
          one.buffer_type = MYSQL_TYPE_STRING;
          one.buffer = whole.data();
          one.buffer_length = whole.size();
          one.length = &length;
          if (mysql_stmt_fetch_column(statement, &one, i, 0) != 0) ok = false;
          values.emplace_back(std::move(whole));
        }
      }
      rows.emplace_back(names, std::move(values));
    }
    mysql_stmt_free_result(statement);
    if (!ok) return std::nullopt;
    return rows;
  }

  std::optional<std::int64_t> runExec(std::string_view sql, const Params& params) override {
    MYSQL_STMT* statement = execute(sql, params);
    if (statement == nullptr) return std::nullopt;
    const auto changed = static_cast<std::int64_t>(mysql_stmt_affected_rows(statement));
    mysql_stmt_free_result(statement);
    return changed;
  }

  bool runScript(const std::string& script) override {
    // One statement at a time: the connection does not accept several in one call.
    std::stringstream stream(script);
    std::string line, statement;
    while (std::getline(stream, line)) {
      if (line.rfind("--", 0) == 0) continue;
      statement += line + '\n';
      if (!line.empty() && line.back() == ';') {
        if (mysql_real_query(db_, statement.data(), statement.size()) != 0) {
          std::cerr << "[mariadb] schema failed: " << mysql_error(db_) << '\n';
          return false;
        }
        statement.clear();
      }
    }
    return true;
  }

 private:
  void close() {
    for (auto& [sql, statement] : statements_) mysql_stmt_close(statement);
    statements_.clear();
    if (db_ != nullptr) mysql_close(db_);
    db_ = nullptr;
  }

  // A pooled connection may have been closed by the server while it waited (wait_timeout, a
  // restart, KILL). The statement never ran then, so it runs once more on a fresh connection.
  MYSQL_STMT* execute(std::string_view sql, const Params& params) {
    if (closedByServer()) {
      // A transaction does not go on, on a fresh connection, as if nothing had ended it.
      if (inTransaction) {
        failure_ = Failure::other;
        lost_ = true;
        return nullptr;
      }
      if (!reconnect()) return nullptr;
    }
    MYSQL_STMT* statement = executeOnce(sql, params);
    // A transaction lost with its connection is not resumed on a new one: its owner sees the
    // failure and the statement never runs outside it.
    if (statement != nullptr || !lost_ || inTransaction) return statement;
    // A connection lost during the statement may have lost it after the server committed it:
    // only a read is run again then (a write such as `hits - 1` would count twice).
    if (lostDuring_ && !isRead(sql)) return nullptr;
    if (!reconnect()) return nullptr;
    return executeOnce(sql, params);
  }

  // Every result is stored and freed before the next statement, so nothing is ever pending on
  // an idle connection: anything readable there is the end of stream (or the last error
  // packet) of a server that closed it while it waited in the pool. Seen before sending, the
  // statement goes to a fresh connection and cannot run twice; the same loss seen only during
  // a write is ambiguous, and that write is not sent again.
  bool closedByServer() const {
    if (db_ == nullptr || broken_) return false;
    pollfd socket{static_cast<int>(mysql_get_socket(db_)), POLLIN | POLLRDHUP, 0};
    if (socket.fd < 0) return false;
    return ::poll(&socket, 1, 0) > 0 && socket.revents != 0;
  }

  bool reconnect() {
    close();
    Connection failure;
    db_ = connect(settings_, failure);
    if (db_ == nullptr) {
      std::cerr << "[mariadb] reconnection failed: " << failure.error << '\n';
      broken_ = true;
      return false;
    }
    lost_ = false;
    return true;
  }

  MYSQL_STMT* executeOnce(std::string_view sql, const Params& params) {
    const auto started = std::chrono::steady_clock::now();
    failure_ = Failure::other;
    lost_ = false;
    lostDuring_ = false;
    if (broken_ || db_ == nullptr) return nullptr;
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
      MYSQL_STMT* statement = mysql_stmt_init(db_);
      if (statement == nullptr) return nullptr;
      if (mysql_stmt_prepare(statement, sql.data(), sql.size()) != 0) {
        fail(statement, "prepare");
        lost_ =
            connectionLost(mysql_stmt_errno(statement), std::chrono::steady_clock::now() - started);
        mysql_stmt_close(statement);
        return nullptr;
      }
      it = statements_.emplace(std::string(sql), statement).first;
    }
    MYSQL_STMT* statement = it->second;
    if (mysql_stmt_param_count(statement) != params.size()) {
      std::cerr << "[mariadb] statement given the wrong number of values\n";
      return nullptr;
    }
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<long long> numbers(params.size());
    std::vector<unsigned long> lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
      if (std::holds_alternative<std::int64_t>(params[i])) {
        numbers[i] = std::get<std::int64_t>(params[i]);
        binds[i].buffer_type = MYSQL_TYPE_LONGLONG;
        binds[i].buffer = &numbers[i];
      } else if (std::holds_alternative<std::string>(params[i])) {
        const auto& text = std::get<std::string>(params[i]);
        lengths[i] = text.size();
        binds[i].buffer_type = MYSQL_TYPE_STRING;
        binds[i].buffer = const_cast<char*>(text.data());
        binds[i].buffer_length = text.size();
        binds[i].length = &lengths[i];
      } else {
        binds[i].buffer_type = MYSQL_TYPE_NULL;
      }
    }
    if ((!binds.empty() && mysql_stmt_bind_param(statement, binds.data()) != 0) ||
        mysql_stmt_execute(statement) != 0) {
      fail(statement, "statement");
      const unsigned number = mysql_stmt_errno(statement);
      lost_ = connectionLost(number, std::chrono::steady_clock::now() - started);
      lostDuring_ = number == CR_SERVER_LOST || number == CR_SERVER_LOST_EXTENDED;
      return nullptr;
    }
    failure_ = Failure::none;
    return statement;
  }

  void fail(MYSQL_STMT* statement, const char* what) {
    const unsigned number = mysql_stmt_errno(statement);
    // Only a deadlock (or, on Galera, a certification conflict, told the same way) rolled the
    // statement back at once; a lock-wait time-out has already waited its long while, and ten
    // more would hold the request for minutes.
    failure_ = number == ER_DUP_ENTRY       ? Failure::duplicate
               : number == ER_LOCK_DEADLOCK ? Failure::conflict
                                            : Failure::other;
    // A unique key doing its job is an expected outcome for the caller, not a fault. The
    // statement and its values are never logged: they may hold addresses and codes.
    // Nor is a conflict that the caller is about to run again.
    if (failure_ != Failure::duplicate && !(failure_ == Failure::conflict && retrying_)) {
      std::cerr << "[mariadb] " << what << " failed: " << mysql_stmt_error(statement) << '\n';
    }
  }

  void willRetryConflicts(bool retrying) noexcept override { retrying_ = retrying; }
  bool retrying_ = false;

  MYSQL* db_;
  DatabaseSettings settings_;
  bool broken_ = false;
  bool lost_ = false;
  // The connection was lost while the statement may have been running on the server.
  bool lostDuring_ = false;
  Failure failure_ = Failure::none;
  std::map<std::string, MYSQL_STMT*, std::less<>> statements_;
};

}  // namespace

namespace {

MYSQL* connect(const DatabaseSettings& settings, Connection& failure) {
  MYSQL* db = mysql_init(nullptr);
  if (db == nullptr) {
    failure = {nullptr, "out of memory", 0};
    return nullptr;
  }
  unsigned timeout = 5;
  mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // A server that stops answering mid-statement must not hold a worker forever.
  unsigned ioTimeout = 30;
  mysql_options(db, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
  mysql_options(db, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (settings.tls) {
    const my_bool verify = 1;
    mysql_options(db, MYSQL_OPT_SSL_ENFORCE, &verify);
    mysql_options(db, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (!settings.tlsCaFile.empty()) {
      mysql_options(db, MYSQL_OPT_SSL_CA, settings.tlsCaFile.c_str());
    }
  }
  unsigned port = 0;
  for (char c : settings.port) {
    if (c < '0' || c > '9' || port > 65535) {
      mysql_close(db);
      failure = {nullptr, "MYSQL_PORT is not a port number", 0};
      return nullptr;
    }
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (mysql_real_connect(db, settings.host.c_str(), settings.user.c_str(),
                         settings.password.c_str(), settings.name.c_str(), port, nullptr,
                         0) == nullptr ||
      mysql_set_character_set(db, "utf8mb4") != 0) {
    failure = {nullptr, mysql_error(db), mysql_errno(db)};
    mysql_close(db);
    return nullptr;
  }
  // On a Galera node, reads wait until the node has applied what the cluster committed before
  // them: a code stored through one node is found at once through another. A server without
  // Galera has nothing to wait for; one built without it refuses the name, which changes
  // nothing either.
  if (mysql_query(db, "SET SESSION wsrep_sync_wait = 1") != 0) {
    if (MYSQL_RES* ignored = mysql_store_result(db)) mysql_free_result(ignored);
  }
  // Every statement of the service locks the rows it names and never needs a gap lock, so the
  // whole session reads committed: once here rather than one more round trip per transaction.
  if (mysql_query(db, "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED") != 0) {
    failure = {nullptr, mysql_error(db), mysql_errno(db)};
    mysql_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace

Connection openMariaDbForMigration(const DatabaseSettings& settings) {
  Connection failure;
  MYSQL* db = connect(settings, failure);
  if (db == nullptr) return failure;
  return {std::make_unique<MariaDbStore>(db, settings), {}, 0};
}

Connection openMariaDb(const DatabaseSettings& settings) {
  Connection connection = openMariaDbForMigration(settings);
  if (!connection.store) return connection;
  // The running service changes no table: `velmo-service migrate` does, with its own rights.
  auto version = storedSchemaVersion(*connection.store);
  if (!version) return {nullptr, "the schema version could not be read", 1};
  if (*version < schemaVersion()) {
    return {nullptr,
            "the database schema is at version " + std::to_string(*version) +
                ", this program needs " + std::to_string(schemaVersion()) +
                ": run velmo-service migrate",
            1};
  }
  return connection;
}

Connection openStore(const DatabaseSettings& settings) {
  return settings.backend == Backend::mariadb ? openMariaDb(settings) : openSqlite(settings);
}

Connection openStoreForMigration(const DatabaseSettings& settings) {
  return settings.backend == Backend::mariadb ? openMariaDbForMigration(settings)
                                              : openSqlite(settings);
}

}  // namespace velmo::service
