// libFuzzer target: arbitrary bytes as every operator answer and every stored value.
//
// The input drives a whole page session through the App's entry points: stored values at start,
// then a sequence of steps (answer or fail the oldest request with fuzzed bytes, view commands
// with fuzzed or plausible arguments, timers, clock moves). The snapshot's changes are taken and
// kept as the page's glue does, after the steps the input chooses; any crash, sanitizer report,
// change message that is not a JSON object, or kept slices that differ from the whole snapshot at
// the end aborts. The operator readers also get the raw input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "../tools/queued_ports.h"
#include "velmo/core/app.h"
#include "velmo/operator/client.h"

namespace {

using velmo::core::App;
using velmo::core::HttpRequest;
using velmo::js::Json;

using FuzzPorts = velmo::core::QueuedPorts;

const char* const kStorageKeys[] = {"oqee_token",
                                    "oqee_profiles",
                                    "oqee_lastUpdate",
                                    "oqee_channels",
                                    "oqee_channels_lastUpdate",
                                    "velmo_email",
                                    "velmo_code",
                                    "velmo_series",
                                    "velmo_series_damaged"};

const char* const kCommands[] = {"toggleMenu",
                                 "menuProgrammer",
                                 "menuRecordings",
                                 "reset",
                                 "selectProfile",
                                 "getChannels",
                                 "setSearchChannel",
                                 "selectChannel",
                                 "selectDate",
                                 "selectTime",
                                 "setFreeTime",
                                 "selectProgramme",
                                 "loadEarlier",
                                 "loadLater",
                                 "openMarges",
                                 "showTypeEnregistrement",
                                 "setTypeEnregistrement",
                                 "changeMarge",
                                 "setMarge",
                                 "editMarge",
                                 "toggleRecurrence",
                                 "setSimilarAll",
                                 "setSimilarDay",
                                 "setSimilarProgram",
                                 "setNotificationDate",
                                 "setEmail",
                                 "setCode",
                                 "getOQEERecords",
                                 "toggleSelectedRecord",
                                 "removeRecords",
                                 "openModal",
                                 "closeModal",
                                 "closeSuccessReminder",
                                 "validateCode",
                                 "beforeProgrammer",
                                 "acceptQuota",
                                 "confirmMarges",
                                 "notifyMe",
                                 "menuSeries",
                                 "closeSeries",
                                 "saveSeries",
                                 "deleteSeries",
                                 "importSeries",
                                 "exportSeries",
                                 "exportDamagedSeries",
                                 "forgetDamagedSeries",
                                 "renewSeries",
                                 "bookRenewal",
                                 "dismissRenewal",
                                 "rebookMoved",
                                 "downloadCalendar",
                                 "downloadTaken"};

Json parsedObject(std::string_view text) {
  auto parsed = velmo::js::parseJson(text);
  if (!parsed || !parsed->is_object()) std::abort();
  return *parsed;
}

// Keeps the snapshot's slices as the page's glue does: "oqee.x" is the member x of `oqee`.
void takeChanges(App& app, Json& kept) {
  Json changes = parsedObject(app.takeSnapshotChanges());
  for (auto& [name, value] : changes.items()) {
    const auto dot = name.find('.');
    if (dot == std::string::npos)
      kept[name] = std::move(value);
    else
      kept[name.substr(0, dot)][name.substr(dot + 1)] = std::move(value);
  }
}

// Arguments a view could really send, built from what the snapshot offers.
std::string plausibleArgs(FuzzedDataProvider& in, const Json& snap, const std::string& name) {
  auto pick = [&](const Json& list) -> const Json* {
    if (!list.is_array() || list.empty()) return nullptr;
    return &list[in.ConsumeIntegralInRange<std::size_t>(0, list.size() - 1)];
  };
  Json args = Json::object();
  if (name == "selectDate") {
    if (const Json* day = pick(snap["dates"])) args["iso"] = (*day)["iso"];
  } else if (name == "selectTime") {
    if (const Json* slot = pick(snap["selectedDateTranchesHoraires"]))
      args["time"] = (*slot)["time"];
    if (in.ConsumeBool()) args["time"] = "Programmation d'un créneau libre";
  } else if (name == "selectProgramme") {
    if (const Json* p = pick(snap["oqee"]["programmes"]))
      args["diffusion_id"] = (*p)["diffusion_id"];
  } else if (name == "reset") {
    static const char* kLevels[] = {"selectedProfile", "selectedChannel", "selectedDate",
                                    "selectedTime", "typeEnregistrement"};
    args["levels"] = Json::array({kLevels[in.ConsumeIntegralInRange<int>(0, 4)]});
  } else if (name == "importSeries") {
    args["text"] = in.ConsumeRandomLengthString(1024);
  } else if (name == "deleteSeries" || name == "rebookMoved") {
    args[name == "deleteSeries" ? "id" : "key"] = in.ConsumeRandomLengthString(24);
  } else if (name == "changeMarge") {
    args["which"] = in.ConsumeBool() ? "before" : "after";
    args["delta"] = in.ConsumeBool() ? 5 : -5;
  } else {
    args["index"] = in.ConsumeIntegralInRange<int>(-1, 4);
    args["force"] = in.ConsumeBool();
  }
  return velmo::js::dumpJson(args);  // the random texts may not be UTF-8
}

void answerPlausibly(App& app, FuzzPorts& ports) {
  while (!ports.pending.empty()) {
    auto [id, url] = ports.pending.front();
    ports.pending.pop_front();
    if (url.find("/user/login") != std::string::npos)
      app.httpCompleted(
          id, 200, R"({"success":true,"result":{"token":"T","profiles":[{"id":1,"url":"u%d"}]}})");
    else if (url.find("service_plan") != std::string::npos)
      app.httpCompleted(id, 200, R"({"success":true,"result":{"channels":[{"id":1,"name":"TF1"},
          {"id":"2","name":"ARTE","icon_light":"é"}],"channel_list":[{"channel_id":1,"number":1},
          {"channel_id":"2","number":"301"},{"channel_id":"2","number":7}]}})");
    else
      app.httpFailed(id, "no");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The readers on their own, with the raw input as an answer.
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (auto answer = velmo::oqee::answerObject(raw)) {
    (void)velmo::oqee::readLogin(*answer);
    (void)velmo::oqee::readServicePlan(*answer);
    (void)velmo::oqee::readGuide(*answer);
    (void)velmo::oqee::readRights(*answer);
    (void)velmo::oqee::readQuota(*answer);
    (void)velmo::oqee::readCreateRecord(*answer);
    (void)velmo::oqee::readMyList(*answer, {{"1", "i"}});
    (void)velmo::oqee::errorReportRequest("https://s", "https://a", *answer);
  }
  (void)velmo::oqee::readStoredProfiles(raw);
  (void)velmo::oqee::readStoredChannels(raw);

  FuzzedDataProvider in(data, size);
  FuzzPorts ports;
  ports.clock += in.ConsumeIntegralInRange<std::int64_t>(0, 400LL * 24 * 3600 * 1000);
  for (const char* key : kStorageKeys)
    if (in.ConsumeBool()) ports.storage[key] = in.ConsumeRandomLengthString(2048);
  if (in.ConsumeBool()) ports.address += "?renew=" + in.ConsumeRandomLengthString(128);
  ports.host = in.ConsumeBool();

  velmo::core::Settings settings;
  settings.operatorApiBase = "https://api.test";
  settings.proxyAddress = "https://proxy.test";
  settings.serviceEndpoint = "https://velmo.test/api/velmo";
  settings.companionSite = "https://velmo.test";
  settings.programmeSearchAddress = "https://search.test";
  settings.contactAddress = "c@velmo.test";

  App app(ports, settings);
  Json kept = Json::object();
  app.start();
  if (in.ConsumeBool()) answerPlausibly(app, ports);
  takeChanges(app, kept);

  for (int step = 0; step < 96 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
      case 1:
        if (!ports.pending.empty()) {
          auto [id, url] = ports.pending.front();
          ports.pending.pop_front();
          app.httpCompleted(id, in.ConsumeIntegralInRange<int>(0, 599),
                            in.ConsumeRandomLengthString(4096));
        }
        break;
      case 2:
        if (!ports.pending.empty()) {
          auto [id, url] = ports.pending.front();
          ports.pending.pop_front();
          app.httpFailed(id, in.ConsumeRandomLengthString(32));
        }
        break;
      case 3: {
        std::string name = kCommands[in.ConsumeIntegralInRange<std::size_t>(
            0, sizeof kCommands / sizeof kCommands[0] - 1)];
        app.command(name, in.ConsumeRandomLengthString(256));
        break;
      }
      case 4: {
        std::string name = kCommands[in.ConsumeIntegralInRange<std::size_t>(
            0, sizeof kCommands / sizeof kCommands[0] - 1)];
        takeChanges(app, kept);
        app.command(name, plausibleArgs(in, kept, name));
        break;
      }
      case 5:
        if (!ports.timers.empty()) {
          std::uint32_t id = ports.timers.front();
          ports.timers.pop_front();
          app.timerFired(id);
        }
        break;
      case 6:
        ports.clock += in.ConsumeIntegralInRange<int>(0, 3 * 3600 * 1000);
        app.command("tick", "{}");
        break;
    }
    // The page takes the changes after every event; taking them after some only is the harder
    // case for the slices' bookkeeping, and the input chooses which.
    if (in.ConsumeBool()) takeChanges(app, kept);
  }
  takeChanges(app, kept);
  // Kept in the order the slices came, written by the same writer: the same text as the whole.
  if (velmo::js::dumpJson(kept) != app.snapshotJson()) std::abort();
  return 0;
}
