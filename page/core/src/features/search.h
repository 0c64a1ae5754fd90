// Later broadcasts of the chosen programmes, found by the programme-search service, grouped by
// day and ticked by the user.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/feature.h"
#include "velmo/time/instant.h"

namespace velmo::core {

struct SimilarBroadcast {
  std::string date;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string startTimeFormatted;
  std::string endTimeFormatted;
  std::string title;
  bool selected = false;
};
struct DayGroup {
  bool selected = false;
  std::vector<SimilarBroadcast> horaires;
};

// What the programme-search service found (checked fields only).
struct Found {
  std::string startFormatted;
  std::string endFormatted;
  std::string title;
  double startTimestamp = 0;  // milliseconds
  double endTimestamp = 0;
};
struct SearchAnswer {
  std::vector<Found> guide;
  std::optional<time::Instant> until;
};
struct SearchReply {
  bool answered = false;  // a JSON object came back
  bool success = false;   // its `success` is true
  SearchAnswer found;
};

class Search : public Feature {
 public:
  using Feature::Feature;

  HttpRequest searchRequest(const std::string& channel, const std::string& title,
                            const std::string& after, const std::string& before) const;
  Task<SearchReply> askSearch(HttpRequest request);
  Detached searchSame();
  std::string endAvailabilityProgram() const;
  void setAll(bool selected);
  void setDay(std::string_view day, bool selected);
  void setProgram(std::string_view day, int index, bool selected);

  bool watch();

  std::vector<std::pair<std::string, DayGroup>> similarPrograms;  // insertion order
  std::optional<time::Instant> endAvailabilityProgramFromGuide;
  bool loadingSearchSame = false;
  // The service did not answer (or answered unreadably) for one of the chosen programmes.
  bool searchUnreachable = false;

 private:
  // Ends false when a newer search replaced this one.
  Task<bool> findSimilarPrograms();
  std::uint64_t generation_ = 0;
};

// "Titre - S2E14" -> "Titre".
std::string withoutEpisodeSuffix(const std::string& title);

}  // namespace velmo::core
