#include "commands/registry.hpp"

#include <exception>

#include <spdlog/logger.h>

#include "app/logging.hpp"
#include "app/state.hpp"
#include "models/json.hpp"

namespace qm {
namespace {

IpcResponse run_command(AppHandle& handle, AppState& state, std::string_view name, const CommandSpec& spec,
                        const Json& args_value) {
  // A body that throws must still answer, and must not take the program down with it.
  try {
    CommandArgs args(name, args_value);
    CommandContext ctx{handle, state, args};
    return spec.handler(ctx);
  } catch (const std::exception& e) {
    log("quillmetric_lib")->error("command {} failed: {}", name, e.what());
  } catch (...) {
    log("quillmetric_lib")->error("command {} failed", name);
  }
  return fail(AppError::internal_error());
}

class TableCore final : public Core {
 public:
  TableCore(AppHandle& handle, std::unique_ptr<AppState> state, CommandTable table)
      : handle_(handle), table_(std::move(table)), state_(std::move(state)) {}

  bool invoke(std::string_view cmd, std::string_view args_json, IpcResponder respond) override {
    auto it = table_.find(cmd);
    if (it == table_.end()) return false;
    const CommandSpec& spec = it->second;
    // Text that is not JSON counts like any non-object: it has no keys.
    Json args = args_json.empty() ? Json::object() : json::parse(args_json).value_or(Json());
    if (spec.mode == RunMode::InPlace) {
      respond(run_command(handle_, *state_, it->first, spec, args));
      return true;
    }
    state_->runtime.post([this, &name = it->first, &spec, args = std::move(args), respond = std::move(respond)] {
      respond(run_command(handle_, *state_, name, spec, args));
    });
    return true;
  }

  AppState& state() override { return *state_; }

 private:
  AppHandle& handle_;
  const CommandTable table_;
  // After the table: the state's worker pool stops before the rows its tasks use go.
  std::unique_ptr<AppState> state_;
};

}  // namespace

std::unique_ptr<Core> make_core(AppHandle& handle, std::unique_ptr<AppState> state, CommandTable table) {
  return std::make_unique<TableCore>(handle, std::move(state), std::move(table));
}

}  // namespace qm
