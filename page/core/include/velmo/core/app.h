// The page's view model: the composition root of the core.
//
// One App owns every piece of page state. It is driven only by its entry points (start, command,
// httpCompleted, httpFailed, timerFired); each entry point ends with a flush that runs the
// watchers until nothing changes and then rebuilds the snapshot the views render. No entry point
// throws or aborts: a bad argument is ignored, a bad peer answer becomes state (usually the
// error dialog).
//
// Commands: a name and the JSON object of its arguments ("{}" or "" when none). The one list
// of them, with the arguments each takes, is the command table (src/commands.cpp); the views'
// types are generated from it. Unknown names, arguments that are not a JSON object, and missing
// or mistyped members are ignored.
//
// Snapshot: one JSON object, brought up to date after every flush. Members are named as the view
// model names them. Each long list is there once (oqee.channels, oqee.programmes, oqee.records);
// filteredChannels, selectedProgrammes and filteredProgrammes are positions in them. "None" is the
// empty text "" for values (selectedDate, selectedTime, beforeSelectedUnixTime,
// afterSelectedUnixTime, selectedUnixTime, rangeProgrammesIndex) and false for selectedProfile,
// selectedChannel and enregistrementDetails.
//   State: loading{programmes, programmer, oqeeRecords, searchSame};
//     oqee{hasToken, profiles, channels, programmes, records, quota{current, totalFree}} (the
//     access and rights tokens never leave the core);
//     modals{quota, spinner{show, message}, check_email{show, action}, success_reminder,
//     error{show, message}, marges, remove_records, update} (each with `show`);
//     selectedProfileIndex, searchChannel, selectedChannelIndex, selectedDate (Day), selectedTime
//     (slot {time, timezone, icon: "one"|"two"|"eight"|"free"}), selectedFreeTime{start, end},
//     beforeSelectedUnixTime, afterSelectedUnixTime, selectedProgrammesDiffusionId,
//     margeBefore, editMargeBefore, margeAfter, editMargeAfter, showTypeEnregistrement,
//     typeEnregistrement, selectedReccurencesIndex, similarPrograms{day label: {selected,
//     horaires[]}} (in insertion order), endAvailabilityProgramFromGuide (ms or null),
//     enregistrementsToDo, showRecordings, selectedRecordsIndex, email, code,
//     selectedNotificationDate, isFreenaute, menuOpen, imgProgramme,
//     imgHoraire, imgClockFree (picture names the views map to their pictures).
//   Derived: modalOpen, selectedProfile, selectedChannel, filteredChannels, dates,
//     selectedDateTranchesHoraires, selectedUnixTime, selectedDateIsToday, isFreeTime,
//     validSelectedFreeTime, selectedProgrammes, rangeProgrammesIndex{min, max},
//     filteredProgrammes, showEarlierLoader, showLaterLoader, enregistrementsAllDone,
//     enregistrementDetails, totalMinutesSelectedProgrammes, possibleRecurrences, totalToDo,
//     endAvailabilityProgram, possibleNotificationDates, selectedNotificationDateFormatted.
//   settings{portalAddress, contactAddress, authorCredit, authorSite, companionSite,
//     publicPageAddress}: the public addresses the views link to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "velmo/core/ports.h"

namespace velmo::core {

// Every address the page talks to or links to. Nothing is built into the code.
struct Settings {
  std::string operatorApiBase;         // operator TV API, scheme and host, no path
  std::string proxyAddress;            // guide forwarding proxy, scheme and host (root path "/")
  std::string programmeSearchAddress;  // programme-search service, scheme and host ("/api/")
  std::string serviceEndpoint;         // companion service action endpoint, full address
  std::string companionSite;           // companion site root (update feed, installer)
  std::string publicPageAddress;       // the page's public address (renew links)
  std::string portalAddress;           // operator web portal, linked only
  std::string contactAddress;          // quoted in the guide error text, shown in the footer card
  std::string authorCredit;            // footer credit name
  std::string authorSite;              // footer credit link
  std::string devServerPrefix;         // a page address starting with this publishes currentApp
  // A request without an answer after this long fails as unanswered, so that no wait stays on
  // screen for ever (milliseconds; 0 waits for ever). Far above a normal answer's time, so
  // that only a peer that has stopped answering reaches it.
  double requestTimeoutMs = 30000;
};

// Reads settings from a JSON object whose members carry the names above; absent or mistyped
// members stay empty. Never throws.
Settings settingsFromJson(std::string_view json);

class Core;

class App {
 public:
  App(Ports& ports, Settings settings);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the start-up (once; later calls do nothing).
  void start();
  // A view's command (see the list above).
  void command(std::string_view name, std::string_view argsJson);
  // The outcome of a request started through Ports::httpRequest. `status` is the HTTP status;
  // the body is read as JSON whatever the status, as the page's request function does.
  void httpCompleted(std::uint32_t id, int status, std::string_view body);
  void httpFailed(std::uint32_t id, std::string_view reason);
  void timerFired(std::uint32_t id);

  // The latest snapshot (JSON text), valid until the next entry point.
  const std::string& snapshotJson() const;
  // What changed in the snapshot since the last call: a JSON object whose members are the
  // changed slices, named as in the snapshot, a member of `oqee` as "oqee.<name>" ("{}" when
  // nothing changed; the first call gives them all). The views keep the last value of each.
  std::string takeSnapshotChanges();

  // The faults caught at the edge of the entry points since the last call (each also written
  // to the console port), for the glue to show; empty when all went well.
  std::string takeFaults();

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace velmo::core
