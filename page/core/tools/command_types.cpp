// Prints the views' TypeScript command types from the core's command table, so the two never
// drift: the build compares the output with page/bridge/commands.ts (see CMakeLists.txt), and
// `velmo_command_types > page/bridge/commands.ts` brings the file up to date.
#include <iostream>

#include "commands.h"

int main() {
  std::cout << "// Generated from the core's command table (page/core/src/commands.cpp) by\n"
               "// velmo_command_types; do not edit by hand.\n"
               "import type { Id, Modals } from './snapshot'\n\n"
               "/** Arguments of every command, by name. */\n"
               "export interface Commands {\n";
  for (const auto& entry : velmo::core::commandTable())
    std::cout << "  " << entry.name << ": "
              << (entry.argsType.empty() ? "undefined" : entry.argsType) << "\n";
  std::cout << "}\n\n"
               "export type CommandName = keyof Commands\n"
               "export type CommandArgs<N extends CommandName> = Commands[N] extends undefined ? "
               "[] : [Commands[N]]\n";
  return std::cout.good() ? 0 : 1;
}
