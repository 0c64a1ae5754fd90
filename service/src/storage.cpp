/*
 * Stores addresses with their codes, and reminders, as SQL run through a Store. A code is drawn
 * and saved by storeNewCode(), compared by checkCode() and its address marked by markVerified(). A
 * reminder is inserted under a cap, claimed in batches by a run, kept by renewing the claim, and
 * at last deleted or released under that same claim text. Code and claim ages are measured by the
 * database's clock, with separate SQL for MariaDB and SQLite where they differ. Store failures
 * come back as an empty optional, false or a failed status, while a missing random source throws.
 */
#include "velmo/service/storage.h"

#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace velmo::service {
namespace {

void randomBytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    // getrandom() may deliver fewer bytes than asked for or be interrupted by a signal, so the
    // loop goes on until the buffer is full.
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
  // The limit is the largest multiple of the bound within the range. For a bound of 1000000000 it
  // is 4000000000, and the values from there to 4294967295 are drawn again; keeping them would
  // favour the low remainders. The bound must not be zero.
  const std::uint64_t limit = range - range % bound;
  while (true) {
    std::uint32_t value = 0;
    randomBytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
    if (value < limit) return value % bound;
  }
}

// Writes the index as four base-36 digits, the last one least significant: 37 gives the alphabet's
// characters 0, 0, 1, 1. There are 36^4 = 1679616 different codes, and a larger index would wrap
// round.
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
  // std::stoll throws on text that is not a number or does not fit. Such a row gets id 0, and the
  // rest of the list still comes through.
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
  // `code_at` is the database's clock, the one every instance shares.
  std::optional<std::int64_t> changed;
  // MariaDB runs the assignments left to right, so code_at has to come before code: its test
  // compares the old code with the new one. A new code for the same address changes the row and
  // counts as saved. The same code, or a clash with another address's row, changes nothing and
  // counts as taken.
  if (store.backend() == Backend::mariadb) {
    changed = store.execRetrying(
        "INSERT INTO emails (email, code, timestamp, code_at) "
        "VALUES (?, ?, NOW(), UNIX_TIMESTAMP()) ON DUPLICATE KEY UPDATE "
        "code_at = IF(email = VALUES(email) AND code <> VALUES(code), VALUES(code_at), code_at), "
        "code = IF(email = VALUES(email), VALUES(code), code)",
        {email, code});
  } else {
    // In SQLite the SET expressions and the WHERE see the old row, so their order does not matter.
    // Neither dialect touches verified_at, so an address stays verified when its code is replaced.
    changed = store.execRetrying(
        "INSERT INTO emails (email, code, timestamp, code_at) "
        "VALUES (?, ?, datetime('now', 'localtime'), CAST(strftime('%s', 'now') AS INTEGER)) "
        "ON CONFLICT (email) DO UPDATE SET code = excluded.code, code_at = excluded.code_at "
        "WHERE code <> excluded.code",
        {email, code});
  }
  if (changed) return *changed > 0 ? SaveResult::saved : SaveResult::taken;
  // SQLite's conflict clause covers the email key alone. A clash on another unique key fails the
  // statement, and the duplicate kind turns that into taken, as on MariaDB.
  return store.lastFailure() == Failure::duplicate ? SaveResult::taken : SaveResult::failed;
}

// Only a taken code leads to another draw; a database failure ends the loop at once. After
// kCodeAttempts taken codes the result is exhausted, which callers can tell apart from failed.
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

CodeCheck checkCode(Store& store, const std::string& email, const std::string& code,
                    bool* verified) {
  const std::int64_t lifetime = kCodeLifetime.count();
  // Match and age are tested in one query, so a wrong code, an unknown address and an expired code
  // all give differs. A code aged exactly the lifetime has already expired, which agrees with the
  // <= in purgeExpiredCodes().
  auto rows = store.backend() == Backend::mariadb
                  ? store.query(
                        "SELECT verified_at FROM emails WHERE code = ? AND email = ? AND "
                        "code_at > UNIX_TIMESTAMP() - ?",
                        {code, email, lifetime})
                  : store.query(
                        "SELECT verified_at FROM emails WHERE code = ? AND email = ? AND "
                        "code_at > CAST(strftime('%s', 'now') AS INTEGER) - ?",
                        {code, email, lifetime});
  if (!rows) return CodeCheck::failed;
  if (rows->empty()) return CodeCheck::differs;
  // The flag is written only on a match, so the caller has to set it beforehand.
  if (verified) *verified = rows->front()[0].has_value();
  return CodeCheck::matches;
}

