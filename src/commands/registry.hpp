#pragma once
// The command table behind Core::invoke: each row names a command, says whether it runs in
// place (on the calling thread) or as a task on the worker pool, and gives its handler, which
// reads the arguments with CommandArgs and answers with an IpcResponse.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "commands/args.hpp"
#include "lib.hpp"

namespace qm {

enum class RunMode { InPlace, Task };

struct CommandContext {
  AppHandle& handle;
  AppState& state;
  const CommandArgs& args;
};

using CommandHandler = std::function<IpcResponse(CommandContext&)>;

struct CommandSpec {
  RunMode mode = RunMode::InPlace;
  CommandHandler handler;
};

// Keyed by the exact command name.
using CommandTable = std::map<std::string, CommandSpec, std::less<>>;

// Adds (or replaces) one command; each command module registers its own commands with it.
inline void add_command(CommandTable& table, std::string name, RunMode mode, CommandHandler handler) {
  table.insert_or_assign(std::move(name), CommandSpec{mode, std::move(handler)});
}

// The program's commands: every module's registrations, in one list in lib.cpp.
CommandTable default_command_table();

// A Core over a built state and a table. Task commands run on state.runtime.
std::unique_ptr<Core> make_core(AppHandle& handle, std::unique_ptr<AppState> state, CommandTable table);

}  // namespace qm
