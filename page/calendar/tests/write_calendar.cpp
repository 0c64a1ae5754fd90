// Test tool: reads a JSON list of recordings on standard input ({"id", "title", "channel",
// "description"?, "start", "end", "cancelled"?}, seconds) and writes their iCalendar file on
// standard output, so an independent reader can check what the library writes.
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "velmo/calendar/icalendar.h"

int main(int argc, char** argv) {
  const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
  const auto list = nlohmann::json::parse(input, nullptr, false);
  if (!list.is_array()) {
    std::cerr << "expected a JSON list of recordings\n";
    return 2;
  }
  std::vector<velmo::calendar::CalendarEvent> events;
  for (const auto& item : list) {
    if (!item.is_object() || !item.contains("start") || !item["start"].is_number_integer() ||
        !item.contains("end") || !item["end"].is_number_integer()) {
      std::cerr << "each recording needs whole-number start and end\n";
      return 2;
    }
    velmo::calendar::CalendarEvent e;
    e.recordingId = item.value("id", "");
    e.title = item.value("title", "");
    e.channel = item.value("channel", "");
    e.description = item.value("description", "");
    e.start = item["start"].get<std::int64_t>();
    e.end = item["end"].get<std::int64_t>();
    e.cancelled = item.value("cancelled", false);
    events.push_back(std::move(e));
  }
  const std::int64_t stamp = argc > 1 ? std::stoll(argv[1]) : 0;
  std::cout << velmo::calendar::writeICalendar(events, stamp);
  return 0;
}
