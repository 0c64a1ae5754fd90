// The one list of the commands the views may send: each name with the TypeScript shape of its
// arguments (from which the views' command types are generated) and what it does.
#pragma once

#include <span>
#include <string_view>

#include "velmo/js/json.h"

namespace velmo::core {

class Core;

struct CommandEntry {
  std::string_view name;
  // The arguments' TypeScript type; empty when the command takes none.
  std::string_view argsType;
  void (*run)(Core& core, const js::Json& args);
};

std::span<const CommandEntry> commandTable();

}  // namespace velmo::core
