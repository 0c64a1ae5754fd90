// Composition without a network: addresses, encoded-word subjects, template filling.
#include <gtest/gtest.h>

#include <string>

#include "mail_test_support.h"
#include "mime.h"
#include "velmo/mail/templates.h"

namespace velmo::mail {
namespace {

TEST(Address, AcceptsAddressesAndRefusesWhatCouldInjectCommandsOrHeaders) {
  struct Row {
    const char* behaviour;
    std::string address;
    bool valid;
  };
  // Most refused rows differ from a good address by one defect, so a failure points at one rule.
  // In the invalid UTF-8 row, C3 opens a two-byte sequence but 28 is not a continuation byte. The
  // long local part has 65 characters, one above the 64 that SMTP allows.
  const Row rows[] = {
      {"plain address", "alice@example.org", true},
      {"dots, plus and digits", "a.b+velmo-2@mail.example.co.uk", true},
      {"accented local part (SMTPUTF8)", "zoé@example.fr", true},
      {"quote in local part", "o'neil@example.ie", true},
      {"empty", "", false},
      {"no at sign", "alice.example.org", false},
      {"empty local part", "@example.org", false},
      {"empty domain", "alice@", false},
      {"double dot", "alice..b@example.org", false},
      {"space", "alice b@example.org", false},
      {"CRLF header injection", "alice@example.org\r\nBcc: eve@example.org", false},
      {"LF alone", "alice@example.org\nX: y", false},
      {"angle bracket closing the SMTP path", "alice@example.org> NOTIFY=NEVER", false},
      {"comma adding a second recipient", "alice@example.org,eve@example.org", false},
      {"invalid UTF-8", std::string("al\xC3\x28@example.org"), false},
      {"too long local part", std::string(65, 'a') + "@example.org", false},
  };
  // EXPECT, not ASSERT: a wrong row is reported under its label and the remaining rows still run.
  for (const auto& row : rows) {
    EXPECT_EQ(mime::isValidAddress(row.address), row.valid) << row.behaviour;
  }
}

// Takes the encoded value apart as a mail reader would: cut at each CRLF + space fold, check each
// word's length and frame, decode it, and finally compare the joined pieces with the subject.
TEST(Subject, EncodedWordsAreShortAndNeverSplitACharacter) {
  struct Row {
    const char* behaviour;
    std::string subject;
    bool plain;
  };
  // 80 letters of two bytes make 160 bytes. A 75-character word has 63 left for base64 after its
  // 12 of framing, so 60 usable characters or 45 bytes: at least four words are needed, and the
  // odd 45 tempts a cut inside a letter.
  std::string longAccents;
  for (int i = 0; i < 80; ++i) longAccents += "é";
  // The last row is printable ASCII yet must be encoded: left as written, a mail reader would
  // decode it and show "x" instead of the typed text.
  const Row rows[] = {
      {"printable ASCII stays as written", "VELMO Erreur", true},
      {"an accent makes encoded words", "Vérification de l'email : AB3Z", false},
      {"many two-byte characters", longAccents, false},
      {"three- and four-byte characters at word ends", "Rappel – « Été » 🎬🎬🎬🎬🎬🎬🎬🎬🎬🎬🎬🎬🎬 … fin",
       false},
      {"text that looks like an encoded word is encoded", "=?UTF-8?B?eA==?=", false},
  };
  for (const auto& row : rows) {
    // 9 is the width of "Subject: ", which shortens the first word only: 67 characters at most
    // there, 75 on the following lines.
    const std::string encoded = mime::encodeHeaderText(row.subject, 9);
    if (row.plain) {
      EXPECT_EQ(encoded, row.subject) << row.behaviour;
      continue;
    }
    std::string decoded;
    std::size_t start = 0;
    // Without a further fold, find gives npos and min turns it into the string's end; start then
    // becomes size + 3 and the loop stops. A fold at the very end leaves start equal to size, so
    // one more round sees an empty word and fails the prefix check.
    while (start <= encoded.size()) {
      const auto end = std::min(encoded.find("\r\n ", start), encoded.size());
      const std::string word = encoded.substr(start, end - start);
      EXPECT_LE(word.size(), 75u) << row.behaviour;
      // "Subject: " before the first word, one space before the others: 76 at most per line.
      EXPECT_LE(word.size() + (start == 0 ? 9 : 1), 76u) << row.behaviour;
      // These two are ASSERT because the substr below relies on the frame being there.
      ASSERT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << row.behaviour << ": " << word;
      ASSERT_EQ(word.substr(word.size() - 2), "?=") << row.behaviour;
      // 10 is the length of "=?UTF-8?B?"; 12 adds the closing "?=".
      const std::string piece = test::base64Decode(word.substr(10, word.size() - 12));
      // Checked word by word, since the joined text would be valid again even if a letter had been
      // split between two words.
      EXPECT_TRUE(mime::isValidUtf8(piece)) << row.behaviour << ": a word splits a character";
      decoded += piece;
      start = end + 3;
    }
    EXPECT_EQ(decoded, row.subject) << row.behaviour;
  }
}

const SiteSettings kSite{"https://velmo.example", ""};

TEST(Templates, VerificationShowsTheCodeInTitleAndBodyAndTheSiteLink) {
  const Message m = verificationEmail("alice@example.org", "AB3Z", kSite);
  EXPECT_EQ(m.to, "alice@example.org");
  EXPECT_EQ(m.subject, "Vérification de l'email : AB3Z");
  EXPECT_NE(m.html.find("<title>Vérification de l'email : AB3Z</title>"), std::string::npos);
  EXPECT_NE(m.html.find("font-size:36px;letter-spacing:8px;line-height:1;text-align:center;"
                        "color:#FFFFFF;\"\n      >AB3Z</div>"),
            std::string::npos);
  EXPECT_NE(m.html.find("src=\"https://velmo.example/long_logo.png\""), std::string::npos);
  EXPECT_NE(m.html.find("<a href=\"https://velmo.example/\" style=\"color: #3498DB; "
                        "text-decoration: none;\">velmo.example</a>."),
            std::string::npos);
  EXPECT_NE(m.html.find("Pour cela vous devez entrer le code indiqué ci-dessous :"),
            std::string::npos);
  EXPECT_NE(m.html.find("En cas de problème, vous pouvez répondre à cet email."),
            std::string::npos);
  // A placeholder left in the page would mean that its key in the values and its name in the
  // template no longer match.
  for (const char* placeholder : {"{code}", "{site_url}", "{site_name}"}) {
    EXPECT_EQ(m.html.find(placeholder), std::string::npos) << placeholder;
  }
}

TEST(Templates, ReminderEscapesTheTitleAsTextAndKeepsTheLinkValue) {
  // Holds none of the characters that the attribute escape changes, so it must arrive byte for
  // byte; its percent signs stay as they are.
  const std::string link = "eyJzdGFydERhdGUiOjE3MDB9%2B%2F%3D";
  const Message m = reminderEmail("bob@example.org", "Tom & Jerry <3 \"Été\" {data}", link, kSite);
  EXPECT_EQ(m.subject, "Rappel d'enregistrement sur OQEE");
  EXPECT_NE(m.html.find("<title>Rappel d'enregistrement sur OQEE</title>"), std::string::npos);
  // The title keeps its quotes, shows & and < as text, and a placeholder inside it stays text.
  EXPECT_NE(m.html.find("<a href=\"https://velmo.example/?renew=" + link +
                        "\" style=\"color: #3498DB; text-decoration: none;\">"
                        "Tom &amp; Jerry &lt;3 \"Été\" {data}</a>"),
            std::string::npos)
      << m.html;
  EXPECT_NE(m.html.find("Vous aviez demandé à être notifié lorsqu'il est temps de relancer "
                        "l'enregistrement du programme. Pour cela, cliquez sur le nom du "
                        "programme ci-dessous :"),
            std::string::npos);
}

TEST(Templates, FillingIsOnePassAndLeavesOtherBracesAlone) {
  struct Row {
    const char* behaviour;
    const char* html;
    const char* expected;
  };
  // Second row: {a} yields "x{b}" and the scan resumes in the template after {a}, so only the
  // template's own {b} becomes "y". In the third, "{a" lacks its closing brace and stays. In the
  // last, nothing follows the brace, which checks the bounds of the key comparison.
  const Row rows[] = {
      {"every occurrence replaced", "{a}-{a}", "x{b}-x{b}"},
      {"an inserted value is not searched again", "{a}{b}", "x{b}y"},
      {"CSS braces and unknown names stay", "p { color: red } {c} {a", "p { color: red } {c} {a"},
      {"a brace at the very end", "{a}{", "x{b}{"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(fillTemplate(row.html, {{"a", "x{b}"}, {"b", "y"}}), row.expected) << row.behaviour;
  }
}

TEST(Templates, ErrorReportShowsTheBodyAsTextNeverAsMarkup) {
  const std::string body =
      R"({"action":"error_log","data":"<img src=http://x/t.png><a href='x'>&amp;</a><script>"})";
  // The body's own "&amp;" must come out as "&amp;amp;", so that the reader sees the characters
  // that were sent. Quotes stay, being harmless in text outside an attribute.
  const Message m = errorReportEmail("dev@example.org", body);
  EXPECT_EQ(m.to, "dev@example.org");
  EXPECT_EQ(m.subject, "VELMO Erreur");
  EXPECT_EQ(m.html,
            "<pre style=\"white-space:pre-wrap\">{\"action\":\"error_log\",\"data\":\"&lt;img "
            "src=http://x/t.png&gt;&lt;a href='x'&gt;&amp;amp;&lt;/a&gt;&lt;script&gt;\"}</pre>");
}

TEST(Templates, ErrorReportIsCappedAtACharacterBoundary) {
  struct Case {
    const char* behaviour;
    std::string body;
    std::size_t kept;
  };
  const std::string accent = "\xC3\xA9";  // é, two bytes
  // With L as the limit, the third body is L + 3 bytes: a cut at L would keep only the first byte
  // of é, so L - 1 are kept and 4 reported as left out. In the fourth, é ends exactly at L and
  // only "zz" goes.
  const std::vector<Case> cases = {
      {"at the limit: whole", std::string(kErrorReportLimit, 'a'), kErrorReportLimit},
      {"one byte over", std::string(kErrorReportLimit + 1, 'a'), kErrorReportLimit},
      {"a letter across the limit is dropped whole",
       std::string(kErrorReportLimit - 1, 'a') + accent + "zz", kErrorReportLimit - 1},
      {"a letter ending at the limit stays",
       std::string(kErrorReportLimit - 2, 'a') + accent + "zz", kErrorReportLimit},
  };
  for (const auto& c : cases) {
    const Message m = errorReportEmail("dev@example.org", c.body);
    const std::string head = "<pre style=\"white-space:pre-wrap\">";
    ASSERT_EQ(m.html.rfind(head, 0), 0u) << c.behaviour;
    const auto close = m.html.find("</pre>");
    ASSERT_NE(close, std::string::npos) << c.behaviour;
    // The bodies hold nothing to escape, so the text inside <pre> can be compared directly with
    // the start of the body.
    EXPECT_EQ(m.html.substr(head.size(), close - head.size()), c.body.substr(0, c.kept))
        << c.behaviour;
    // The note about omitted bytes must appear, with the exact count, only when something was cut;
    // a body exactly at the limit must not get one.
    const bool cut = c.kept < c.body.size();
    EXPECT_EQ(m.html.find(std::to_string(c.body.size() - c.kept) + " octets de plus") !=
                  std::string::npos,
              cut)
        << c.behaviour;
  }
}

}  // namespace
}  // namespace velmo::mail
