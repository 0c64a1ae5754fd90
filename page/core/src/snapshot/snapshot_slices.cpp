// What the views read, slice by slice: each long list once, the other lists as positions in it.
#include <utility>

#include "core.h"
#include "snapshot/snapshot_writer.h"
#include "velmo/operator/client.h"
#include "velmo/time/formats.h"

namespace velmo::core {
namespace vt = velmo::time;

namespace {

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
  return value ? Json(*value) : Json("");
}

// Works for an element type whose toJson() result can be stored in a Json; here channels,
// programmes and records. Order is kept, which matters because other slices refer to the items by
// their position in this array.
template <class T>
Json listJson(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& item : list) out.push_back(item.toJson());
  return out;
}

// Writes bare positions, not objects. A reader finds the item in the matching long list,
// oqee.channels or oqee.programmes, so it must apply a new list and new positions from the same
// update together.
Json indexesJson(const std::vector<int>& indexes) { return Json(indexes); }

// For what never changes after start-up: built once.
SnapshotWriter::Moved once() {
  // The flag lives inside the returned closure, which is why the lambda is mutable and why each
  // slice needs its own call to once(). The exchange hands back the old flag: false on the first
  // call, so the answer is true; true from then on, so the answer is false.
  return [built = false](Core&) mutable { return !std::exchange(built, true); };
}

// A missing group or margin leaves its key out instead of writing an empty value. A margin of 0 is
// still written, since presence is tested and not the number.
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

// Wraps the bare boolean so that each dialog, with or without a message, is read through "show".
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

