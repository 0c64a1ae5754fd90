// Telling episodes apart: the " - S2E5" suffix the guide adds to a title, or without it the
// title and description together.
#pragma once

#include <string>
#include <string_view>

namespace velmo::series {

// The title without a trailing " - S<digits>E<digits>"; the title itself otherwise. Linear in
// the title's length, whatever it holds.
std::string_view titleWithoutEpisode(std::string_view title);

// What identifies the episode: "title|S2E5" when the title carries its season and episode,
// "title|description" when a description is known; empty when nothing tells episodes apart (a
// plain title matches every broadcast of a series, so it never counts as the same episode).
std::string episodeKey(std::string_view title, std::string_view description);

}  // namespace velmo::series
