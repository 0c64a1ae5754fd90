#pragma once
// What the window shows instead of the page when the page settings cannot work inside it: the
// host forwards HTTPS only, so settings naming plain-HTTP sites (the development default, made
// for the page served as a web site beside the simulator) would have every request refused.
// The person who started the program is told why, in French, and what to run instead.
#include <optional>
#include <string>
#include <vector>

namespace velmo::host {

/// The notice page for these site addresses (the five sites of the page settings), or nothing
/// when every one of them is HTTPS.
std::optional<std::string> unreachableOperatorNotice(const std::vector<std::string>& sites);

}  // namespace velmo::host
