#include "services/url_opening.h"

#include <fstream>
#include <memory>
#include <mutex>

namespace velmo::host {
namespace {

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Same language as ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ with ASCII \w, written out so no
// regex engine (and its backtracking on hostile input) is involved. "\w+" followed by ".+" only
// needs one word character and one more character other than a line terminator.
bool isOpenableAddress(std::string_view address) {
  std::size_t schemeLength = 0;
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    if (startsWith(address, scheme)) schemeLength = scheme.size();
  }
  if (schemeLength == 0) return false;
  const std::string_view rest = address.substr(schemeLength);
  if (rest.size() < 2 || !isWordChar(rest[0])) return false;
  // The word run may stop anywhere; what follows it must not be a line terminator.
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (!isWordChar(rest[i - 1])) return false;
    if (rest[i] != '\n' && rest[i] != '\r') return true;
  }
  return false;
}

UrlOpener recordingOpener(std::string file) {
  auto lock = std::make_shared<std::mutex>();
  return [file = std::move(file), lock](const std::string& address) {
    std::lock_guard guard(*lock);
    std::ofstream out(file, std::ios::app);
    out << address << '\n';
  };
}

}  // namespace velmo::host
