// The snapshot the views render, and the reading of the settings.
#include <algorithm>

#include "core.h"
#include "velmo/operator/client.h"
#include "velmo/time/formats.h"

namespace velmo::core {
namespace vt = velmo::time;

namespace {

// The four names are what the views receive as a slot's icon. The switch has no default, so a
// compiler that warns about unhandled enumerators can point out a new face; until it gets its own
// case, such a face is written as "one" by the last return.
std::string clockFaceName(vt::ClockFace face) {
  switch (face) {
    case vt::ClockFace::kOneOClock:
      return "one";
    case vt::ClockFace::kTwoOClock:
      return "two";
    case vt::ClockFace::kEightOClock:
      return "eight";
    case vt::ClockFace::kFree:
      return "free";
  }
  return "one";
}

// A number, or the empty text that stands for "none".
Json numberOrEmpty(const std::optional<std::int64_t>& value) {
  // The test is for presence, not for zero: a stored 0 is written as the number 0, and only an
  // empty optional becomes the empty text.
  return value ? Json(*value) : Json("");
}

// Starting from an array keeps an empty list as [] in the output. Order and duplicates stay as
// they are in the input, so positions in the result match positions in the list.
Json programmesJson(const std::vector<Programme>& list) {
  Json out = Json::array();
  for (const auto& p : list) out.push_back(p.toJson());
  return out;
}

Json channelsJson(const std::vector<Channel>& list) {
  Json out = Json::array();
  for (const auto& c : list) out.push_back(c.toJson());
  return out;
}

// group_id and the two margins get a key only when they hold a value, so a reader must check for
// the key first. A task with marge_before 5 and no marge_after is written with "marge_before":5
// and no "marge_after" at all. The other fields are present on every task.
Json taskJson(const RecordingTask& t) {
  Json out = Json::object();
  if (t.group_id) out["group_id"] = *t.group_id;
  out["channel_id"] = t.channel_id;
  out["diffusion_id"] = t.diffusion_id;
  out["start"] = t.start;
  out["end"] = t.end;
  out["occurrence"] = t.occurrence;
  if (t.marge_before) out["marge_before"] = *t.marge_before;
  if (t.marge_after) out["marge_after"] = *t.marge_after;
  out["done"] = t.done;
  out["error"] = t.error;
  return out;
}

// Gives a dialog that has only a visibility the same shape as those that also carry a message or
// an action, so "show" is found at the same place in all of them.
Json flag(bool show) { return Json::object({{"show", show}}); }

Json dayToJson(const vt::Day& day) {
  Json out = Json::object();
  out["date"] = day.date;
  out["day"] = day.day;
  out["weekday"] = day.weekday;
  out["month"] = day.month;
  out["formatted"] = day.formatted;
  out["iso"] = day.iso;
  return out;
}

Json slotToJson(const vt::TimeSlot& slot) {
  Json out = Json::object();
  out["time"] = slot.time;
  out["timezone"] = slot.timezone;
  out["icon"] = clockFaceName(slot.icon);
  return out;
}

}  // namespace

// Builds the tree afresh on each call from the core's parts and dumps it to text once, at the end.
// Stored state comes first; the derived values after it come from methods that work out their
// answer at that moment. Nothing is kept between calls, so the cost grows with the lists: one
// programme can be written in full three times, under oqee.programmes, selectedProgrammes and
// filteredProgrammes.
std::string Core::buildSnapshot() {
  Json out = Json::object();

  out["loading"] = Json::object({{"programmes", guide.loadingProgrammes},
                                 {"programmer", execution.loadingProgrammer},
                                 {"oqeeRecords", recordings.loadingOqeeRecords},
                                 {"searchSame", search.loadingSearchSame}});

  // The access and rights tokens stay inside the core: the views never need them.
  Json oqeeJson = Json::object();
  // True for any non-empty token, whether or not the operator still accepts it.
  oqeeJson["hasToken"] = !session.token.empty();
  oqeeJson["profiles"] = Json(session.profiles);
  oqeeJson["channels"] = channelsJson(channels.channels);
  oqeeJson["programmes"] = programmesJson(guide.programmes);
  Json records = Json::array();
  for (const auto& r : recordings.records) records.push_back(r.toJson());
  oqeeJson["records"] = std::move(records);
  oqeeJson["quota"] =
      Json::object({{"current", plan.quota.current}, {"totalFree", plan.quota.totalFree}});
  // Moved, not copied, as the lists can be long. oqeeJson must be complete by now: a member added
  // to it after this line would not reach the snapshot.
  out["oqee"] = std::move(oqeeJson);

  const auto& m = dialogs;
  Json modals = Json::object();
  modals["quota"] = flag(m.quota.show);
  modals["spinner"] = Json::object({{"show", m.spinner.show}, {"message", m.spinner.message}});
  modals["check_email"] =
      Json::object({{"show", m.check_email.show}, {"action", m.check_email.action}});
  modals["success_reminder"] = flag(m.success_reminder.show);
  modals["error"] = Json::object({{"show", m.error.show}, {"message", m.error.message}});
  modals["marges"] = flag(m.marges.show);
  modals["remove_records"] = flag(m.remove_records.show);
  modals["update"] = flag(m.update.show);
  out["modals"] = std::move(modals);

  out["selectedProfileIndex"] = session.selectedProfileIndex;
  out["searchChannel"] = channels.searchChannel;
  out["selectedChannelIndex"] = channels.selectedChannelIndex;
  out["selectedDate"] = guide.selectedDate ? dayToJson(*guide.selectedDate) : Json("");
  out["selectedTime"] = guide.selectedTime ? slotToJson(*guide.selectedTime) : Json("");
  out["selectedFreeTime"] =
      Json::object({{"start", guide.selectedFreeTime.start}, {"end", guide.selectedFreeTime.end}});
  out["beforeSelectedUnixTime"] = numberOrEmpty(guide.beforeSelectedUnixTime);
  out["afterSelectedUnixTime"] = numberOrEmpty(guide.afterSelectedUnixTime);
  out["selectedProgrammesDiffusionId"] = Json(guide.selectedProgrammesDiffusionId);

  out["margeBefore"] = plan.margeBefore;
  out["editMargeBefore"] = plan.editMargeBefore;
  out["margeAfter"] = plan.margeAfter;
  out["editMargeAfter"] = plan.editMargeAfter;
  out["showTypeEnregistrement"] = plan.showTypeEnregistrement;
  out["typeEnregistrement"] = plan.typeEnregistrement;
  out["selectedReccurencesIndex"] = plan.selectedReccurencesIndex;
  Json similar = Json::object();
  // Each label becomes a key of the object, so labels have to be unique: a second group under the
  // same label would replace the first.
  for (const auto& [label, group] : search.similarPrograms) {
    Json horaires = Json::array();
    for (const auto& b : group.horaires)
      horaires.push_back(Json::object({{"date", b.date},
                                       {"start", b.start},
                                       {"end", b.end},
                                       {"startTimeFormatted", b.startTimeFormatted},
                                       {"endTimeFormatted", b.endTimeFormatted},
                                       {"title", b.title},
                                       {"selected", b.selected}}));
    similar[label] = Json::object({{"selected", group.selected}, {"horaires", horaires}});
  }
  out["similarPrograms"] = std::move(similar);
  out["searchUnreachable"] = search.searchUnreachable;
  // Absence is written here as a default Json, not as the empty text used for the dates and times
  // above.
  out["endAvailabilityProgramFromGuide"] = search.endAvailabilityProgramFromGuide
                                               ? Json(*search.endAvailabilityProgramFromGuide)
                                               : Json();
  Json tasks = Json::array();
  for (const auto& t : plan.enregistrementsToDo) tasks.push_back(taskJson(t));
  out["enregistrementsToDo"] = std::move(tasks);

  out["showRecordings"] = recordings.showRecordings;
  out["selectedRecordsIndex"] = recordings.selectedRecordsIndex;
  out["email"] = reminders.email;
  out["code"] = reminders.code;
  out["selectedNotificationDate"] = reminders.selectedNotificationDate;
  out["existingReminders"] = reminders.existingReminders;
  out["isFreenaute"] = session.isFreenaute;
  out["menuOpen"] = dialogs.menuOpen;
  // The pictures belong to the views; the snapshot names them.
  out["imgProgramme"] = "programme";
  out["imgHoraire"] = "horaire";
  out["imgClockFree"] = "free";

  // Derived values.
  out["modalOpen"] = dialogs.anyOpen();
  // A null pointer means there is no selection, hence the test before the dereference, here and
  // for the channel below. The views then get false in place of an object.
  const Json* profile = session.selectedProfile();
  out["selectedProfile"] = profile ? *profile : Json(false);
  const Channel* channel = channels.selectedChannel();
  out["selectedChannel"] = channel ? channel->toJson() : Json(false);
  out["filteredChannels"] = channelsJson(channels.filteredChannels());
  Json icons = Json::object();
  // Made from the full channel list, not the filtered one, so a search doesn't take away the icons
  // of the channels it hides.
  for (const auto& [id, icon] : oqee::channelIdToIcon(channels.channels)) icons[id] = icon;
  out["channelIdToIcon"] = std::move(icons);
  Json days = Json::array();
  for (const auto& d : guide.dates()) days.push_back(dayToJson(d));
  out["dates"] = std::move(days);
  out["selectedDateEstHeureHiver"] = guide.selectedDateEstHeureHiver();
  Json slots = Json::array();
  for (const auto& slot : guide.selectedDateTranchesHoraires()) slots.push_back(slotToJson(slot));
  out["selectedDateTranchesHoraires"] = std::move(slots);
  out["freeSlot"] = slotToJson(vt::freeSlot());
  out["selectedUnixTime"] = numberOrEmpty(guide.selectedUnixTime());
  out["selectedDateIsToday"] = guide.selectedDateIsToday();
  out["isFreeTime"] = guide.isFreeTime();
  out["validSelectedFreeTime"] = guide.validSelectedFreeTime();
  out["selectedProgrammes"] = programmesJson(guide.selectedProgrammes());
  // The pair becomes named bounds: first 4 and second 9 give {"min":4,"max":9}. With no range the
  // value is empty text, not an object with empty bounds.
  auto range = guide.rangeProgrammesIndex();
  out["rangeProgrammesIndex"] =
      range ? Json::object({{"min", range->first}, {"max", range->second}}) : Json("");
  out["filteredProgrammes"] = programmesJson(guide.filteredProgrammes());
  out["showEarlierLoader"] = guide.showEarlierLoader();
  out["showLaterLoader"] = guide.showLaterLoader();
  out["enregistrementUnique"] = !plan.showTypeEnregistrement;
  out["enregistrementsAllDone"] = plan.enregistrementsAllDone();
  // Worked out once and tested before use. With no details the member is false, so it is present
  // in both cases and only its type differs.
  if (auto d = plan.enregistrementDetails()) {
    out["enregistrementDetails"] = Json::object({{"channelId", d->channelId},
                                                 {"channelName", d->channelName},
                                                 {"start", d->start},
                                                 {"end", d->end},
                                                 {"startTime", d->startTime},
                                                 {"endTime", d->endTime},
                                                 {"startDate", d->startDate},
                                                 {"duration", d->duration},
                                                 {"durationFormatted", d->durationFormatted}});
  } else {
    out["enregistrementDetails"] = false;
  }
  out["totalMinutesSelectedProgrammes"] = plan.totalMinutesSelectedProgrammes();
  Json recurrences = Json::array();
  for (const auto& r : plan.possibleRecurrences())
    recurrences.push_back(Json::object({{"date", r.date}, {"dateFormatted", r.dateFormatted}}));
  out["possibleRecurrences"] = std::move(recurrences);
  out["totalToDo"] = plan.totalToDo();
  out["endAvailabilityProgram"] = search.endAvailabilityProgram();
  Json notificationDates = Json::array();
  for (const auto& d : reminders.possibleNotificationDates())
    notificationDates.push_back(
        Json::object({{"dateYYYYMMDD", d.dateYYYYMMDD}, {"dateFormatted", d.dateFormatted}}));
  out["possibleNotificationDates"] = std::move(notificationDates);
  out["selectedNotificationDateFormatted"] = reminders.selectedNotificationDateFormatted();

  out["series"] = series.snapshotJson();

  // Only these six settings go to the views. The API base, the proxy, the search and service
  // addresses, the dev server prefix and the timeout are left out, so a new field in Settings
  // stays in the core until it is named here.
  out["settings"] = Json::object({{"portalAddress", settings.portalAddress},
                                  {"contactAddress", settings.contactAddress},
                                  {"authorCredit", settings.authorCredit},
                                  {"authorSite", settings.authorSite},
                                  {"companionSite", settings.companionSite},
                                  {"publicPageAddress", settings.publicPageAddress}});
  return js::dumpJson(out);
}

// Each key is independent: one that yields no usable value keeps its default and the rest are
// still read. Malformed JSON, or a top level such as [] or 3, returns before any key is looked up.
Settings settingsFromJson(std::string_view json) {
  Settings s;
  auto parsed = js::parseJson(json);
  if (!parsed || !parsed->is_object()) return s;
  auto read = [&](const char* key, std::string& into) {
    if (auto text = js::textAt(js::member(*parsed, key))) into = *text;
  };
  read("operatorApiBase", s.operatorApiBase);
  read("proxyAddress", s.proxyAddress);
  read("programmeSearchAddress", s.programmeSearchAddress);
  read("serviceEndpoint", s.serviceEndpoint);
  read("companionSite", s.companionSite);
  read("publicPageAddress", s.publicPageAddress);
  read("portalAddress", s.portalAddress);
  read("contactAddress", s.contactAddress);
  read("authorCredit", s.authorCredit);
  read("authorSite", s.authorSite);
  read("devServerPrefix", s.devServerPrefix);
  // The comparison runs only once ms is known to hold a number. 5000 is stored, 0 too, and -200 is
  // ignored.
  if (auto ms = js::numberAt(js::member(*parsed, "requestTimeoutMs")); ms && *ms >= 0)
    s.requestTimeoutMs = *ms;
  return s;
}

}  // namespace velmo::core
