/*
 * Finds later broadcasts of the chosen programmes through the search service and groups them by
 * day for ticking. searchSame() drives it: findSimilarPrograms() sends one query per programme, or
 * two when the first finds nothing later, and fills `similarPrograms`. A generation number tells a
 * running search that a newer one has replaced it. The setters tick single broadcasts only, and
 * watch() derives each day's box from them. Renew uses the same request builder and reply reader.
 */
#include "features/search.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core.h"
#include "velmo/js/text.h"
#include "velmo/time/formats.h"
#include "velmo/time/local_calendar.h"
#include "velmo/time/paris.h"

namespace velmo::core {
namespace vt = velmo::time;
using js::member;
using js::textAt;

namespace {

std::optional<SearchAnswer> readSearch(const Json& answer) {
  if (!js::isTrue(member(answer, "success"))) return std::nullopt;
  SearchAnswer out;
  if (const Json* guide = member(answer, "guide"); guide && guide->is_array()) {
    for (const Json& b : *guide) {
      auto start = textAt(member(b, "startFormatted"));
      auto end = textAt(member(b, "endFormatted"));
      auto startTs = js::numberAt(member(b, "startTimestamp"));
      auto endTs = js::numberAt(member(b, "endTimestamp"));
      // A broadcast without a ten-character day or without both times is left out, while a missing
      // title or end text is accepted as empty. The 1e15 limit bounds the values that
      // findSimilarPrograms() later casts to Instant.
      if (!start || start->size() < 10 || !startTs || !endTs || std::fabs(*startTs) > 1e15 ||
          std::fabs(*endTs) > 1e15)
        continue;
      out.guide.push_back(
          {*start, end.value_or(""), textAt(member(b, "title")).value_or(""), *startTs, *endTs});
    }
  }
  // The limit may come as a number or as text made of digits only, in milliseconds. Anything
  // negative or beyond the year 9999 leaves `until` unset, which protects the cast below.
  const Json* until = member(answer, "untilTimestamp");
  std::optional<double> ms;
  if (until && until->is_number())
    ms = js::numberAt(until);
  else if (auto text = textAt(until);
           text && !text->empty() && text->find_first_not_of("0123456789") == std::string::npos)
    ms = js::jsNumber(*text);
  if (ms && std::isfinite(*ms) && *ms >= 0 && *ms < 253402300799000.0)
    out.until = static_cast<vt::Instant>(*ms);
  return out;
}

std::string jsNumberText(double v) { return js::jsText(Json(v)); }

std::string twoDigits(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

}  // namespace

// Removes a final " - S<digits>E<digits>" and nothing else: "Title - S02E05" gives "Title", while
// "Title - S2" and "Title - S02E05 bis" come back unchanged. The last " - S" is the one tested, so
// the same characters earlier in a title do no harm.
std::string withoutEpisodeSuffix(const std::string& title) {
  std::size_t at = title.rfind(" - S");
  if (at == std::string::npos) return title;
  std::string_view rest = std::string_view(title).substr(at + 4);
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    return i > from;
  };
  if (!digits() || i >= rest.size() || rest[i] != 'E') return title;
  ++i;
  if (!digits() || i != rest.size()) return title;
  return title.substr(0, at);
}

HttpRequest Search::searchRequest(const std::string& channel, const std::string& title,
                                  const std::string& after, const std::string& before) const {
  // Each value is encoded, so an "&" or "#" in a title cannot break the query apart.
  return HttpRequest("GET", js::joinBase(settings().programmeSearchAddress, "/api/") +
                                "?channel=" + js::encodeUriComponent(channel) +
                                "&searchType=same&search=" + js::encodeUriComponent(title) +
                                "&after=" + js::encodeUriComponent(after) +
                                "&before=" + js::encodeUriComponent(before));
}

std::string Search::endAvailabilityProgram() const {
  // Until a search has reported how far the guide reaches, eleven days from now are assumed.
  vt::Instant at = endAvailabilityProgramFromGuide ? *endAvailabilityProgramFromGuide
                                                   : vt::local::addDays(core_.now(), 11);
  return vt::newIntlDateTimeFormat(at, vt::Format::kLongDateTime);
}

void Search::setAll(bool selected) {
  // A day's own box follows its broadcasts in the watcher.
  for (auto& [label, group] : similarPrograms)
    for (auto& b : group.horaires) b.selected = selected;
}

void Search::setDay(std::string_view day, bool selected) {
  for (auto& [label, group] : similarPrograms)
    if (label == day)
      for (auto& b : group.horaires) b.selected = selected;
}

void Search::setProgram(std::string_view day, int index, bool selected) {
  for (auto& [label, group] : similarPrograms)
    if (label == day && index >= 0 && index < static_cast<int>(group.horaires.size()))
      group.horaires[static_cast<std::size_t>(index)].selected = selected;
}

Task<bool> Search::findSimilarPrograms() {
  // Taken before any wait. Each start raises the number, and an older search compares it with its
  // own copy on resuming.
  const std::uint64_t search = ++generation_;
  similarPrograms.clear();
  searchUnreachable = false;
  std::set<std::string> seen;
  const auto chosen = core_.guide.selectedProgrammes();
  const Channel* channel = core_.channels.selectedChannel();
  // Nothing to search still counts as finished, so searchSame() lowers its loading flag.
  if (!channel || !core_.guide.selectedDate) co_return true;
  // Name and day are copied because the user may select something else while the requests are
  // under way.
  const std::string channelName = channel->name;
  const std::string chosenDay = core_.guide.selectedDate->iso;

  for (const auto& p : chosen) {
    std::string after = p.startTime.substr(0, 5);
    std::string before = p.endTime.substr(0, 5);
    // Equal start and end times would make an empty range, so the end moves on one hour: 20:15
    // becomes 21:15 and 23:15 becomes 00:15.
    if (after == before && before.size() == 5)
      before = twoDigits((std::stoi(before.substr(0, 2)) + 1) % 24) + before.substr(2);
    const std::string title = withoutEpisodeSuffix(p.title);

    HttpRequest first = searchRequest(channelName, title, after, before);
    SearchReply reply = co_await askSearch(std::move(first));
    // If the answer holds no broadcast after the chosen day, the search is repeated with the hours
    // alone: 20:15 to 21:05 is asked again as 20 to 21. The second reply replaces the first, so if
    // it goes unanswered the programme counts as unanswered.
    if (reply.answered && reply.success &&
        std::none_of(reply.found.guide.begin(), reply.found.guide.end(),
                     [&](const Found& b) { return b.startFormatted.substr(0, 10) > chosenDay; })) {
      HttpRequest wider =
          searchRequest(channelName, title, after.substr(0, 2), before.substr(0, 2));
      reply = co_await askSearch(std::move(wider));
    }
    // A newer search has started: this one's results would land in the wrong map.
    if (search != generation_) co_return false;
    // An unanswered search costs only this programme's later broadcasts: the others are
    // still searched, and the details card says so with a way to try again. No dialog: a
    // one-off booking does not even use what the search finds.
    if (!reply.answered) {
      searchUnreachable = true;
      continue;
    }
    if (!reply.success) continue;
    const SearchAnswer& found = reply.found;
    if (found.until) endAvailabilityProgramFromGuide = *found.until;
    for (const auto& b : found.guide) {
      const std::string day = b.startFormatted.substr(0, 10);
      // The chosen day itself is left out; only later days are offered.
      if (day <= chosenDay) continue;
      const std::string key =
          b.title + jsNumberText(b.startTimestamp) + jsNumberText(b.endTimestamp);
      // Two chosen episodes of one series share a title once the suffix is gone, so their searches
      // can return the same broadcast. Title, start and end together identify it, and the second
      // copy is dropped.
      if (!seen.insert(key).second) continue;
      auto midnight = vt::newDate(day);
      if (!midnight.ok()) continue;
      const std::string label = vt::newIntlDateTimeFormat(midnight.value(), vt::Format::kLongDate);
      auto group = std::find_if(similarPrograms.begin(), similarPrograms.end(),
                                [&](const auto& entry) { return entry.first == label; });
      if (group == similarPrograms.end()) {
        similarPrograms.emplace_back(label, DayGroup{});
        // The iterator is taken again because adding an entry can invalidate the one found above.
        group = similarPrograms.end() - 1;
      }
      const auto startMs = static_cast<vt::Instant>(b.startTimestamp);
      const auto endMs = static_cast<vt::Instant>(b.endTimestamp);
      // Times are stored as timestamps beside their display text, and a new broadcast starts
      // unticked.
      group->second.horaires.push_back({day, vt::toTimestamp(startMs), vt::toTimestamp(endMs),
                                        vt::newIntlDateTimeFormat(startMs, vt::Format::kTime),
                                        vt::newIntlDateTimeFormat(endMs, vt::Format::kTime),
                                        b.title, false});
    }
  }
  co_return true;
}

// The reply has three states that callers treat differently: not answered (lost or unreadable),
// answered without success, and success with the broadcasts found. The default reply is the first
// of these.
Task<SearchReply> Search::askSearch(HttpRequest request) {
  HttpResult result = co_await runtime().http(std::move(request));
  SearchReply reply;
  auto answer = result.delivered ? oqee::answerObject(result.body) : std::nullopt;
  if (!answer) co_return reply;
  reply.answered = true;
  auto found = readSearch(*answer);
  reply.success = found.has_value();
  if (found) reply.found = std::move(*found);
  co_return reply;
}

Detached Search::searchSame() {
  loadingSearchSame = true;
  bool latest = co_await findSimilarPrograms();
  // A search that was overtaken leaves the flag up, since the newer one is still running and
  // lowers it when done.
  if (latest) loadingSearchSame = false;
}

bool Search::watch() {
  // Deep: a day is ticked exactly when all of its broadcasts are.
  for (auto& [label, group] : similarPrograms)
    group.selected = std::all_of(group.horaires.begin(), group.horaires.end(),
                                 [](const SimilarBroadcast& b) { return b.selected; });
  return false;
}

}  // namespace velmo::core
