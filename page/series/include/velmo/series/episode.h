// Telling episodes apart: the " - S2E5" suffix the guide adds to a title, or without it the
// title and description together.
#pragma once

#include <string>
#include <string_view>

namespace velmo::series {

// The title without a trailing " - S<digits>E<digits>"; the title itself otherwise. Linear in
// the title's length, whatever it holds.
std::string_view titleWithoutEpisode(std::string_view title);

// Season-and-episode keys up to this length are kept as they read ("title|S2E5").
inline constexpr std::size_t kReadableKeyBytes = 200;
// Every other key is this prefix and 32 hex digits of the SHA-256 of "title|description" (or of
// the over-long "title|S2E5"): 33 bytes, whatever the description.
inline constexpr std::string_view kDigestKeyPrefix = "#";
// The former format stored "title|description" itself, cut at this many bytes.
inline constexpr std::size_t kFormerKeyBytes = 600;

// What identifies the episode, as stored in a series' remembered episodes; empty when nothing
// tells episodes apart (a plain title matches every broadcast of a series, so it never counts
// as the same episode). The page and the renewer both compute it here.
std::string episodeKey(std::string_view title, std::string_view description);

// The key the former format stored for the same episode, so that lists written before digests
// are still recognised: "title|description" cut at kFormerKeyBytes bytes.
std::string formerEpisodeKey(std::string_view title, std::string_view description);

}  // namespace velmo::series