// Only registers the slices; each lambda runs later, when refresh calls it with the core, and
// captures none of it. Call this once per writer, as add doesn't check for a name already there.
// The order here is the order in the whole snapshot, and the "oqee." slices have to stay together,
// or whole() would close that object and open a second one with the same key.
void describeSnapshot(SnapshotWriter& w) {
  w.add("loading", [](Core& c) {
    return Json::object({{"programmes", c.guide.loadingProgrammes},
                         {"programmer", c.execution.loadingProgrammer},
                         {"oqeeRecords", c.recordings.loadingOqeeRecords},
                         {"searchSame", c.search.loadingSearchSame}});
  });

  // The access and rights tokens stay inside the core: the views never need them. Each long
  // list is sent once; the views' other lists name positions in it.
  w.add("oqee.hasToken", [](Core& c) { return Json(!c.session.token.empty()); });
  w.add("oqee.profiles", [](Core& c) { return Json(c.session.profiles); });
  // The list itself is compared with a kept copy, which spares building and dumping it on
  // refreshes where it stands still. The explicit return type matters: without it the lambda would
  // return the vector by value and copy it at each refresh. Channel's == decides what counts as a
  // change, so a field that toJson writes but == ignores would not reach the views by itself.
  w.addWatched("oqee.channels",
               movedWhenChanged<std::vector<Channel>>(
                   [](Core& c) -> const std::vector<Channel>& { return c.channels.channels; }),
               [](Core& c) { return listJson(c.channels.channels); });
  // An edit inside one programme marks the entire slice as changed, and the full list is sent
  // again; there is no finer step than the slice.
  w.addWatched("oqee.programmes",
               movedWhenChanged<std::vector<Programme>>(
                   [](Core& c) -> const std::vector<Programme>& { return c.guide.programmes; }),
               [](Core& c) { return listJson(c.guide.programmes); });
  w.addWatched(
      "oqee.records",
      movedWhenChanged<std::vector<oqee::MyRecord>>(
          [](Core& c) -> const std::vector<oqee::MyRecord>& { return c.recordings.records; }),
      [](Core& c) { return listJson(c.recordings.records); });
  w.add("oqee.quota", [](Core& c) {
    return Json::object({{"current", c.plan.quota.current}, {"totalFree", c.plan.quota.totalFree}});
  });

  // One slice for all the dialogs: opening the spinner or changing its message sends the state of
  // the others along with it, so the views can replace modals as a unit.
  w.add("modals", [](Core& c) {
    const auto& m = c.dialogs;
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
    return modals;
  });

  w.add("selectedProfileIndex", [](Core& c) { return Json(c.session.selectedProfileIndex); });
  w.add("searchChannel", [](Core& c) { return Json(c.channels.searchChannel); });
  w.add("selectedChannelIndex", [](Core& c) { return Json(c.channels.selectedChannelIndex); });
  w.add("selectedDate",
        [](Core& c) { return c.guide.selectedDate ? dayToJson(*c.guide.selectedDate) : Json(""); });
  w.add("selectedTime", [](Core& c) {
    return c.guide.selectedTime ? slotToJson(*c.guide.selectedTime) : Json("");
  });
  w.add("selectedFreeTime", [](Core& c) {
    return Json::object(
        {{"start", c.guide.selectedFreeTime.start}, {"end", c.guide.selectedFreeTime.end}});
  });
  w.add("beforeSelectedUnixTime",
        [](Core& c) { return numberOrEmpty(c.guide.beforeSelectedUnixTime); });
  w.add("afterSelectedUnixTime",
        [](Core& c) { return numberOrEmpty(c.guide.afterSelectedUnixTime); });
  w.add("selectedProgrammesDiffusionId",
        [](Core& c) { return Json(c.guide.selectedProgrammesDiffusionId); });

  w.add("margeBefore", [](Core& c) { return Json(c.plan.margeBefore); });
  w.add("editMargeBefore", [](Core& c) { return Json(c.plan.editMargeBefore); });
  w.add("margeAfter", [](Core& c) { return Json(c.plan.margeAfter); });
  w.add("editMargeAfter", [](Core& c) { return Json(c.plan.editMargeAfter); });
  w.add("showTypeEnregistrement", [](Core& c) { return Json(c.plan.showTypeEnregistrement); });
  w.add("typeEnregistrement", [](Core& c) { return Json(c.plan.typeEnregistrement); });
  w.add("selectedReccurencesIndex", [](Core& c) { return Json(c.plan.selectedReccurencesIndex); });
  // Rebuilt and compared as a whole: a single selected flag that flips changes the text, and every
  // group is sent again. Labels serve as keys, so two groups under one label would leave just the
  // second.
  w.add("similarPrograms", [](Core& c) {
    Json similar = Json::object();
    for (const auto& [label, group] : c.search.similarPrograms) {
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
    return similar;
  });
  w.add("searchUnreachable", [](Core& c) { return Json(c.search.searchUnreachable); });
  w.add("endAvailabilityProgramFromGuide", [](Core& c) {
    return c.search.endAvailabilityProgramFromGuide
               ? Json(*c.search.endAvailabilityProgramFromGuide)
               : Json();
  });
  w.add("enregistrementsToDo", [](Core& c) {
    Json tasks = Json::array();
    for (const auto& t : c.plan.enregistrementsToDo) tasks.push_back(taskJson(t));
    return tasks;
  });

  w.add("showRecordings", [](Core& c) { return Json(c.recordings.showRecordings); });
  w.add("selectedRecordsIndex", [](Core& c) { return Json(c.recordings.selectedRecordsIndex); });
  w.add("email", [](Core& c) { return Json(c.reminders.email); });
  w.add("code", [](Core& c) { return Json(c.reminders.code); });
  w.add("selectedNotificationDate",
        [](Core& c) { return Json(c.reminders.selectedNotificationDate); });
  w.add("isFreenaute", [](Core& c) { return Json(c.session.isFreenaute); });
  w.add("menuOpen", [](Core& c) { return Json(c.dialogs.menuOpen); });
  // The pictures belong to the views; the snapshot names them.
  w.addWatched("imgProgramme", once(), [](Core&) { return Json("programme"); });
  // Watched with once(), this name and its neighbours are part of the first set of changes and of
  // the whole snapshot, and afterwards cost only a flag test at each refresh.
  w.addWatched("imgHoraire", once(), [](Core&) { return Json("horaire"); });
  w.addWatched("imgClockFree", once(), [](Core&) { return Json("free"); });

  // Derived values.
  w.add("modalOpen", [](Core& c) { return Json(c.dialogs.anyOpen()); });
  // The pointer is null when nothing is selected. Otherwise the object is copied, so the result
  // does not depend on the profile staying where it is.
  w.add("selectedProfile", [](Core& c) {
    const Json* profile = c.session.selectedProfile();
    return profile ? *profile : Json(false);
  });
  w.add("selectedChannel", [](Core& c) {
    const Channel* channel = c.channels.selectedChannel();
    return channel ? channel->toJson() : Json(false);
  });
  w.add("filteredChannels",
        [](Core& c) { return indexesJson(c.channels.filteredChannelIndexes()); });
  w.add("dates", [](Core& c) {
    Json days = Json::array();
    for (const auto& d : c.guide.dates()) days.push_back(dayToJson(d));
    return days;
  });
  w.add("selectedDateTranchesHoraires", [](Core& c) {
    Json slots = Json::array();
    for (const auto& slot : c.guide.selectedDateTranchesHoraires())
      slots.push_back(slotToJson(slot));
    return slots;
  });
  w.add("selectedUnixTime", [](Core& c) { return numberOrEmpty(c.guide.selectedUnixTime()); });
  w.add("selectedDateIsToday", [](Core& c) { return Json(c.guide.selectedDateIsToday()); });
  w.add("isFreeTime", [](Core& c) { return Json(c.guide.isFreeTime()); });
  w.add("validSelectedFreeTime", [](Core& c) { return Json(c.guide.validSelectedFreeTime()); });
  // If the programme list is replaced while these numbers happen to stay the same, only
  // oqee.programmes is sent, and the positions the views already hold now refer to the new list.
  w.add("selectedProgrammes",
        [](Core& c) { return indexesJson(c.guide.selectedProgrammeIndexes()); });
  // A pair of 4 and 9 is written as {"min":4,"max":9}; no range is written as empty text.
  w.add("rangeProgrammesIndex", [](Core& c) {
    auto range = c.guide.rangeProgrammesIndex();
    return range ? Json::object({{"min", range->first}, {"max", range->second}}) : Json("");
  });
  w.add("filteredProgrammes",
        [](Core& c) { return indexesJson(c.guide.filteredProgrammeIndexes()); });
  w.add("showEarlierLoader", [](Core& c) { return Json(c.guide.showEarlierLoader()); });
  w.add("showLaterLoader", [](Core& c) { return Json(c.guide.showLaterLoader()); });
  w.add("enregistrementsAllDone", [](Core& c) { return Json(c.plan.enregistrementsAllDone()); });
  // The return type is spelled out because the two returns differ, a bool and a Json, and a lambda
  // can't deduce one type from both.
  w.add("enregistrementDetails", [](Core& c) -> Json {
    auto d = c.plan.enregistrementDetails();
    if (!d) return false;
    return Json::object({{"channelId", d->channelId},
                         {"channelName", d->channelName},
                         {"start", d->start},
                         {"end", d->end},
                         {"startTime", d->startTime},
                         {"endTime", d->endTime},
                         {"startDate", d->startDate},
                         {"duration", d->duration},
                         {"durationFormatted", d->durationFormatted}});
  });
  w.add("totalMinutesSelectedProgrammes",
        [](Core& c) { return Json(c.plan.totalMinutesSelectedProgrammes()); });
  w.add("possibleRecurrences", [](Core& c) {
    Json recurrences = Json::array();
    for (const auto& r : c.plan.possibleRecurrences())
      recurrences.push_back(Json::object({{"date", r.date}, {"dateFormatted", r.dateFormatted}}));
    return recurrences;
  });
  w.add("totalToDo", [](Core& c) { return Json(c.plan.totalToDo()); });
  w.add("endAvailabilityProgram", [](Core& c) { return Json(c.search.endAvailabilityProgram()); });
  w.add("possibleNotificationDates", [](Core& c) {
    Json dates = Json::array();
    for (const auto& d : c.reminders.possibleNotificationDates())
      dates.push_back(
          Json::object({{"dateYYYYMMDD", d.dateYYYYMMDD}, {"dateFormatted", d.dateFormatted}}));
    return dates;
  });
  w.add("selectedNotificationDateFormatted",
        [](Core& c) { return Json(c.reminders.selectedNotificationDateFormatted()); });

  // The series part supplies its own JSON; a difference anywhere in it sends that whole object
  // again.
  w.add("series", [](Core& c) { return c.series.snapshotJson(); });
  w.add("renewalSchedule", [](Core& c) { return c.renewalSchedule.snapshotJson(); });

  // Built at the first refresh and not again, so the settings must be in the core by then; a later
  // change to them would not reach the views. Six fields are named, and the others, such as
  // proxyAddress and requestTimeoutMs, stay inside the core.
  w.addWatched("settings", once(), [](Core& c) {
    const Settings& s = c.settings;
    return Json::object({{"portalAddress", s.portalAddress},
                         {"contactAddress", s.contactAddress},
                         {"authorCredit", s.authorCredit},
                         {"authorSite", s.authorSite},
                         {"companionSite", s.companionSite},
                         {"publicPageAddress", s.publicPageAddress}});
  });
}

}  // namespace velmo::core