bool lockAddress(Store& store, const std::string& email) {
  // SQLite has no FOR UPDATE, so there is nothing to run. On MariaDB the row lock lasts until the
  // transaction ends, so the call is useful only inside one. It returns true even if the address
  // has no row.
  if (store.backend() != Backend::mariadb) return true;
  return store.query("SELECT id FROM emails WHERE email = ? FOR UPDATE", {email}).has_value();
}

std::optional<bool> addressVerified(Store& store, const std::string& email) {
  auto rows = store.query("SELECT verified_at FROM emails WHERE email = ?", {email});
  if (!rows) return std::nullopt;
  // An unknown address and an unverified one both give false; an empty optional means the query
  // failed.
  return !rows->empty() && rows->front()[0].has_value();
}

// The IS NULL condition keeps the time of the first proof. A repeated call or an unknown address
// changes no row and still returns true, because only a failed statement gives false.
bool markVerified(Store& store, const std::string& email) {
  return store
      .execRetrying(store.backend() == Backend::mariadb
                        ? "UPDATE emails SET verified_at = UNIX_TIMESTAMP() WHERE email = ? AND "
                          "verified_at IS NULL"
                        : "UPDATE emails SET verified_at = CAST(strftime('%s', 'now') AS INTEGER) "
                          "WHERE email = ? AND verified_at IS NULL",
                    {email})
      .has_value();
}

std::optional<std::int64_t> purgeExpiredCodes(Store& store, int batch) {
  const std::int64_t lifetime = kCodeLifetime.count();
  // An address that proved a code once keeps its row, and with it its standing as a known
  // address (its share of the hourly code budget); its expired code matches nothing.
  const char* sql =
      store.backend() == Backend::mariadb
          ? "DELETE FROM emails WHERE code_at <= UNIX_TIMESTAMP() - ? AND verified_at IS NULL "
            "LIMIT ?"
          : "DELETE FROM emails WHERE id IN (SELECT id FROM emails WHERE code_at <= "
            "CAST(strftime('%s', 'now') AS INTEGER) - ? AND verified_at IS NULL LIMIT ?)";
  std::int64_t removed = 0;
  // A short batch means nothing is left: 250 rows with a batch of 100 go as 100, 100 and 50. The
  // batch must be above zero, because with 0 the count is never below it and the loop would not
  // end.
  while (true) {
    auto changed = store.execRetrying(sql, {lifetime, static_cast<std::int64_t>(batch)});
    // Batches deleted before the failure may be gone already, though their number is not reported.
    if (!changed) return std::nullopt;
    removed += *changed;
    if (*changed < batch) return removed;
  }
}

bool addReminder(Store& store, const std::string& email, const std::string& date,
                 const std::string& records) {
  // The largest int serves as no practical cap.
  return addReminderWithin(store, email, date, records, std::numeric_limits<int>::max()) ==
         AddResult::added;
}

