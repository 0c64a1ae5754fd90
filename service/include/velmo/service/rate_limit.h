// Bounds on how often one key (an e-mail address, a client address) may cause a costly or
// noisy act: a mailed code, a guessed code, an error report. Counted in the database
// (shared_limits.h), so the bounds hold across instances and restarts.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "velmo/service/shared_limits.h"

namespace velmo::service {

// Wall-clock time, the same on every instance: the counters live in the shared database.
using LimitClock = std::chrono::system_clock;

// The service's figures. A stranger may not make us mail one address more than ten times an
// hour, nor guess a code faster than ten tries an hour from one client; no more than thirty
// guesses an hour reach one address's code from all clients together, and a new code asked
// for by its owner opens a new budget of guesses (a guess is then against a new code).
struct AbuseLimits {
  LimitRule codesPerAddress{"code-address", 10, std::chrono::hours(1)};
  LimitRule codesPerClient{"code-client", 30, std::chrono::hours(1)};
  // Every code mailed, whoever asks: what the relay and the code space take in an hour.
  LimitRule codeMails{"code-mail", 1000, std::chrono::hours(1)};
  LimitRule guessesPerAddressAndClient{"guess-address-client", 10, std::chrono::hours(1)};
  LimitRule guessesPerAddress{"guess-address", 30, std::chrono::hours(1)};
  // New codes mailed because a code was refused: enough for an owner who mistyped, too few to
  // fill the owner's inbox for a stranger's guesses.
  LimitRule refusalMailsPerAddress{"refusal-mail", 3, std::chrono::hours(1)};
  LimitRule reportsPerClient{"report-client", 10, std::chrono::hours(1)};
  LimitRule reportMails{"report-mail", 10, std::chrono::hours(1)};
};

// The key an address is counted under: one mailbox, one key. Letters are compared without case
// (no mail provider tells case apart), and for the providers known to ignore them, the
// sub-address after "+" and, for Gmail, dots in the local part are dropped. Stored addresses
// stay as written: this only decides what is counted together.
std::string countedAddress(const std::string& address);

// The key of a client address: IPv6 addresses are grouped by their /64, which one subscriber
// usually holds whole; anything unparsable is kept as given.
std::string clientKey(const std::string& address);

}  // namespace velmo::service
