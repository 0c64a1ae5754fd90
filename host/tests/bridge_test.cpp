/*
 * Checks how a message from the page becomes an answer, and how the requests and responses to
 * forward are read. A Bridge parses the JSON text and runs the operation registered under the
 * method's name, and a Responder sends back the message's id with status 0 for success or 1 for
 * failure. The forwarding tests call the model's functions directly: request parameters become
 * either a request or a French reason, and a response head becomes the JSON that the page sees.
 * Text goes in and values are compared, so no network is needed.
 */
#include "services/bridge.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "services/forwarding_model.h"

namespace velmo::host {
namespace {

using nlohmann::json;

// Sends one message through a bridge with one operation, "echo", and returns the answer.
json answerTo(std::string_view message, int* echoCalls = nullptr) {
  // A new bridge for each message, so nothing carries over from one case to the next.
  Bridge bridge;
  bridge.add("echo", [echoCalls](const json& params, const Responder& responder) {
    if (echoCalls) ++*echoCalls;
    responder.succeed(params);
  });
  std::vector<std::string> answers;
  // The answers are collected in a local captured by reference and read right after, so handle
  // must answer before it returns.
  bridge.handle(message, [&answers](std::string text) { answers.push_back(std::move(text)); });
  EXPECT_EQ(answers.size(), 1u) << message;
  // With false as the third argument, parse returns a discarded value for unreadable text instead
  // of throwing. That value is not an object, so callers that check for one fail cleanly.
  return answers.empty() ? json() : json::parse(answers[0], nullptr, false);
}

TEST(Bridge, AWellFormedCallIsAnsweredWithItsId) {
  EXPECT_EQ(answerTo(R"({"id":7,"method":"echo","params":{"a":[1,2]}})"),
            json::parse(R"({"id":7,"status":0,"result":{"a":[1,2]}})"));
  // An id may be text as well as an integer and comes back with the same type. Missing params
  // reach the operation as an empty object.
  EXPECT_EQ(answerTo(R"({"id":"x","method":"echo"})"),
            json::parse(R"({"id":"x","status":0,"result":{}})"));
}

TEST(Bridge, MalformedMessagesAreRefusedWithoutRunningAnything) {
  const std::pair<const char*, std::string> cases[] = {
      {"", "message illisible (JSON attendu)"},
      {"not json", "message illisible (JSON attendu)"},
      {"{\"id\":1,\"method\":\"echo\"", "message illisible (JSON attendu)"},
      {"[1,2]", "message illisible (objet attendu)"},
      {"\"echo\"", "message illisible (objet attendu)"},
      {"null", "message illisible (objet attendu)"},
      {R"({"method":"echo"})", "message sans identifiant"},
      {R"({"id":null,"method":"echo"})", "message sans identifiant"},
      {R"({"id":1.5,"method":"echo"})", "message sans identifiant"},
      {R"({"id":{},"method":"echo"})", "message sans identifiant"},
      {R"({"id":1})", "message sans opération"},
      {R"({"id":1,"method":42})", "message sans opération"},
      {R"({"id":1,"method":"echo","params":[1]})", "paramètres illisibles (objet attendu)"},
      {R"({"id":1,"method":"echo","params":"x"})", "paramètres illisibles (objet attendu)"},
      {R"({"id":1,"method":"unknown"})", "opération inconnue : unknown"},
      {R"({"id":1,"method":"ECHO"})", "opération inconnue : ECHO"},
      {R"({"id":1,"method":"eval","params":{"code":"1"}})", "opération inconnue : eval"},
  };
  for (const auto& [message, reason] : cases) {
    // Counts runs of "echo", to show that a refused message is stopped before its operation and
    // not merely answered with an error.
    int calls = 0;
    const json answer = answerTo(message, &calls);
    EXPECT_EQ(calls, 0) << message;
    // The default of -1 keeps an answer without a status from passing as a failure.
    EXPECT_EQ(answer.value("status", -1), 1) << message;
    EXPECT_EQ(answer.value("result", ""), reason) << message;
  }
}

TEST(Bridge, HostileMessagesGetAnAnswerAndNoCrash) {
  // Nesting this deep would exhaust the stack of a reader that recurses once per level without a
  // limit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Well-formed JSON for a known operation, so only the 5000 levels inside its params can be the
  // reason to refuse it.
  const std::string deepParams = R"({"id":1,"method":"echo","params":{"a":)" +
                                 std::string(5000, '[') + std::string(5000, ']') + "}}";
  // The bytes 0xff and 0xfe appear in no valid UTF-8 text, so the method name can't be copied into
  // a JSON answer as it is.
  const std::string invalidUtf8 = "{\"id\":1,\"method\":\"\xff\xfe\"}";
  // One byte over the accepted size.
  const std::string huge(kMaxBridgeMessage + 1, ' ');
  for (const std::string& message : {deep, deepParams, invalidUtf8, huge}) {
    const json answer = answerTo(message);
    EXPECT_EQ(answer.value("status", -1), 1);
  }
  std::mt19937 random(7);
  for (int i = 0; i < 5000; ++i) {
    std::string message = R"({"id":1,"method":"echo","params":)";
    for (int j = random() % 60; j > 0; --j) message += "{}[]\":,01ae\\\xc3"[random() % 16];
    const json answer = answerTo(message);
    // Only the shape is checked, because a random tail can complete a valid call: "{}}" would be
    // answered with status 0.
    ASSERT_TRUE(answer.is_object());
  }
}

TEST(Bridge, AnOperationThatThrowsIsReportedAsAFailure) {
  Bridge bridge;
  // The message has no params, so the operation gets an empty object. On a const object, at throws
  // for a missing key, and handle must turn that into an answer.
  bridge.add("boom", [](const json& params, const Responder&) {
    (void)params.at("missing");  // throws
  });
  std::string answer;
  bridge.handle(R"({"id":3,"method":"boom"})", [&answer](std::string text) { answer = text; });
  EXPECT_EQ(json::parse(answer).value("status", -1), 1);
}

TEST(Bridge, AResponderAnswersOnce) {
  int sent = 0;
  Responder responder(1, [&sent](std::string) { ++sent; });
  responder.succeed(1);
  // The first answer settles the call; a later failure or success is dropped without an error, so
  // the page can't get two results for one id.
  responder.fail("late");
  responder.succeed(2);
  EXPECT_EQ(sent, 1);
}

TEST(ForwardRequest, WellFormedRequestsAreRead) {
  const auto parsed = parseForwardRequest(json::parse(R"({
    "method": "post", "url": "https://api.example.fr/api/v5/user/login",
    "headers": [["Content-Type", "application/json"], ["X-OQEE-Profile", "2"], ["Empty", ""]],
    "body": "{\"type\":\"ip\"}"})"));
  // The result is a variant: a request when the parameters are good, otherwise a string with the
  // reason.
  ASSERT_TRUE(std::holds_alternative<ForwardRequest>(parsed));
  const auto& request = std::get<ForwardRequest>(parsed);
  // The method was sent in lower case and is raised to upper case.
  EXPECT_EQ(request.method, "POST");
  // The header with an empty value counts too: it is kept, not dropped.
  EXPECT_EQ(request.headers.size(), 3u);
  EXPECT_EQ(request.body, std::optional<std::string>("{\"type\":\"ip\"}"));
  const auto bare = parseForwardRequest(json::parse(R"({"url":"https://a.example/","body":""})"));
  ASSERT_TRUE(std::holds_alternative<ForwardRequest>(bare));
  EXPECT_EQ(std::get<ForwardRequest>(bare).method, "GET");
  // An empty body text is read as no body at all, and a missing method as GET.
  EXPECT_FALSE(std::get<ForwardRequest>(bare).body.has_value());
}

TEST(ForwardRequest, HeadersThePageMayNotSetAreDropped) {
  const auto parsed = parseForwardRequest(json::parse(R"({"url":"https://a.example/","headers":[
    ["Host","evil.example"],["Content-Length","0"],["Cookie","a=b"],["Transfer-Encoding","chunked"],
    ["Proxy-Authorization","x"],["Sec-Fetch-Mode","cors"],["Origin","velmo://app"],
    ["Authorization","Bearer t"]]})"));
  // Forbidden headers don't make the request fail: they are left out and the rest goes on. Of the
  // eight given, only Authorization remains.
  ASSERT_TRUE(std::holds_alternative<ForwardRequest>(parsed));
  const auto& headers = std::get<ForwardRequest>(parsed).headers;
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].first, "Authorization");
}

TEST(ForwardRequest, MalformedRequestsAreRefused) {
  // The raw literals hold JSON escapes, so after json::parse the "\r\n" cases contain a real line
  // break. Sent as is, it would start a header line of its own.
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "requête illisible (objet attendu)"},
      {R"({})", "adresse manquante"},
      {R"({"url":5})", "adresse manquante"},
      {R"({"url":"https://a.example/","method":"GET /x HTTP/1.1\r\nHost: b"})",
       "méthode HTTP invalide"},
      {R"({"url":"https://a.example/","method":""})", "méthode HTTP invalide"},
      {R"({"url":"https://a.example/","method":7})", "méthode HTTP invalide"},
      {R"({"url":"https://a.example/","headers":{"a":"b"}})",
       "en-têtes illisibles (liste attendue)"},
      {R"({"url":"https://a.example/","headers":[["a"]]})",
       "en-tête illisible (paire de textes attendue)"},
      {R"({"url":"https://a.example/","headers":[["a",1]]})",
       "en-tête illisible (paire de textes attendue)"},
      {R"({"url":"https://a.example/","headers":[["X-A: b\r\nHost","c"]]})",
       "nom d'en-tête invalide"},
      {R"({"url":"https://a.example/","headers":[["X-A","b\r\nHost: evil"]]})",
       "valeur d'en-tête invalide"},
      {R"({"url":"https://a.example/","headers":[["X-A","b\u0000c"]]})",
       "valeur d'en-tête invalide"},
      {R"({"url":"https://a.example/","body":{"a":1}})",
       "corps de requête illisible (texte attendu)"},
  };
  for (const auto& [params, reason] : cases) {
    const auto parsed = parseForwardRequest(json::parse(params));
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << params;
    EXPECT_EQ(std::get<std::string>(parsed), reason) << params;
  }
}

TEST(ForwardResponse, StatusLinesAndBodilessStatuses) {
  const auto ok = parseStatusLine("HTTP/1.1 200 OK\r\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->reason, "OK");
  EXPECT_EQ(parseStatusLine("HTTP/1.1 404 Not Found\r\n")->reason, "Not Found");
  // HTTP/2 has no reason phrase, so its absence is valid and gives an empty text.
  EXPECT_EQ(parseStatusLine("HTTP/2 204\r\n")->reason, "");
  // An ordinary header line must not be taken for a status line; it gives no value, as do a status
  // with a letter in it and a line with no status.
  EXPECT_FALSE(parseStatusLine("Content-Type: text/html\r\n").has_value());
  EXPECT_FALSE(parseStatusLine("HTTP/1.1 2x0 OK\r\n").has_value());
  EXPECT_FALSE(parseStatusLine("HTTP/1.1\r\n").has_value());
  // A wrong answer here would make the page wait for a body that isn't coming, or miss one that
  // is.
  for (int status : {101, 103, 204, 205, 304}) EXPECT_TRUE(statusHasNoBody(status)) << status;
  for (int status : {100, 200, 201, 206, 301, 404, 500})
    EXPECT_FALSE(statusHasNoBody(status)) << status;
  const auto head =
      headToJson(9, ForwardHead{204, "No Content", "https://a.example/x", {{"A", "b"}}});
  // hasBody follows from the status, here 204, and the 9 passed in returns as "request" so the
  // page can match the head to its call.
  EXPECT_EQ(head, json::parse(R"({"request":9,"status":204,"statusText":"No Content",
    "url":"https://a.example/x","headers":[["A","b"]],"hasBody":false})"));
}

TEST(ForwardResponse, PageScriptSeesNoCookieAndNoValueItsHeadersWouldRefuse) {
  // The limit is the last Latin-1 character: ÿ (U+00FF) passes and € (U+20AC) does not. A tab is
  // allowed, but NUL and 0x7f are not. The NUL case gives its length, or the string would end at
  // "a".
  const std::tuple<const char*, std::string, bool> cases[] = {
      {"Content-Type", "text/html; charset=utf-8", true},
      {"X-Name", "Zo\xc3\xa9 \xc3\xbf\tend", true},  // é and ÿ: Latin-1 characters in UTF-8
      {"Set-Cookie", "session=abc; Secure", false},
      {"set-cookie2", "a=b", false},
      {"X-Name", "\xe2\x82\xac", false},  // €: beyond Latin-1
      {"X-Name", "caf\xe9", false},       // a lone Latin-1 byte is not UTF-8 text
      {"X-Name", "\xc3", false},          // cut sequence
      {"X-Name", std::string("a\0b", 3), false},
      {"X-Name", "a\x7f", false},
  };
  ForwardHead head{200, "OK", "https://a.example/", {}};
  for (const auto& [name, value, shown] : cases) {
    EXPECT_EQ(isHeaderForPage(name, value), shown) << name << ": " << value;
    // Refused headers are added too, so headToJson has to filter them itself; 2 of the 9 must
    // remain.
    head.headers.emplace_back(name, value);
  }
  EXPECT_EQ(headToJson(1, head)["headers"].size(), 2u);
}

TEST(ForwardRequest, OnlyDescriptiveHeadersCrossToAnotherSite) {
  const HeaderList page = {{"Authorization", "Bearer x"},
                           {"accept", "application/json"},
                           {"X-Api-Key", "k"},
                           {"Content-Type", "application/json"},
                           {"Accept-Language", "fr"},
                           {"X-Requested-With", "velmo"}};
  // Names match in any case, and the kept headers hold their spelling and order. Credentials such
  // as Authorization and X-Api-Key stay behind, and so does X-Requested-With.
  EXPECT_EQ(headersAcrossOrigins(page), (HeaderList{{"accept", "application/json"},
                                                    {"Content-Type", "application/json"},
                                                    {"Accept-Language", "fr"}}));
}

}  // namespace
}  // namespace velmo::host
