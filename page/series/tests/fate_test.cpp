/*
 * Checks how judge gives each broadcast found in the guide one fate, from the rule of the series,
 * the recordings already booked, the current time and the end of the guide. Results come back in
 * the order of the candidates, and a broadcast accepted early in a call counts against later ones
 * in that call. Most cases start from rule() and show() and change one thing, so that a single
 * reason decides the result. Times are in seconds, built from Paris clock times.
 */
#include "velmo/series/fate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace velmo::series {
namespace {

using test::kHour;
using test::kMinute;
using test::paris;

// Monday 5 January 2026, noon in Paris; the guide reaches Sunday 18 January, midnight.
const std::int64_t kNow = paris(2026, 1, 5, 12, 0);
const std::int64_t kGuideEnd = paris(2026, 1, 18, 0, 0);

// A weekly show on channel 612, Mondays and Tuesdays 21:10 to 22:50, margins 5 and 20 minutes.
SlotRule rule() {
  // Week day 1 is Monday. Tolerance, pause, end date and the new-episodes option keep their
  // defaults, so they play no part unless a test sets them.
  SlotRule r;
  r.after = "21:10";
  r.before = "22:50";
  r.weekdays = {1, 2};
  r.marginBefore = 5 * kMinute;
  r.marginAfter = 20 * kMinute;
  return r;
}

Candidate show(std::int64_t start, std::int64_t length = 100 * kMinute,
               std::string channel = "612") {
  // The id comes from the start alone: two shows at the same time on different channels share it,
  // so a test that needs to tell them apart must look at the channel.
  return Candidate{"d" + std::to_string(start), std::move(channel), "Le Grand Quiz", start,
                   start + length};
}

BookedRecording recordingOf(const Candidate& c, std::int64_t before = 5 * kMinute,
                            std::int64_t after = 20 * kMinute) {
  // The two margins are stored differently: the end already includes the one after, while the
  // start stays that of the broadcast and the margin before goes in its own field. A show from
  // 21:10 to 22:50 gives a recording with start 21:10, end 23:10 and 5 minutes in the last field.
  return BookedRecording{"r" + c.diffusionId, c.channelId, c.title, c.start, c.end + after, before};
}

TEST(Fate, EachBroadcastGetsTheFirstReasonThatApplies) {
  const Candidate bookedShow = show(paris(2026, 1, 6, 21, 10));
  // Same time as a row below on channel 612. If judge compared times without channels, that row
  // would come out as already booked.
  const Candidate otherChannelBooked = show(paris(2026, 1, 13, 21, 10), 100 * kMinute, "613");
  struct Row {
    const char* behaviour;
    Candidate candidate;
    Fate expected;
  };
  // Some rows break two rules and so fix the order of the reasons. Noon today is outside the 21:10
  // to 22:50 slot, yet the result is past. The guide ends on a Sunday at midnight, also outside
  // the slot, yet a start at that moment is beyond the guide. Testing the slot first would change
  // both answers.
  const std::vector<Row> rows = {
      {"next Monday evening, nothing booked: to book", show(paris(2026, 1, 12, 21, 10)),
       Fate::kToBook},
      {"already started today: past", show(kNow - 10 * kMinute), Fate::kPast},
      {"starting exactly now: past", show(kNow), Fate::kPast},
      {"this evening is still to come", show(paris(2026, 1, 5, 21, 10)), Fate::kToBook},
      {"a Wednesday: outside the chosen days", show(paris(2026, 1, 7, 21, 10)), Fate::kOutsideSlot},
      {"Monday at 20:10: outside the chosen hours", show(paris(2026, 1, 12, 20, 10)),
       Fate::kOutsideSlot},
      {"Monday at 22:50, the slot's last minute: inside", show(paris(2026, 1, 12, 22, 50)),
       Fate::kToBook},
      {"Monday at 22:51: outside", show(paris(2026, 1, 12, 22, 51)), Fate::kOutsideSlot},
      {"a Monday after the guide ends: beyond the guide", show(paris(2026, 1, 19, 21, 10)),
       Fate::kBeyondGuide},
      {"starting when the guide ends: beyond the guide", show(kGuideEnd), Fate::kBeyondGuide},
      {"covered by a recording of the same channel: already booked", bookedShow,
       Fate::kAlreadyBooked},
      {"a recording at that time on another channel does not count",
       show(paris(2026, 1, 13, 21, 10)), Fate::kToBook},
      {"216 minutes plus 25 of margins is 241: too long",
       show(paris(2026, 1, 12, 21, 10) + kMinute, 216 * kMinute), Fate::kTooLong},
      {"215 minutes plus 25 of margins is exactly 240: to book",
       show(paris(2026, 1, 13, 21, 11), 215 * kMinute), Fate::kToBook},
  };
  std::vector<BookedRecording> booked = {recordingOf(bookedShow), recordingOf(otherChannelBooked)};
  for (const auto& row : rows) {
    // Candidates of one call are compared with each other, so each row is judged alone; otherwise
    // one row could change the fate of another.
    const auto judged = judge({row.candidate}, rule(), booked, kNow, kGuideEnd);
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_EQ(judged[0].fate, row.expected) << row.behaviour;
  }
}

TEST(Fate, ARecordingThatOnlyPartlyCoversTheBroadcastDoesNotCountAsBooked) {
  const Candidate c = show(paris(2026, 1, 12, 21, 10));
  struct Row {
    const char* behaviour;
    BookedRecording recording;
    Fate expected;
  };
  // To count, a recording must start no later than the broadcast and end no earlier; equal bounds
  // are enough. The titles are empty here, so channel and time decide. The third row misses the
  // first 300 seconds and the fourth the last 60, and both leave the broadcast to book.
  const std::vector<Row> rows = {
      {"exact programme, no margins", BookedRecording{"1", "612", "", c.start, c.end, 0},
       Fate::kAlreadyBooked},
      {"a time range around it", BookedRecording{"2", "612", "", c.start - kHour, c.end + kHour, 0},
       Fate::kAlreadyBooked},
      {"a range that starts five minutes late",
       BookedRecording{"3", "612", "", c.start + 300, c.end + kHour, 0}, Fate::kToBook},
      {"a range that stops before the end", BookedRecording{"4", "612", "", c.start, c.end - 60, 0},
       Fate::kToBook},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(judge({c}, rule(), {row.recording}, kNow, kGuideEnd)[0].fate, row.expected)
        << row.behaviour;
  }
}

TEST(Fate, TheSameBroadcastFoundTwiceIsBookedOnce) {
  const Candidate c = show(paris(2026, 1, 12, 21, 10));
  // No recording is passed in, so the refusal of the second copy can come only from the first one,
  // accepted just before it in the same call. The third show has another start and is not
  // affected.
  const auto judged = judge({c, c, show(paris(2026, 1, 13, 21, 10))}, rule(), {}, kNow, kGuideEnd);
  ASSERT_EQ(judged.size(), 3u);
  EXPECT_EQ(judged[0].fate, Fate::kToBook);
  EXPECT_EQ(judged[1].fate, Fate::kAlreadyBooked);
  // The duplicate adds nothing to the total: (100 + 25) * 60 * 2 = 15000 seconds.
  EXPECT_EQ(judged[2].fate, Fate::kToBook);
  // Two broadcasts of 100 minutes with 25 minutes of margins each.
  EXPECT_EQ(secondsToBook(judged, rule()), 2 * 125 * kMinute);
}

TEST(Fate, ASlotRunningPastMidnightWrapsAndAnEmptyRuleTakesEverything) {
  // With after later than before, the slot runs through midnight: a start at or past 23:30 or up
  // to 00:40 is inside. So 00:15 and 23:45 pass, and 12:00 meets neither bound. No week days are
  // set, which leaves all days open.
  SlotRule night;
  night.after = "23:30";
  night.before = "00:40";
  EXPECT_EQ(judge({show(paris(2026, 1, 12, 0, 15))}, night, {}, kNow, kGuideEnd)[0].fate,
            Fate::kToBook);
  EXPECT_EQ(judge({show(paris(2026, 1, 12, 23, 45))}, night, {}, kNow, kGuideEnd)[0].fate,
            Fate::kToBook);
  EXPECT_EQ(judge({show(paris(2026, 1, 12, 12, 0))}, night, {}, kNow, kGuideEnd)[0].fate,
            Fate::kOutsideSlot);
  // A guide end of 0 means unknown. Compared as an ordinary time, it would put this broadcast
  // beyond the guide.
  EXPECT_EQ(judge({show(paris(2026, 1, 14, 3, 0))}, SlotRule{}, {}, kNow, 0)[0].fate, Fate::kToBook)
      << "no guide end known: nothing is beyond it";
}

TEST(Fate, EveryFateHasAFrenchReasonAndAStableKey) {
  // The list is written by hand: a new Fate value must be added here, or its text and key go
  // untested.
  for (Fate f :
       {Fate::kToBook, Fate::kAlreadyBooked, Fate::kTooLong, Fate::kOutsideSlot, Fate::kPast,
        Fate::kBeyondGuide, Fate::kAlreadyRecorded, Fate::kAfterEnd, Fate::kPaused}) {
    EXPECT_FALSE(fateText(f).empty());
    EXPECT_FALSE(fateKey(f).empty());
  }
  // Exact values are fixed for one key and two texts, so rewording any of them fails here.
  EXPECT_EQ(fateKey(Fate::kAlreadyBooked), "already_booked");
  EXPECT_EQ(fateText(Fate::kOutsideSlot), "Hors du créneau choisi");
  EXPECT_EQ(fateText(Fate::kAlreadyRecorded), "Déjà enregistré");
}

// A programme plan saved from a broadcast at 21:10–22:50 with the default tolerance: the channel
// starting it a few minutes early or late is still the programme.
TEST(Fate, AStartToleranceWidensTheSlotOnBothSides) {
  struct Row {
    const char* behaviour;
    const char* after;
    const char* before;
    std::int64_t tolerance;
    std::int64_t start;
    Fate expected;
  };
  // The tolerance moves both ends of the slot, and the new edges are still inside: 21:10 less 15
  // minutes is 20:55, and 22:50 plus 15 is 23:05. Near midnight the sum has to wrap: 00:05 less 15
  // minutes is 23:50 of the evening before, which lets 23:55 in, and 23:50 plus 15 is 00:05, which
  // lets 00:04 in.
  const std::vector<Row> rows = {
      {"one minute early, 15 min tolerance", "21:10", "22:50", 15, paris(2026, 1, 12, 21, 9),
       Fate::kToBook},
      {"one minute early, no tolerance", "21:10", "22:50", 0, paris(2026, 1, 12, 21, 9),
       Fate::kOutsideSlot},
      {"15 minutes early: the edge", "21:10", "22:50", 15, paris(2026, 1, 12, 20, 55),
       Fate::kToBook},
      {"16 minutes early", "21:10", "22:50", 15, paris(2026, 1, 12, 20, 54), Fate::kOutsideSlot},
      {"15 minutes after the latest start", "21:10", "22:50", 15, paris(2026, 1, 12, 23, 5),
       Fate::kToBook},
      {"tolerance across midnight before", "00:05", "00:30", 15, paris(2026, 1, 12, 23, 55),
       Fate::kToBook},
      {"tolerance across midnight after", "23:30", "23:50", 15, paris(2026, 1, 13, 0, 4),
       Fate::kToBook},
      {"far from it", "23:30", "23:50", 15, paris(2026, 1, 13, 12, 0), Fate::kOutsideSlot},
  };
  for (const auto& row : rows) {
    SlotRule r;
    r.after = row.after;
    r.before = row.before;
    // Rows give minutes, while the rule holds seconds like its margins.
    r.tolerance = row.tolerance * kMinute;
    EXPECT_EQ(judge({show(row.start)}, r, {}, kNow, kGuideEnd)[0].fate, row.expected)
        << row.behaviour;
  }
}

TEST(Fate, APausedOrEndedSeriesBooksNothingAndSaysWhy) {
  SlotRule paused = rule();
  paused.paused = true;
  SlotRule ending = rule();
  ending.endsAt = paris(2026, 1, 13, 0, 0);
  // Under the plain rule both shows would be booked, a Monday and a Tuesday at 21:10, so the pause
  // or the end date alone explains a refusal. The end date, the 13th at midnight, falls between
  // them.
  const std::vector<Candidate> two = {show(paris(2026, 1, 12, 21, 10)),
                                      show(paris(2026, 1, 13, 21, 10))};
  const auto whilePaused = judge(two, paused, {}, kNow, kGuideEnd);
  EXPECT_EQ(whilePaused[0].fate, Fate::kPaused);
  EXPECT_EQ(whilePaused[1].fate, Fate::kPaused);
  const auto withEnd = judge(two, ending, {}, kNow, kGuideEnd);
  EXPECT_EQ(withEnd[0].fate, Fate::kToBook);
  EXPECT_EQ(withEnd[1].fate, Fate::kAfterEnd);
}

Candidate episode(std::int64_t start, std::string title, std::string description = "") {
  // Channel, id and times stay those of show(), so rows that share a start differ by title and
  // description alone.
  Candidate c = show(start);
  c.title = std::move(title);
  c.description = std::move(description);
  return c;
}

TEST(Fate, NewEpisodesOnlySkipsWhatTheUserHasOrHad) {
  // The user has S1E1 recorded (another channel counts too) and velmo once booked S1E4.
  BookedRecording had = recordingOf(episode(paris(2026, 1, 1, 21, 10), "Le Grand Quiz - S1E1"));
  // Neither the channel nor the date of this recording matches the candidates, so it can refuse
  // one only through its episode, never by covering its time.
  had.channelId = "999";
  // This title has no number, so the description is what identifies the episode.
  BookedRecording described = recordingOf(episode(paris(2026, 1, 2, 21, 10), "Le Grand Quiz"));
  described.description = "Spécial Lyon";
  SlotRule newOnly = rule();
  newOnly.newEpisodesOnly = true;
  // Seen episodes are held as keys in the form episodeKey returns, without leading zeros. A seen
  // episode needs no recording: S1E4 is refused although none of the recordings has it.
  newOnly.seenEpisodes = {"Le Grand Quiz|S1E4"};
  struct Row {
    const char* behaviour;
    Candidate candidate;
    Fate expected;
  };
  const std::vector<Row> rows = {
      {"the same season and episode", episode(paris(2026, 1, 12, 21, 10), "Le Grand Quiz - S01E01"),
       Fate::kAlreadyRecorded},
      {"an episode velmo booked once", episode(paris(2026, 1, 12, 21, 10), "Le Grand Quiz - S1E4"),
       Fate::kAlreadyRecorded},
      {"a new episode", episode(paris(2026, 1, 12, 21, 10), "Le Grand Quiz - S1E2"), Fate::kToBook},
      {"same title and description",
       episode(paris(2026, 1, 12, 21, 10), "Le Grand Quiz", "Spécial Lyon"),
       Fate::kAlreadyRecorded},
      {"same title, another description",
       episode(paris(2026, 1, 12, 21, 10), "Le Grand Quiz", "Spécial Lille"), Fate::kToBook},
      {"nothing tells the episode: booked", episode(paris(2026, 1, 12, 21, 10), "Le Grand Quiz"),
       Fate::kToBook},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(judge({row.candidate}, newOnly, {had, described}, kNow, kGuideEnd)[0].fate,
              row.expected)
        << row.behaviour;
    if (row.expected == Fate::kAlreadyRecorded) {
      // The same row with the option off must be booked. This shows that the refusal came from the
      // episode and not from a time already covered.
      EXPECT_EQ(judge({row.candidate}, rule(), {had, described}, kNow, kGuideEnd)[0].fate,
                Fate::kToBook)
          << row.behaviour << ", with the option off";
    }
  }
  // A repeat of an episode in the same run is booked once: its first broadcast.
  const auto twice = judge({episode(paris(2026, 1, 12, 21, 10), "Le Grand Quiz - S2E1"),
                            episode(paris(2026, 1, 13, 21, 10), "Le Grand Quiz - S2E1")},
                           newOnly, {}, kNow, kGuideEnd);
  // No recordings are given and S2E1 is not among the seen episodes, so the first broadcast itself
  // makes the second a repeat. The order of the candidates decides which one is kept.
  EXPECT_EQ(twice[0].fate, Fate::kToBook);
  EXPECT_EQ(twice[1].fate, Fate::kAlreadyRecorded);
}

}  // namespace
}  // namespace velmo::series
