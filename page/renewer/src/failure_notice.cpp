#include "failure_notice.h"

namespace velmo::renewer {

FailureNotice failureNoticeFor(const std::string& firstFailure, int waitSeconds) {
  // A notification shows a few lines: a failure line longer than that is cut at a character.
  constexpr std::size_t kMostBytes = 400;
  std::string body =
      firstFailure.empty() ? "Voir le compte rendu du renouvellement." : firstFailure;
  if (body.size() > kMostBytes) {
    std::size_t cut = kMostBytes;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    body = body.substr(0, cut) + "…";
  }
  return FailureNotice{"velmo : le renouvellement des séries a échoué", std::move(body),
                       waitSeconds};
}

}  // namespace velmo::renewer
