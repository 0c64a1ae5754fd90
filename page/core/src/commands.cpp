/*
 * Turns a command name and a JSON argument object into a call on Core, through a constant table of
 * names, argument shapes and small handlers. Core::runCommand looks the name up and passes itself
 * to the handler. A handler reads its arguments through the helpers at the top, which give an
 * empty result for a value that is missing or of the wrong type, and then writes a field or calls
 * a feature. Core::command runs the lookup inside Core::entry, so handlers leave the follow-up
 * work to the flush and do not refresh the snapshot themselves.
 */
#include "commands.h"

#include <algorithm>
#include <climits>

#include "core.h"

namespace velmo::core {
namespace {

using js::integerAt;
using js::member;
using js::textAt;

// The range is checked before narrowing, so 2147483648 gives no value instead of wrapping to a
// negative int. Negative numbers that fit are returned as they are; whether an index exists in its
// list is left to the method that receives it.
std::optional<int> indexArg(const Json& args, std::string_view key) {
  auto v = integerAt(member(args, key));
  if (!v || *v < INT_MIN || *v > INT_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

// Accepts a real JSON boolean and nothing else: 1 or "true" gives no value. An empty result
// therefore means "not given", which callers must keep apart from a given false.
std::optional<bool> boolArg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> textArg(const Json& args, std::string_view key) {
  return textAt(member(args, key));
}

// The margin named by `which`, with its edit flag.
std::pair<int*, bool*> margin(Core& c, const Json& args) {
  // An empty optional compares unequal to any text, so a missing `which` falls through to the null
  // pair just like an unknown one. The two pointers are either both set or both null, so a caller
  // may test whichever one it uses. They point into the plan itself, so writing through them
  // changes it.
  auto which = textArg(args, "which");
  if (which == "before") return {&c.plan.margeBefore, &c.plan.editMargeBefore};
  if (which == "after") return {&c.plan.margeAfter, &c.plan.editMargeAfter};
  return {nullptr, nullptr};
}

// clang-format off
constexpr CommandEntry kCommands[] = {
  // Frame and menu.
  {"toggleMenu", "", [](Core& c, const Json&) { c.dialogs.menuOpen = !c.dialogs.menuOpen; }},
  {"setMenuOpen", "{ open: boolean }", [](Core& c, const Json& a) {
     // The condition tests whether `open` was given, not its value; a given false still gets
     // through and closes the menu.
     if (auto open = boolArg(a, "open")) c.dialogs.menuOpen = *open;
   }},
  {"menuProgrammer", "", [](Core& c, const Json&) {
     // Resetting from the channel level keeps the chosen profile. It also hides the recordings and
     // series views, because reset clears those flags whatever levels it is given.
     c.reset({"selectedChannel"});
     c.dialogs.menuOpen = false;
   }},
  {"menuRecordings", "", [](Core& c, const Json&) {
     c.recordings.getOQEERecordsCommand();
     c.dialogs.menuOpen = false;
   }},
  // Every change (pencil) button; "✚ Programmer …" sends {"levels":["selectedChannel"]}.
  {"reset", "{ levels: string[] }", [](Core& c, const Json& a) {
     // Entries that are not strings are skipped. With no usable list the vector stays empty and
     // reset still runs, which clears the state it drops on each call but no named level.
     std::vector<std::string> levels;
     if (const Json* list = member(a, "levels"); list && list->is_array())
       for (const Json& level : *list)
         if (level.is_string()) levels.push_back(level.get<std::string>());
     c.reset(levels);
   }},

  // Selection.
  {"selectProfile", "{ index: number }", [](Core& c, const Json& a) {
     if (auto i = indexArg(a, "index")) c.session.selectProfile(*i);
   }},
  {"getChannels", "{ force: boolean }", [](Core& c, const Json& a) {
     // A missing or mistyped `force` counts as false here, so the command still runs, unlike the
     // handlers that do nothing without their argument.
     c.channels.getChannelsCommand(boolArg(a, "force").value_or(false));
   }},
  {"setSearchChannel", "{ text: string }", [](Core& c, const Json& a) {
     if (auto text = textArg(a, "text")) c.channels.searchChannel = *text;
   }},
  // The channel's own `index`.
  {"selectChannel", "{ index: number }", [](Core& c, const Json& a) {
     if (auto i = indexArg(a, "index")) c.channels.selectChannel(*i);
   }},
  {"selectDate", "{ iso: string }", [](Core& c, const Json& a) {
     if (auto iso = textArg(a, "iso")) c.guide.selectDate(*iso);
   }},
  // A slot label of the chosen day, or the free-slot label.
  {"selectTime", "{ time: string }", [](Core& c, const Json& a) {
     if (auto time = textArg(a, "time")) c.guide.selectTime(*time);
   }},
  {"setFreeTime", "{ start?: string; end?: string }", [](Core& c, const Json& a) {
     // Each end is stored on its own: { start: "20:00" } replaces the start and leaves the end as
     // it was.
     if (auto start = textArg(a, "start")) c.guide.selectedFreeTime.start = *start;
     if (auto end = textArg(a, "end")) c.guide.selectedFreeTime.end = *end;
   }},
  {"selectProgramme", "{ diffusion_id: Id }", [](Core& c, const Json& a) {
     // The id is handed over as the JSON value it came as, without conversion, so a number and a
     // string stay distinct.
     if (const Json* id = member(a, "diffusion_id")) c.guide.selectProgramme(*id);
   }},
  {"loadEarlier", "", [](Core& c, const Json&) {
     // While this bound is unset there is no point to load from, so the command does nothing. The
     // placement must match the bound: the earlier one prepends, the later one appends.
     if (c.guide.beforeSelectedUnixTime)
       c.guide.getProgrammes(c.guide.beforeSelectedUnixTime, Guide::Placement::kPrepend);
   }},
  {"loadLater", "", [](Core& c, const Json&) {
     if (c.guide.afterSelectedUnixTime)
       c.guide.getProgrammes(c.guide.afterSelectedUnixTime, Guide::Placement::kAppend);
   }},

  // Recording options.
  {"openMarges", "", [](Core& c, const Json&) { c.dialogs.marges.show = true; }},
  // A dialog's own buttons act only while it is shown: a key press reaching a closed one
  // must not run what the user just cancelled.
  {"confirmMarges", "", [](Core& c, const Json&) {
     if (!c.dialogs.marges.show) return;
     // The type is set before beforeProgrammer is called, so that call already sees "programme".
     c.plan.typeEnregistrement = "programme";
     c.plan.beforeProgrammer();
     c.dialogs.marges.show = false;
   }},
  {"showTypeEnregistrement", "", [](Core& c, const Json&) {
     c.plan.showTypeEnregistrement = true;
   }},
  // Also the free slot's "Continuer".
  {"setTypeEnregistrement", "{ type: 'programme' | 'horaire' }", [](Core& c, const Json& a) {
     auto type = textArg(a, "type");
     // Any other text, or none, leaves the current type alone. Dereferencing is valid here because
     // an empty optional cannot equal either literal.
     if (type == "programme" || type == "horaire") c.plan.typeEnregistrement = *type;
   }},
  {"changeMarge", "{ which: 'before' | 'after'; delta: number }", [](Core& c, const Json& a) {
     auto [value, edit] = margin(c, a);
     auto delta = integerAt(member(a, "delta"));
     // Only steps of 5 either way are accepted, which also keeps the cast and the sum far from
     // overflow. The result stays within 0 to 60: 58 with +5 becomes 60, and 3 with -5 becomes 0.
     if (value && delta && (*delta == 5 || *delta == -5))
       *value = std::clamp(*value + static_cast<int>(*delta), 0, 60);
   }},
  {"setMarge", "{ which: 'before' | 'after'; minutes: number }", [](Core& c, const Json& a) {
     auto [value, edit] = margin(c, a);
     auto minutes = integerAt(member(a, "minutes"));
     // The clamp is done in 64 bits, before the cast. A value of 4294967301 therefore becomes 60;
     // cast first, it would wrap to 5. Unlike changeMarge, this takes any minute in the range.
     if (value && minutes) *value = static_cast<int>(std::clamp<std::int64_t>(*minutes, 0, 60));
   }},
  {"editMarge", "{ which: 'before' | 'after'; edit: boolean }", [](Core& c, const Json& a) {
     auto [value, edit] = margin(c, a);
     // Here `edit` is the pointer from margin and `flag` the optional argument. Both tests ask for
     // presence, so a given false is written too and ends the editing.
     if (auto flag = boolArg(a, "edit"); edit && flag) *edit = *flag;
   }},
  {"toggleRecurrence", "{ index: number }", [](Core& c, const Json& a) {
     if (auto i = indexArg(a, "index")) c.plan.toggleRecurrence(*i);
   }},
  {"setSimilarAll", "{ selected: boolean }", [](Core& c, const Json& a) {
     if (auto selected = boolArg(a, "selected")) c.search.setAll(*selected);
   }},
  {"setSimilarDay", "{ day: string; selected: boolean }", [](Core& c, const Json& a) {
     auto day = textArg(a, "day");
     auto selected = boolArg(a, "selected");
     // `selected` is tested for presence, so false passes and deselects the day. If either
     // argument is missing, nothing changes.
     if (day && selected) c.search.setDay(*day, *selected);
   }},
  {"setSimilarProgram", "{ day: string; index: number; selected: boolean }",
   [](Core& c, const Json& a) {
     auto day = textArg(a, "day");
     auto selected = boolArg(a, "selected");
     auto i = indexArg(a, "index");
     if (day && selected && i) c.search.setProgram(*day, *i, *selected);
   }},
  {"beforeProgrammer", "", [](Core& c, const Json&) { c.plan.beforeProgrammer(); }},
  // The details card's "Réessayer" after the search service did not answer.
  {"retrySearch", "", [](Core& c, const Json&) { c.search.searchSame(); }},
  {"acceptQuota", "", [](Core& c, const Json&) {
     if (!c.dialogs.quota.show) return;
     // The flag is cleared before the booking starts, so if programmer shows this dialog again, it
     // stays open. With the check above, it also makes a repeated press do nothing once the dialog
     // is closed.
     c.dialogs.quota.show = false;
     c.execution.programmer();
   }},

  // Reminders.
  {"setNotificationDate", "{ date: string }", [](Core& c, const Json& a) {
     if (auto date = textArg(a, "date")) c.reminders.selectedNotificationDate = *date;
   }},
  {"setEmail", "{ email: string }", [](Core& c, const Json& a) {
     if (auto email = textArg(a, "email")) c.reminders.email = *email;
   }},
  {"notifyMe", "", [](Core& c, const Json&) { c.reminders.notifyMe(); }},
  {"setCode", "{ code: string }", [](Core& c, const Json& a) {
     if (auto code = textArg(a, "code")) c.reminders.setCode(*code);
   }},
  {"validateCode", "", [](Core& c, const Json&) {
     if (!c.dialogs.check_email.show) return;
     // Closed before the next action runs, so a dialog which that action opens is not closed again
     // by this handler.
     c.dialogs.check_email.show = false;
     c.reminders.nextActionAfterCheckEmail();
   }},
  {"closeSuccessReminder", "", [](Core& c, const Json&) {
     if (!c.dialogs.success_reminder.show) return;
     // reset does not touch this dialog's flag, which is why it is cleared separately below.
     c.reset({"selectedChannel"});
     c.dialogs.success_reminder.show = false;
   }},

  // My recordings.
  {"getOQEERecords", "", [](Core& c, const Json&) { c.recordings.getOQEERecordsCommand(); }},
  {"toggleSelectedRecord", "{ index: number }", [](Core& c, const Json& a) {
     if (auto i = indexArg(a, "index")) c.recordings.toggleSelectedRecord(*i);
   }},
  {"removeRecords", "", [](Core& c, const Json&) {
     if (!c.dialogs.remove_records.show) return;
     // Cleared before the removal, so a second press that finds the dialog closed returns at the
     // check above and does not ask for the removal twice.
     c.dialogs.remove_records.show = false;
     c.recordings.removeRecords();
   }},

  // My series: the saved recurring plans.
  {"menuSeries", "", [](Core& c, const Json&) {
     // The two views have separate flags, so one must be switched off when the other is switched
     // on. The channel, date and programme selection is kept, as no reset is made.
     c.recordings.showRecordings = false;
     c.series.showSeries = true;
     c.dialogs.menuOpen = false;
   }},
  {"closeSeries", "", [](Core& c, const Json&) { c.series.showSeries = false; }},
  {"saveSeries", "", [](Core& c, const Json&) { c.series.saveCurrentPlan(); }},
  {"deleteSeries", "{ id: string }", [](Core& c, const Json& a) {
     if (auto id = textArg(a, "id")) c.series.deletePlan(*id);
   }},
  // The text of a file the user chose; the views refuse files that are too large to be ours.
  {"importSeries", "{ text: string }", [](Core& c, const Json& a) {
     if (auto text = textArg(a, "text")) c.series.importPlans(*text);
   }},
  {"exportSeries", "", [](Core& c, const Json&) { c.series.exportPlans(); }},
  {"exportDamagedSeries", "", [](Core& c, const Json&) { c.series.exportDamaged(); }},
  {"forgetDamagedSeries", "", [](Core& c, const Json&) { c.series.forgetDamaged(); }},
  // Inside the desktop host: the series file velmo-renew shares, as read at start or handed
  // back when it changed since the page wrote it; and the outcome of writing it.
  {"seriesFileRead", "{ text: string; atStart: boolean; unsynced?: boolean }",
   [](Core& c, const Json& a) {
     // A missing or mistyped flag reads as false, which is what lets the sender omit `unsynced`.
     // This inner lambda may capture because it is used on the spot; the handlers in the table
     // must not, since CommandEntry::run is a plain function pointer.
     const auto flag = [&](const char* name) {
       const Json* v = js::member(a, name);
       return v && v->is_boolean() && v->get<bool>();
     };
     if (auto text = textArg(a, "text")) c.series.fileRead(*text, flag("atStart"), flag("unsynced"));
   }},
  {"seriesFileFailed", "{ reason: string }", [](Core& c, const Json& a) {
     if (auto reason = textArg(a, "reason")) c.series.fileFailed(*reason);
   }},
  // Inside the desktop host: the daily run of velmo-renew. The views' switch and time field; the
  // host glue's answers (the state read back, or why not) and its taking of the change asked.
  {"setRenewalSchedule", "{ enabled: boolean; time: string }", [](Core& c, const Json& a) {
     auto enabled = boolArg(a, "enabled");
     auto time = textArg(a, "time");
     // The switch and the time are passed on together; a message with just one of them changes
     // nothing.
     if (enabled && time) c.renewalSchedule.set(*enabled, *time);
   }},
  {"renewalScheduleRead", "{ state: unknown }", [](Core& c, const Json& a) {
     if (const Json* state = member(a, "state")) c.renewalSchedule.hostAnswered(*state);
   }},
  {"renewalScheduleFailed", "{ reason: string }", [](Core& c, const Json& a) {
     if (auto reason = textArg(a, "reason")) c.renewalSchedule.hostFailed(*reason);
   }},
  {"renewalScheduleTaken", "{ sequence: number }", [](Core& c, const Json& a) {
     if (auto n = indexArg(a, "sequence")) c.renewalSchedule.requestTaken(*n);
   }},
  // "Mes séries": a saved series' margins, tolerance, pause, end date, keep-N, new episodes only.
  {"updateSeries",
   "{ id: string; margeBefore?: number; margeAfter?: number; tolerance?: number; "
   "paused?: boolean; endsOn?: string; keep?: number; newEpisodesOnly?: boolean }",
   [](Core& c, const Json& a) {
     // The whole argument object goes along, `id` included, so updatePlan can tell a field that
     // was left out from one that was given.
     if (auto id = textArg(a, "id")) c.series.updatePlan(*id, a);
   }},
  {"renewSeries", "", [](Core& c, const Json&) { c.series.evaluate(); }},
  {"bookRenewal", "", [](Core& c, const Json&) { c.series.bookRenewal(); }},
  {"dismissRenewal", "", [](Core& c, const Json&) { c.series.dismissRenewal(); }},
  {"rebookMoved", "{ key: string }", [](Core& c, const Json& a) {
     if (auto key = textArg(a, "key")) c.series.rebookMoved(*key);
   }},
  {"downloadCalendar", "", [](Core& c, const Json&) { c.series.downloadCalendar(); }},
  // The views handed the file to the browser: its text leaves the snapshot.
  {"downloadTaken", "{ sequence: number }", [](Core& c, const Json& a) {
     if (auto n = indexArg(a, "sequence")) c.series.downloadTaken(*n);
   }},

  // Dialogs: only these two open from a button; any entry closes.
  {"openModal", "{ name: keyof Modals }", [](Core& c, const Json& a) {
     auto entry = textArg(a, "name");
     // The name is checked before showFlag is asked, because showFlag also knows dialogs such as
     // "quota" and "error" that a view must not open by itself.
     if (entry == "marges" || entry == "remove_records")
       if (bool* show = c.dialogs.showFlag(*entry)) *show = true;
   }},
  {"closeModal", "{ name: keyof Modals }", [](Core& c, const Json& a) {
     if (auto entry = textArg(a, "name"))
       if (bool* show = c.dialogs.showFlag(*entry)) *show = false;
   }},
};
// clang-format on

}  // namespace

// The span refers to an array with static storage, so it stays valid for the whole run of the
// program.
std::span<const CommandEntry> commandTable() { return kCommands; }

// Scans in table order and stops at the first match, so a second entry with the same name would
// not be reached. An unknown name does nothing and reports nothing. Handlers can count on `args`
// being an object, as Core::command ensures.
void Core::runCommand(std::string_view name, const Json& args) {
  for (const CommandEntry& entry : kCommands)
    if (entry.name == name) return entry.run(*this, args);
}

}  // namespace velmo::core
