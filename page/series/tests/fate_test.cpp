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
  return Candidate{"d" + std::to_string(start), std::move(channel), "Le Grand Quiz", start,
                   start + length};
}

BookedRecording recordingOf(const Candidate& c, std::int64_t before = 5 * kMinute,
                            std::int64_t after = 20 * kMinute) {
  return BookedRecording{"r" + c.diffusionId, c.channelId, c.title, c.start, c.end + after, before};
}

TEST(Fate, EachBroadcastGetsTheFirstReasonThatApplies) {
  const Candidate bookedShow = show(paris(2026, 1, 6, 21, 10));
  const Candidate otherChannelBooked = show(paris(2026, 1, 13, 21, 10), 100 * kMinute, "613");
  struct Row {
    const char* behaviour;
    Candidate candidate;
    Fate expected;
  };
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
  const auto judged = judge({c, c, show(paris(2026, 1, 13, 21, 10))}, rule(), {}, kNow, kGuideEnd);
  ASSERT_EQ(judged.size(), 3u);
  EXPECT_EQ(judged[0].fate, Fate::kToBook);
  EXPECT_EQ(judged[1].fate, Fate::kAlreadyBooked);
  EXPECT_EQ(judged[2].fate, Fate::kToBook);
  // Two broadcasts of 100 minutes with 25 minutes of margins each.
  EXPECT_EQ(secondsToBook(judged, rule()), 2 * 125 * kMinute);
}

TEST(Fate, ASlotRunningPastMidnightWrapsAndAnEmptyRuleTakesEverything) {
  SlotRule night;
  night.after = "23:30";
  night.before = "00:40";
  EXPECT_EQ(judge({show(paris(2026, 1, 12, 0, 15))}, night, {}, kNow, kGuideEnd)[0].fate,
            Fate::kToBook);
  EXPECT_EQ(judge({show(paris(2026, 1, 12, 23, 45))}, night, {}, kNow, kGuideEnd)[0].fate,
            Fate::kToBook);
  EXPECT_EQ(judge({show(paris(2026, 1, 12, 12, 0))}, night, {}, kNow, kGuideEnd)[0].fate,
            Fate::kOutsideSlot);
  EXPECT_EQ(judge({show(paris(2026, 1, 14, 3, 0))}, SlotRule{}, {}, kNow, 0)[0].fate, Fate::kToBook)
      << "no guide end known: nothing is beyond it";
}

TEST(Fate, EveryFateHasAFrenchReasonAndAStableKey) {
  for (Fate f : {Fate::kToBook, Fate::kAlreadyBooked, Fate::kTooLong, Fate::kOutsideSlot,
                 Fate::kPast, Fate::kBeyondGuide}) {
    EXPECT_FALSE(fateText(f).empty());
    EXPECT_FALSE(fateKey(f).empty());
  }
  EXPECT_EQ(fateKey(Fate::kAlreadyBooked), "already_booked");
  EXPECT_EQ(fateText(Fate::kOutsideSlot), "Hors du créneau choisi");
}

}  // namespace
}  // namespace velmo::series
