// What the service keeps: verification codes per address and reminders waiting for their day.
// Each function is one or two statements over a Store, written for its backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/service/store.h"

namespace velmo::service {

inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::size_t kCodeCount = 36 * 36 * 36 * 36;  // 1,679,616
// Random candidates tried before the store counts as full: with fewer than half of the codes
// in use, 64 refusals in a row happen less than once in 10^19 drawings.
inline constexpr int kCodeAttempts = 64;

// A code of four characters from kCodeAlphabet, drawn from the system's cryptographic source.
std::string randomCode();

enum class SaveResult {
  saved,
  taken,   // another address holds the code, or it is already this address's code
  failed,  // the store did not answer
};
// A new address gets a row with the current time; a known one keeps its row and first time
// and gets the code in place of its old one. One statement; the unique key on codes refuses a
// code that is in use.
SaveResult saveCode(Store& store, const std::string& email, const std::string& code);

struct DrawnCode {
  enum class Status { stored, exhausted, failed } status = Status::failed;
  std::string code;
};
// Draws codes until one is stored for the address (at most kCodeAttempts): each attempt is one
// indexed insert, whatever the number of stored codes.
DrawnCode storeNewCode(Store& store, const std::string& email);

// A code counts for this long after it was drawn: the page asks for it, the owner reads the mail
// and types it within minutes, and a day leaves room for a mail that comes late. The fewer days,
// the fewer guesses any code ever faces, and the fewer codes are live at once.
inline constexpr std::chrono::seconds kCodeLifetime{24 * 3600};

enum class CodeCheck { matches, differs, failed };
// Matches only a code younger than kCodeLifetime (by the database's clock). On a match,
// `verified` (when given) tells whether the address had proved a code before.
CodeCheck checkCode(Store& store, const std::string& email, const std::string& code,
                    bool* verified = nullptr);
// Inside a transaction, holds the address's row until it ends, so that guesses at its code are
// judged one after another (MariaDB; a SQLite transaction holds the whole file's writer lock
// already). False when the store failed.
bool lockAddress(Store& store, const std::string& email);
// Whether the address ever proved a code; nullopt when the store failed.
std::optional<bool> addressVerified(Store& store, const std::string& email);
// Records that the address proved its code; false when the store failed.
bool markVerified(Store& store, const std::string& email);
// Removes the addresses whose code has expired, freeing their codes, `batch` rows per statement;
// the number removed.
std::optional<std::int64_t> purgeExpiredCodes(Store& store, int batch = 500);

struct StoredReminder {
  std::int64_t id = 0;
  std::string email;
  std::string date;     // YYYY-MM-DD
  std::string records;  // the renew payload as JSON text (UTF-8)
  std::optional<std::string> url;
};

// False when the store did not take it.
bool addReminder(Store& store, const std::string& email, const std::string& date,
                 const std::string& records);
enum class AddResult { added, full, failed };
// Stores the reminder unless the address already holds `cap` of them.
AddResult addReminderWithin(Store& store, const std::string& email, const std::string& date,
                            const std::string& records, int cap);
// nullopt when the store could not be read.
std::optional<std::vector<StoredReminder>> remindersOf(Store& store, const std::string& email);

// Marks, in one statement, at most `batch` reminders due on `today` or earlier, after `afterId`,
// that no other run holds (or whose holder has not renewed its claim for `staleSeconds`, a run
// that died), then reads the ones this run now holds, in the order they were stored. Two
// overlapping runs never hold the same row. nullopt when the store failed.
std::optional<std::vector<StoredReminder>> claimDueReminders(Store& store, const std::string& today,
                                                             const std::string& claim,
                                                             std::int64_t afterId, int batch,
                                                             std::int64_t staleSeconds);
// Each false when the store failed.
bool deleteReminder(Store& store, std::int64_t id);
// Removes the reminder only while `claim` holds it: true when it did, false when another run
// had taken it over (or it was gone); nullopt when the store failed.
std::optional<bool> deleteClaimedReminder(Store& store, std::int64_t id, const std::string& claim);
// Renews the run's claim, then tells whether the reminder is still held by it (a run whose claim
// went stale may have lost it to another); nullopt when the store failed.
std::optional<bool> renewAndHold(Store& store, std::int64_t id, const std::string& claim);
// Tells later runs that the run holding `claim` is alive now.
bool renewClaim(Store& store, const std::string& claim);
// Gives a claimed reminder back so that the next run tries it again.
bool releaseReminder(Store& store, std::int64_t id, const std::string& claim);

// 23 characters: the current time to the microsecond in hexadecimal, a dot, 9 random digits.
std::string makeUid();
// 32 random hexadecimal characters.
std::string randomToken();

}  // namespace velmo::service
