// What the service keeps: verification codes per address and reminders waiting for their day.
// Each function is one or two statements over a Store, written for its backend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "velmo/service/store.h"

namespace velmo::service {

inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::size_t kCodeCount = 36 * 36 * 36 * 36;  // 1,679,616
// Random candidates tried before falling back to a scan: with fewer than half of the codes in
// use, 64 misses in a row happen less than once in 10^19 drawings.
inline constexpr int kRandomCodeDraws = 64;

// A code of four characters from kCodeAlphabet that is not in `taken`, drawn from the
// system's cryptographic source. The search is bounded: kRandomCodeDraws random candidates,
// then one pass over every code from a random start. nullopt only when every code is taken.
std::optional<std::string> drawCode(const std::unordered_set<std::string>& taken);
// Reads the stored codes and draws one that differs from all of them.
std::optional<std::string> drawCode(Store& store);

// A new address gets a row with the current time; a known one keeps its row and first time.
void saveCode(Store& store, const std::string& email, const std::string& code);
bool codeMatches(Store& store, const std::string& email, const std::string& code);

struct StoredReminder {
  std::int64_t id = 0;
  std::string email;
  std::string date;     // YYYY-MM-DD
  std::string records;  // the renew payload as JSON text (UTF-8)
  std::optional<std::string> url;
};

void addReminder(Store& store, const std::string& email, const std::string& date,
                 const std::string& records);
std::vector<StoredReminder> remindersOf(Store& store, const std::string& email);

// Marks, in one statement, every reminder due on `today` or earlier that no other run holds
// (or whose holder started before `staleBefore`, a run that died), then reads the ones this
// run now holds, in the order they were stored. Two overlapping runs never hold the same row.
std::vector<StoredReminder> claimDueReminders(Store& store, const std::string& today,
                                              const std::string& claim, std::int64_t now,
                                              std::int64_t staleBefore);
void deleteReminder(Store& store, std::int64_t id);
// Gives a claimed reminder back so that the next run tries it again.
void releaseReminder(Store& store, std::int64_t id, const std::string& claim);

// 23 characters: the current time to the microsecond in hexadecimal, a dot, 9 random digits.
std::string makeUid();
// 32 random hexadecimal characters.
std::string randomToken();

}  // namespace velmo::service
