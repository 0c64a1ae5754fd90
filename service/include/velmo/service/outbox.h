// The outbox table's statements: a mail is stored before the page hears it was sent, and any
// instance's sender claims it, sends it and removes it once a relay accepted it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmo/mail/mailer.h"
#include "velmo/service/store.h"

namespace velmo::service {

enum class Queued {
  stored,
  full,    // the outbox already holds its bound of waiting mails
  failed,  // the store did not answer
};
// The mails waiting, read without locking the table (a locking count would serialise every
// request that mails, and deadlock with the senders' deletes); nullopt when the store failed.
// A scan of the table: callers read it now and then, not at every mail.
std::optional<std::int64_t> countMails(Store& store);
// Stores the message, due at once; false when the store failed.
bool storeMail(Store& store, const mail::Message& message);
// Both: stores the message unless `capacity` mails already wait.
Queued queueMail(Store& store, const mail::Message& message, std::int64_t capacity);

struct OutboxMail {
  std::int64_t id = 0;
  int attempts = 0;  // this one included
  mail::Message message;
};
struct ClaimedMail {
  bool failed = false;
  std::optional<OutboxMail> mail;  // nothing due when empty and not failed
};
struct ClaimedMails {
  bool failed = false;
  std::vector<OutboxMail> mails;  // oldest due first; empty when nothing is due
};
// A mail's `due_at` is when a sender may next take it: its due time while it waits, its lease's
// end while a sender holds it. A claim is thus one range of the `due_at` index.
//
// Marks at most `batch` mails that are due and that nobody holds (or whose holder's lease ran
// out: a sender that died) as held by `claim` for `leaseSeconds`, on the database's clock, and
// reads them. On MariaDB one READ COMMITTED transaction that passes over the rows other senders
// are locking (`SKIP LOCKED`) and locks no gap, so neither senders nor the requests that insert
// mails wait on it.
ClaimedMails claimMails(Store& store, const std::string& claim, std::int64_t leaseSeconds,
                        int batch);
// One mail (tests, tools).
ClaimedMail claimMail(Store& store, const std::string& claim, std::int64_t leaseSeconds);
// Right before a sending: extends the lease of a mail `claim` holds to `leaseSeconds` from now
// and tells whether it still held it (false: its lease ran out and another sender took it);
// nullopt when the store failed.
std::optional<bool> renewLease(Store& store, std::int64_t id, const std::string& claim,
                               std::int64_t leaseSeconds);
// Removes a mail the relay accepted or refused for good: true when it did, false when the claim
// no longer held it (another sender took it over: it may go twice); nullopt when the store
// failed.
std::optional<bool> forgetMail(Store& store, std::int64_t id, const std::string& claim);
// Gives a mail back to be tried again `delaySeconds` from now; false when the store failed.
bool postponeMail(Store& store, std::int64_t id, const std::string& claim,
                  std::int64_t delaySeconds);
// Gives back, due at once, a claimed mail that was not tried (its claim's attempt does not
// count); false when the store failed.
bool releaseMail(Store& store, std::int64_t id, const std::string& claim);
// Mails that a sender could claim now; nullopt when the store failed.
std::optional<std::int64_t> claimableMails(Store& store, std::int64_t leaseSeconds);

}  // namespace velmo::service
