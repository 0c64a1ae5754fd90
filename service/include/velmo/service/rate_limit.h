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
// hour, nor guess a code faster than ten tries an hour from one client on one address, thirty
// from one client (an IPv4 address or an IPv6 /64) on all addresses, a hundred from one network
// (an IPv4 /24 or an IPv6 /48); no more than thirty guesses an hour and a hundred a day reach one
// address's code from all clients together, and asking for a new code clears neither.
// An owner locked out by strangers' guesses gets a fresh code by mail; a code mailed while the
// address is over its bounds is compared all the same, within the per-client bounds only.
struct AbuseLimits {
  LimitRule codesPerAddress{"code-address", 10, std::chrono::hours(1)};
  LimitRule codesPerClient{"code-client", 30, std::chrono::hours(1)};
  LimitRule codesPerNetwork{"code-network", 60, std::chrono::hours(1)};
  // Every code mailed, whoever asks: what the relay and the code space take in an hour. Codes
  // for addresses never verified may take only part of it, so that a flood of new addresses
  // still leaves the known ones their codes (`count` set from the settings).
  LimitRule codeMails{"code-mail", 1000, std::chrono::hours(1)};
  LimitRule codeMailsToNewAddresses{"code-mail-new", 800, std::chrono::hours(1)};
  LimitRule guessesPerAddressAndClient{"guess-address-client", 10, std::chrono::hours(1)};
  LimitRule guessesPerClient{"guess-client", 30, std::chrono::hours(1)};
  LimitRule guessesPerNetwork{"guess-network", 100, std::chrono::hours(1)};
  LimitRule guessesPerAddress{"guess-address", 30, std::chrono::hours(1)};
  LimitRule guessesPerAddressDaily{"guess-address-day", 100, std::chrono::hours(24)};
  // New codes mailed because a code was refused: enough for an owner who mistyped, too few to
  // fill the owner's inbox for a stranger's guesses.
  LimitRule refusalMailsPerAddress{"refusal-mail", 3, std::chrono::hours(1)};
  // Fresh codes mailed when strangers' guesses reach the address's bounds.
  LimitRule rescueMailsPerAddress{"rescue-mail", 3, std::chrono::hours(24)};
  // The mark of a code mailed while the address was over its bounds (key: address and code).
  LimitRule rescueCode{"rescue-code", 1, std::chrono::hours(24)};
  LimitRule reportsPerClient{"report-client", 10, std::chrono::hours(1)};
  LimitRule reportMails{"report-mail", 10, std::chrono::hours(1)};
};

// Rows of the abuse counters older than this count for no rule any more.
inline constexpr std::chrono::seconds kLongestLimitWindow{std::chrono::hours(24)};

// The key an address is counted under: one mailbox, one key. Letters are compared without case
// (no mail provider tells case apart), and for the providers known to ignore them, the
// sub-address after "+" and, for Gmail, dots in the local part are dropped. Stored addresses
// stay as written: this only decides what is counted together.
std::string countedAddress(const std::string& address);

// The keys a client address is counted under: `client`, an IPv4 address or an IPv6 /64 (which
// one subscriber usually holds whole), and `network`, its IPv4 /24 or IPv6 /48 (what one
// provider's customer or one hosting account easily holds). Anything unparsable is kept as
// given in both.
struct ClientKeys {
  std::string client;
  std::string network;
};
ClientKeys clientKeys(const std::string& address);
// The first of the two.
std::string clientKey(const std::string& address);

}  // namespace velmo::service
