/*
 * Checks the JSON readers and the text helpers, the former mostly by parsing a short literal and
 * passing the value on. Ordinary input is mixed with edges: depth, wrong types, JavaScript's
 * number forms, accents and invalid bytes. Results of parseJson are dereferenced directly in
 * places, so the literals used there must be valid JSON.
 */
#include <gtest/gtest.h>

#include <string>

#include "velmo/js/json.h"
#include "velmo/js/text.h"

namespace velmo::js {
namespace {

TEST(JsonReading, ParsesWithoutThrowingOnAnyText) {
  EXPECT_FALSE(parseJson("{").has_value());
  EXPECT_FALSE(parseJson("\"\xff\"").has_value());  // invalid UTF-8 inside a string
  // Balanced and otherwise valid, so the depth limit of 64 is what refuses it.
  EXPECT_FALSE(parseJson(std::string(100, '[') + std::string(100, ']')).has_value());
  EXPECT_TRUE(parseJson(std::string(20, '[') + std::string(20, ']')).has_value());
  EXPECT_TRUE(parseJson("[\"[[[[\"]").has_value());  // brackets inside strings do not count
  ASSERT_TRUE(parseJson(R"({"b":1,"a":2})").has_value());
  EXPECT_EQ(dumpJson(*parseJson(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");  // order kept
}

TEST(JsonReading, TypedAccessRefusesOtherTypes) {
  Json v = *parseJson(R"({"s":"x","n":12,"f":1.9,"b":true,"t":"true","big":1e300,"o":{"k":[1]}})");
  EXPECT_EQ(textAt(member(v, "s")), "x");
  EXPECT_FALSE(textAt(member(v, "n")).has_value());
  EXPECT_EQ(integerAt(member(v, "n")), 12);
  EXPECT_EQ(integerAt(member(v, "f")), 1);
  // 1e300 is a number, but far beyond 2^53, the largest size integerAt accepts.
  EXPECT_FALSE(integerAt(member(v, "big")).has_value());
  EXPECT_TRUE(isTrue(member(v, "b")));
  EXPECT_FALSE(isTrue(member(v, "t")));  // the text "true" is not success
  EXPECT_FALSE(isTrue(member(v, "absent")));
  EXPECT_NE(path(v, {"o", "k"}), nullptr);
  EXPECT_EQ(path(v, {"s", "k"}), nullptr);  // a member of a text
  EXPECT_EQ(member(Json(3), "x"), nullptr);
}

TEST(JsonReading, JavaScriptNumberRules) {
  // The json column holds JSON text, so a value with inner quotes is a string and one without is
  // not. Empty text converts to 0 and therefore differs from 301.
  struct Row {
    const char* json;
    bool equals301;
  } rows[] = {
      {"301", true},       {"\"301\"", true},   {"\" 301 \"", true}, {"301.0", true},
      {"\"0x12D\"", true}, {"\"301a\"", false}, {"\"\"", false},     {"null", false},
      {"true", false},     {"[301]", false},    {"300", false},      {"\"3.01e2\"", true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(looseEqualsNumber(*parseJson(row.json), 301), row.equals301) << row.json;
  EXPECT_EQ(jsText(Json(12)), "12");
  // A float without a fraction must print like an integer.
  EXPECT_EQ(jsText(Json(12.0)), "12");
  EXPECT_EQ(jsText(Json(1.5)), "1.5");
  EXPECT_EQ(jsText(Json("abc")), "abc");
  EXPECT_EQ(jsNumber(""), 0.0);
  EXPECT_FALSE(jsNumber("1e").has_value());
}

TEST(Text, CaseMappingFollowsJavaScript) {
  EXPECT_EQ(toUpper("Comédie+"), "COMÉDIE+");
  EXPECT_EQ(toUpper("planète+ crime"), "PLANÈTE+ CRIME");
  EXPECT_EQ(toUpper("straße"), "STRASSE");
  EXPECT_EQ(toUpper("ÿ"), "Ÿ");
  EXPECT_EQ(toLower("TF1 SÉRIES FILMS"), "tf1 séries films");
  // Ł (U+0141) and Ź (U+0179) are odd capitals, so this covers the blocks where the even code
  // point is the small letter.
  EXPECT_EQ(toLower("ŁÓDŹ"), "łódź");
  EXPECT_EQ(toUpper("łódź"), "ŁÓDŹ");
  // The literal is split because a hex escape would take the following a as another digit.
  EXPECT_EQ(toUpper("\xff\xfe"
                    "a"),
            "\xff\xfe"
            "A");  // invalid bytes pass through
  // A decomposed accent stays decomposed, so it cannot match a precomposed name.
  EXPECT_EQ(toUpper("come\xCC\x81"
                    "die+"),
            "COME\xCC\x81"
            "DIE+");
}

TEST(Text, UriComponentAndSlicing) {
  EXPECT_EQ(encodeUriComponent("https://a.b/api/v1/epg/by_channel/12/1767646800"),
            "https%3A%2F%2Fa.b%2Fapi%2Fv1%2Fepg%2Fby_channel%2F12%2F1767646800");
  EXPECT_EQ(encodeUriComponent("-_.!~*'() +é"), "-_.!~*'()%20%2B%C3%A9");
  EXPECT_EQ(replaceLastChars("https://x/p/150", 2, "48"), "https://x/p/148");
  // Asking for more characters than there are leaves only the replacement.
  EXPECT_EQ(replaceLastChars("é", 2, "48"), "48");
  EXPECT_EQ(replaceLastChars("abé", 1, "!"), "ab!");
  EXPECT_EQ(replaceFirst("a%db%d", "%d", "50"), "a50b%d");
}

}  // namespace
}  // namespace velmo::js
