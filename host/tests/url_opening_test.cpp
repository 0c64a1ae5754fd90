/*
 * Checks which addresses may be handed to the system for opening, and that the opener used for
 * recording writes addresses to a file instead. The first test runs a table of accepted and
 * refused addresses through the check; the second calls the opener twice and compares the whole
 * file.
 */
#include "services/url_opening.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmo::host {
namespace {

TEST(UrlOpening, OnlyMailTelephoneAndWebAddressesOpen) {
  const std::pair<const char*, bool> cases[] = {
      {"https://velmo.example/windows/velmo.exe", true},
      {"http://portal.example.fr/", true},
      {"https://ab", true},
      {"https://a/", true},
      {"https://_x", true},
      {"mailto:contact@velmo.example", true},
      {"mailto:a@", true},
      {"tel:0123456789", true},
      {"tel:01", true},
      {"https://a", false},  // one word character and nothing after it
      {"https://", false},
      {"https:///etc/passwd", false},
      {"https://-x", false},
      {"https://.x", false},
      {"mailto:", false},
      {"mailto:@x", false},
      {"tel:+33123", false},              // "+" is not a word character
      {"HTTPS://velmo.example/", false},  // the scheme is matched as written
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"ftp://files.example/", false},
      {"smb://server/share", false},
      {"vscode://open?x", false},
      {"/relative/path", false},
      {" https://velmo.example/", false},
      {"", false},
      {"https://a\n", false},
      {"https://a\nb", false},
      {"https://ab\n", true},
      {"https://é.example/", false},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(isOpenableAddress(address), expected) << address;
  }
}

TEST(UrlOpening, TheRecordingOpenerKeepsEveryAddressInOrder) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("velmo-opener-" + std::to_string(::getpid()) + ".txt");
  // The name holds only the process number, which the system reuses, so a leftover file is removed
  // before its lines can reach the comparison.
  std::filesystem::remove(file);
  const UrlOpener opener = recordingOpener(file.string());
  opener("https://a.example/1");
  opener("mailto:b@c");
  std::stringstream text;
  {
    std::ifstream in(file);  // closed before the removal, which Windows refuses on an open file
    text << in.rdbuf();
  }
  EXPECT_EQ(text.str(), "https://a.example/1\nmailto:b@c\n");
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace velmo::host