AddResult addReminderWithin(Store& store, const std::string& email, const std::string& date,
                            const std::string& records, int cap) {
  // One conditional insert: the count and the row go together, whatever runs beside it.
  const char* sql =
      store.backend() == Backend::mariadb
          ? "INSERT INTO reminders (email, date, records, uid) SELECT ?, ?, ?, ? FROM DUAL "
            "WHERE (SELECT COUNT(*) FROM reminders WHERE email = ?) < ?"
          : "INSERT INTO reminders (email, date, records, uid) SELECT ?, ?, ?, ? "
            "WHERE (SELECT COUNT(*) FROM reminders WHERE email = ?) < ?";
  // The address is bound twice, once for the new row and once for the count. With a cap of 5 and 5
  // rows present, 5 < 5 is false, nothing is inserted and the result is full.
  auto changed = store.execRetrying(
      sql, {email, date, records, makeUid(), email, static_cast<std::int64_t>(cap)});
  if (!changed) return AddResult::failed;
  return *changed == 1 ? AddResult::added : AddResult::full;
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

// Marks up to batch due rows with the claim text, then reads them back by it. The text must be
// unique to the run, or two runs would read each other's rows. The caller moves afterId on to the
// last id it received: with ids 3, 5, 8 and a batch of 2, afterId 0 gives 3 and 5, then afterId 5
// gives 8.
std::optional<std::vector<StoredReminder>> claimDueReminders(Store& store, const std::string& today,
                                                             const std::string& claim,
                                                             std::int64_t afterId, int batch,
                                                             std::int64_t staleSeconds) {
  // The database's clock decides both the claim's time and staleness: runs on hosts whose
  // clocks differ still agree on which claim belongs to a dead run.
  std::optional<std::int64_t> claimed;
  if (store.backend() == Backend::mariadb) {
    claimed = store.execRetrying(
        "UPDATE reminders SET claim = ?, claimed_at = UNIX_TIMESTAMP() "
        "WHERE date <= ? AND id > ? AND (claim IS NULL OR claimed_at < UNIX_TIMESTAMP() - ?) "
        "ORDER BY id LIMIT ?",
        {claim, today, afterId, staleSeconds, static_cast<std::int64_t>(batch)});
  } else {
    claimed = store.execRetrying(
        "UPDATE reminders SET claim = ?1, claimed_at = CAST(strftime('%s', 'now') AS INTEGER) "
        "WHERE id IN (SELECT id FROM reminders WHERE date <= ?2 AND id > ?3 AND (claim IS NULL "
        "OR claimed_at < CAST(strftime('%s', 'now') AS INTEGER) - ?4) ORDER BY id LIMIT ?5)",
        {claim, today, afterId, staleSeconds, static_cast<std::int64_t>(batch)});
  }
  if (!claimed) return std::nullopt;
  std::vector<StoredReminder> reminders;
  if (*claimed == 0) return reminders;
  // The id condition leaves out rows that this run claimed in earlier batches and still holds.
  auto rows = store.query(
      "SELECT id, email, date, records, uid, url FROM reminders WHERE claim = ? AND id > ? "
      "ORDER BY id",
      {claim, afterId});
  // The rows are claimed by now even though the caller gets none; they become claimable again once
  // the claim is stale.
  if (!rows) return std::nullopt;
  reminders.reserve(rows->size());
  for (const Row& row : *rows) reminders.push_back(toReminder(row));
  return reminders;
}

// Deletes whoever holds the claim, and returns true for an id that does not exist. A run working
// on claimed rows has deleteClaimedReminder() for this.
bool deleteReminder(Store& store, std::int64_t id) {
  return store.execRetrying("DELETE FROM reminders WHERE id = ?", {id}).has_value();
}

std::optional<bool> deleteClaimedReminder(Store& store, std::int64_t id, const std::string& claim) {
  auto changed =
      store.execRetrying("DELETE FROM reminders WHERE id = ? AND claim = ?", {id, claim});
  if (!changed) return std::nullopt;
  // False means the row is gone or another run took it over after the claim went stale; the claim
  // condition then leaves that run's row alone.
  return *changed == 1;
}

std::optional<bool> renewAndHold(Store& store, std::int64_t id, const std::string& claim) {
  // Renewing comes before the look. In the other order a stale claim could be taken over between
  // the two statements, and the answer would be true for a row already lost.
  if (!renewClaim(store, claim)) return std::nullopt;
  auto rows = store.query("SELECT id FROM reminders WHERE id = ? AND claim = ?", {id, claim});
  if (!rows) return std::nullopt;
  return !rows->empty();
}

// Refreshes all rows of the claim at once, not just the one in hand. A claim that has no rows left
// also returns true, which is why renewAndHold() checks the row itself.
bool renewClaim(Store& store, const std::string& claim) {
  return store
      .execRetrying(store.backend() == Backend::mariadb
                        ? "UPDATE reminders SET claimed_at = UNIX_TIMESTAMP() WHERE claim = ?"
                        : "UPDATE reminders SET claimed_at = CAST(strftime('%s', 'now') AS "
                          "INTEGER) WHERE claim = ?",
                    {claim})
      .has_value();
}

// Clearing the claim makes the row available at once instead of after the stale time. The claim
// condition keeps a slow run from releasing a row that another has taken over.
bool releaseReminder(Store& store, std::int64_t id, const std::string& claim) {
  return store
      .execRetrying(
          "UPDATE reminders SET claim = NULL, claimed_at = NULL WHERE id = ? AND claim = ?",
          {id, claim})
      .has_value();
}

std::string makeUid() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::array<char, 32> buffer{};
  // Eight hex digits of seconds, five of microseconds, a dot and nine random digits make 23
  // characters, which fit the buffer. Second 1700000000 with 255 microseconds begins
  // 6553f100000ff. Five digits suffice because 999999 is f423f.
  std::snprintf(buffer.data(), buffer.size(), "%08llx%05llx.%09u",
                static_cast<unsigned long long>(micros / 1000000) & 0xffffffffULL,
                static_cast<unsigned long long>(micros % 1000000),
                static_cast<unsigned>(uniform(1000000000)));
  return std::string(buffer.data());
}

// Gives 16 random bytes as 32 lowercase hex characters, the high half of each byte first, so 0x2f
// becomes "2f".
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
