#include <errmsg.h>
#include <mysql.h>

#include <cstring>
#include <iostream>
#include <map>
#include <sstream>

#include "schema_sql.h"
#include "velmo/service/backends.h"

namespace velmo::service {
namespace {

class MariaDbStore final : public Store {
 public:
  explicit MariaDbStore(MYSQL* db) : db_(db) {}
  ~MariaDbStore() override {
    for (auto& [sql, statement] : statements_) mysql_stmt_close(statement);
    mysql_close(db_);
  }
  MariaDbStore(const MariaDbStore&) = delete;
  MariaDbStore& operator=(const MariaDbStore&) = delete;

  Backend backend() const noexcept override { return Backend::mariadb; }
  bool broken() const noexcept override { return broken_; }

  Rows sqlQuery(std::string_view sql, const Params& params) override {
    Rows rows;
    MYSQL_STMT* statement = execute(sql, params);
    if (statement == nullptr) return rows;
    MYSQL_RES* meta = mysql_stmt_result_metadata(statement);
    if (meta == nullptr) {
      mysql_stmt_free_result(statement);
      return rows;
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
      return rows;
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
      return rows;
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
          mysql_stmt_fetch_column(statement, &one, i, 0);
          values.emplace_back(std::move(whole));
        }
      }
      rows.emplace_back(names, std::move(values));
    }
    mysql_stmt_free_result(statement);
    if (!ok) rows.clear();
    return rows;
  }

  std::optional<std::int64_t> sqlExec(std::string_view sql, const Params& params) override {
    MYSQL_STMT* statement = execute(sql, params);
    if (statement == nullptr) return std::nullopt;
    const auto changed = static_cast<std::int64_t>(mysql_stmt_affected_rows(statement));
    mysql_stmt_free_result(statement);
    return changed;
  }

  bool runScript(const std::string& script) {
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
  MYSQL_STMT* execute(std::string_view sql, const Params& params) {
    if (broken_) return nullptr;
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
      MYSQL_STMT* statement = mysql_stmt_init(db_);
      if (statement == nullptr) return nullptr;
      if (mysql_stmt_prepare(statement, sql.data(), sql.size()) != 0) {
        fail(statement, "prepare");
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
      return nullptr;
    }
    return statement;
  }

  void fail(MYSQL_STMT* statement, const char* what) {
    const unsigned number = mysql_stmt_errno(statement);
    // The statement and its values are never logged: they may hold addresses and codes.
    std::cerr << "[mariadb] " << what << " failed: " << mysql_stmt_error(statement) << '\n';
    if (number == CR_SERVER_GONE_ERROR || number == CR_SERVER_LOST ||
        number == CR_CONNECTION_ERROR) {
      broken_ = true;
    }
  }

  MYSQL* db_;
  bool broken_ = false;
  std::map<std::string, MYSQL_STMT*, std::less<>> statements_;
};

}  // namespace

Connection openMariaDb(const DatabaseSettings& settings) {
  MYSQL* db = mysql_init(nullptr);
  if (db == nullptr) return {nullptr, "out of memory", 0};
  unsigned timeout = 5;
  mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned port = 0;
  for (char c : settings.port) {
    if (c < '0' || c > '9' || port > 65535) {
      mysql_close(db);
      return {nullptr, "MYSQL_PORT is not a port number", 0};
    }
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (mysql_real_connect(db, settings.host.c_str(), settings.user.c_str(),
                         settings.password.c_str(), settings.name.c_str(), port, nullptr,
                         0) == nullptr ||
      mysql_set_character_set(db, "utf8mb4") != 0) {
    Connection failed{nullptr, mysql_error(db), mysql_errno(db)};
    mysql_close(db);
    return failed;
  }
  auto store = std::make_unique<MariaDbStore>(db);
  if (!store->runScript(kMariaDbSchema)) {
    return {nullptr, "the MariaDB schema could not be applied", 1};
  }
  return {std::move(store), {}, 0};
}

Connection openStore(const DatabaseSettings& settings) {
  return settings.backend == Backend::mariadb ? openMariaDb(settings) : openSqlite(settings);
}

int schemaVersion() { return 1; }

}  // namespace velmo::service
