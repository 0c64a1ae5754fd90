/*
 * Two table-driven tests of the endpoint that answers the page. The first hands a method, an
 * address and an origin to routeEndpointRequest and compares the route and the stream name. The
 * second runs a handler through deliverEndpointMessage, gathers the answers in a vector and
 * requires exactly one, whether the handler replies, repeats itself, throws, is absent or answers
 * late.
 */
#include "services/endpoint.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace velmo::host {
namespace {

TEST(Endpoint, OnlyTheApplicationOriginIsServedAndEachAddressHasOneUse) {
  struct Case {
    const char* method;
    const char* uri;
    std::optional<std::string_view> origin;
    EndpointRoute route;
    const char* stream;
  };
  // The origin must match as a whole: a missing one, a longer one that begins the same way and one
  // in capitals are refused. With the right origin the method matters too, so GET on invoke asks
  // for a stream of that name, while PUT is unknown.
  const Case cases[] = {
      {"POST", "velmo-ipc://host/invoke", "velmo://app", EndpointRoute::message, ""},
      {"GET", "velmo-ipc://host/body/17", "velmo://app", EndpointRoute::stream, "body/17"},
      {"POST", "velmo-ipc://host/invoke", std::nullopt, EndpointRoute::refused, ""},
      {"POST", "velmo-ipc://host/invoke", "null", EndpointRoute::refused, ""},
      {"POST", "velmo-ipc://host/invoke", "https://evil.example", EndpointRoute::refused, ""},
      {"POST", "velmo-ipc://host/invoke", "velmo://app.evil", EndpointRoute::refused, ""},
      {"POST", "velmo-ipc://host/invoke", "VELMO://APP", EndpointRoute::refused, ""},
      {"GET", "velmo-ipc://host/invoke", "velmo://app", EndpointRoute::stream, "invoke"},
      {"PUT", "velmo-ipc://host/invoke", "velmo://app", EndpointRoute::unknown, ""},
      {"POST", "velmo-ipc://host/invoke/", "velmo://app", EndpointRoute::unknown, ""},
      {"GET", "velmo-ipc://host/", "velmo://app", EndpointRoute::unknown, ""},
      {"GET", "velmo-ipc://other/body/1", "velmo://app", EndpointRoute::unknown, ""},
  };
  for (const auto& c : cases) {
    const EndpointTarget target = routeEndpointRequest(c.method, c.uri, c.origin);
    EXPECT_EQ(target.route, c.route) << c.method << " " << c.uri << " " << c.origin.value_or("-");
    EXPECT_EQ(target.streamName, c.stream) << c.uri;
  }
}

TEST(Endpoint, EveryMessageIsAnsweredExactlyOnce) {
  struct Case {
    const char* what;
    MessageHandlerFunction handler;
    int status;
    std::string body;
  };
  // Outlives the loop's turns because the last handler captures it by reference and stores its
  // reply here.
  MessageReply kept;
  const Case cases[] = {
      {"replies once", [](std::string_view m, MessageReply r) { r(std::string(m)); }, 200, "ping"},
      {"replies twice",
       [](std::string_view, MessageReply r) {
         r("first");
         r("second");
       },
       200, "first"},
      {"replies then throws",
       [](std::string_view, MessageReply r) {
         r("answered");
         throw std::runtime_error("late failure");
       },
       200, "answered"},
      {"throws before replying",
       [](std::string_view, MessageReply) { throw std::runtime_error("no"); }, 500,
       "message non traité"},
      {"no handler", nullptr, 500, "message non traité"},
      {"keeps the reply and answers later",
       [&kept](std::string_view, MessageReply r) { kept = std::move(r); }, 200, "later"},
  };
  for (const auto& c : cases) {
    std::vector<EndpointAnswer> answers;
    deliverEndpointMessage(c.handler, "ping",
                           [&answers](EndpointAnswer answer) { answers.push_back(answer); });
    // Reached with the last row alone. The reply is used after the delivery has returned, but
    // within this turn, because the callback refers to this turn's answers.
    if (kept) {
      kept("later");
      kept("again");
      kept = nullptr;
    }
    // Stops the test on an empty vector, since answers[0] is read next.
    ASSERT_EQ(answers.size(), 1u) << c.what;
    EXPECT_EQ(answers[0].status, c.status) << c.what;
    EXPECT_EQ(answers[0].body, c.body) << c.what;
  }
}

}  // namespace
}  // namespace velmo::host
