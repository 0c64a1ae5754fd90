// libFuzzer target: any text as the page address's query, read as a renew link once the two
// start-up loads have ended, then the search's answer also fuzzed. Any crash or sanitizer
// report, or a snapshot that is not a JSON object, aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "../tools/queued_ports.h"
#include "velmo/core/app.h"
#include "velmo/js/json.h"

namespace {

using velmo::core::HttpRequest;

using RenewPorts = velmo::core::QueuedPorts;

constexpr const char* kLogin =
    R"({"success":true,"result":{"token":"T","profiles":[{"id":1},{"id":"2"}]}})";
constexpr const char* kPlan =
    R"({"success":true,"result":{"channels":[{"id":1,"name":"TF1"},{"id":"2","name":"France 2"}],)"
    R"("channel_list":[{"channel_id":1,"number":1},{"channel_id":"2","number":2}]}})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  RenewPorts ports;
  ports.address = "https://velmo.test/?" + input.ConsumeRandomLengthString(4096);
  velmo::core::App app(ports, velmo::core::Settings{});
  app.start();
  // Answers: login, line-up, then whatever the link started (fuzzed), a few rounds.
  for (int round = 0; round < 8 && !ports.pending.empty(); ++round) {
    auto [id, url] = ports.pending.front();
    ports.pending.pop_front();
    if (url.find("/user/login") != std::string::npos)
      app.httpCompleted(id, 200, kLogin);
    else if (url.find("/service_plan") != std::string::npos)
      app.httpCompleted(id, 200, kPlan);
    else
      app.httpCompleted(id, 200, input.ConsumeRandomLengthString(2048));
  }
  auto snap = velmo::js::parseJson(app.snapshotJson());
  if (!snap || !snap->is_object()) std::abort();
  return 0;
}
