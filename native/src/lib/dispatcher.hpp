#pragma once
// The command dispatcher: the page's named commands, matched by name, their
// state objects and arguments taken in a fixed order, and each run either at
// once on the main thread or as a task on the run time.

#include <span>
#include <string_view>

#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace tolvane {

enum class Runs { Main, Task };

struct CommandInfo {
  std::string_view name;
  Runs runs;
};

// Takes one invocation on the main thread. True when the name is a command of
// the program: the command has run (main) or its task has started (task) and
// the responder will be answered. False for an unknown name: nothing ran and
// the invocation is left untouched for the shell to answer.
bool handle_invoke(const AppHandle& app, Invocation& invocation);

// The command table, for the tests and the shell's own checks.
std::span<const CommandInfo> command_table();

// The missing-state text of the command layer.
std::string state_not_managed(std::string_view key, std::string_view command);

}  // namespace tolvane
