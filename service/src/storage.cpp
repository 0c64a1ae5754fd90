#include "velmo/service/storage.h"

#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace velmo::service {
namespace {

void randomBytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random source");
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}

// A uniform number below `bound` (bound <= 2^32), by rejection.
std::uint32_t uniform(std::uint32_t bound) {
  const std::uint64_t range = std::uint64_t{1} << 32;
  const std::uint64_t limit = range - range % bound;
  while (true) {
    std::uint32_t value = 0;
    randomBytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
    if (value < limit) return value % bound;
  }
}

std::string codeAt(std::size_t index) {
  std::string code(4, '0');
  for (int i = 3; i >= 0; --i) {
    code[static_cast<std::size_t>(i)] = kCodeAlphabet[index % 36];
    index /= 36;
  }
  return code;
}

StoredReminder toReminder(const Row& row) {
  StoredReminder reminder;
  try {
    reminder.id = std::stoll(row.text("id"));
  } catch (const std::exception&) {
    reminder.id = 0;
  }
  reminder.email = row.text("email");
  reminder.date = row.text("date");
  reminder.records = row.text("records");
  reminder.url = row.get("url");
  return reminder;
}

}  // namespace

std::string randomCode() { return codeAt(uniform(kCodeCount)); }

SaveResult saveCode(Store& store, const std::string& email, const std::string& code) {
  // Zero changed rows: the address already had this very code (MariaDB also reports zero when
  // the code clashed with another row's, its duplicate-key clause then touching that row).
  std::optional<std::int64_t> changed;
  if (store.backend() == Backend::mariadb) {
    changed = store.sqlExec(
        "INSERT INTO emails (email, code, timestamp) VALUES (?, ?, NOW()) "
        "ON DUPLICATE KEY UPDATE code = IF(email = VALUES(email), VALUES(code), code)",
        {email, code});
  } else {
    changed = store.sqlExec(
        "INSERT INTO emails (email, code, timestamp) VALUES (?, ?, datetime('now', 'localtime')) "
        "ON CONFLICT (email) DO UPDATE SET code = excluded.code WHERE code <> excluded.code",
        {email, code});
  }
  if (changed) return *changed > 0 ? SaveResult::saved : SaveResult::taken;
  return store.lastFailure() == Failure::duplicate ? SaveResult::taken : SaveResult::failed;
}

DrawnCode storeNewCode(Store& store, const std::string& email) {
  for (int attempt = 0; attempt < kCodeAttempts; ++attempt) {
    std::string code = randomCode();
    switch (saveCode(store, email, code)) {
      case SaveResult::saved:
        return {DrawnCode::Status::stored, std::move(code)};
      case SaveResult::taken:
        continue;
      case SaveResult::failed:
        return {DrawnCode::Status::failed, {}};
    }
  }
  return {DrawnCode::Status::exhausted, {}};
}

CodeCheck checkCode(Store& store, const std::string& email, const std::string& code) {
  auto rows = store.query("SELECT id FROM emails WHERE code = ? AND email = ?", {code, email});
  if (!rows) return CodeCheck::failed;
  return rows->empty() ? CodeCheck::differs : CodeCheck::matches;
}

bool addReminder(Store& store, const std::string& email, const std::string& date,
                 const std::string& records) {
  auto changed =
      store.sqlExec("INSERT INTO reminders (email, date, records, uid) VALUES (?, ?, ?, ?)",
                    {email, date, records, makeUid()});
  return changed && *changed == 1;
}

std::optional<std::vector<StoredReminder>> remindersOf(Store& store, const std::string& email) {
  auto rows = store.query(
      "SELECT id, email, date, records, uid, url FROM reminders WHERE email = ? ORDER BY id",
      {email});
  if (!rows) return std::nullopt;
  std::vector<StoredReminder> reminders;
  reminders.reserve(rows->size());
  for (const Row& row : *rows) reminders.push_back(toReminder(row));
  return reminders;
}

std::vector<StoredReminder> claimDueReminders(Store& store, const std::string& today,
                                              const std::string& claim, std::int64_t now,
                                              std::int64_t staleBefore) {
  store.sqlExec(
      "UPDATE reminders SET claim = ?, claimed_at = ? "
      "WHERE date <= ? AND (claim IS NULL OR claimed_at < ?)",
      {claim, now, today, staleBefore});
  std::vector<StoredReminder> reminders;
  for (const Row& row : store.sqlQuery(
           "SELECT id, email, date, records, uid, url FROM reminders WHERE claim = ? ORDER BY id",
           {claim})) {
    reminders.push_back(toReminder(row));
  }
  return reminders;
}

void deleteReminder(Store& store, std::int64_t id) {
  store.sqlExec("DELETE FROM reminders WHERE id = ?", {id});
}

void renewClaim(Store& store, const std::string& claim, std::int64_t now) {
  store.sqlExec("UPDATE reminders SET claimed_at = ? WHERE claim = ?", {now, claim});
}

void releaseReminder(Store& store, std::int64_t id, const std::string& claim) {
  store.sqlExec("UPDATE reminders SET claim = NULL, claimed_at = NULL WHERE id = ? AND claim = ?",
                {id, claim});
}

std::string makeUid() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::array<char, 32> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%08llx%05llx.%09u",
                static_cast<unsigned long long>(micros / 1000000) & 0xffffffffULL,
                static_cast<unsigned long long>(micros % 1000000),
                static_cast<unsigned>(uniform(1000000000)));
  return std::string(buffer.data());
}

std::string randomToken() {
  std::array<unsigned char, 16> bytes{};
  randomBytes(bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

}  // namespace velmo::service
