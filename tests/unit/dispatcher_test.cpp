/*
 * Tests the command dispatcher that make_core builds from an AppState and a command table. Each
 * test starts from default_command_table, sometimes adds a command of its own, and invokes by name
 * with a JSON argument text. The reply comes through a callback, which invoke_and_wait collects
 * along with a count of answers. The tests cover the table's contents, exact name matching, typed
 * argument reading with its refusal text, the thread each run mode uses, concurrency of task
 * commands, what a throwing command leaves behind, and setup over a real database file.
 */
#include <atomic>
#include <map>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "commands/registry.hpp"
#include "fake_app_handle.hpp"
#include "lib.hpp"
#include "models/json.hpp"
#include "models/settings.hpp"

using qm::CommandContext;
using qm::IpcResponse;
using qm::RunMode;
using qm::test::invoke_and_wait;

namespace {

// The program's commands plus "probe", which reads one argument of every shape in a fixed
// order and echoes what it read.
qm::CommandTable table_with_probe(RunMode mode) {
  // Adds "probe" with the mode under test. It reads siteId, page, favorite, secrets and label in
  // that order and returns at the first failure, so a refusal names the first bad key.
  auto table = qm::default_command_table();
  table.emplace("probe", qm::CommandSpec{mode, [](CommandContext& c) -> IpcResponse {
    auto site = c.args.text("siteId");
    if (!site) return qm::refuse(site.error());
    auto page = c.args.u32("page");
    if (!page) return qm::refuse(page.error());
    auto favorite = c.args.boolean("favorite");
    if (!favorite) return qm::refuse(favorite.error());
    auto secrets = c.args.secrets("secrets");
    if (!secrets) return qm::refuse(secrets.error());
    auto label = c.args.optional_text("label");
    if (!label) return qm::refuse(label.error());
    // An absent label and a JSON null label both echo as null.
    qm::Json out = {{"siteId", *site}, {"page", *page}, {"favorite", *favorite},
                    {"secrets", *secrets}, {"label", label->has_value() ? qm::Json(**label) : qm::Json()}};
    return qm::ok_json(out.dump());
  }});
  return table;
}

struct Fixture {
  qm::test::FakeAppHandle handle;
  std::unique_ptr<qm::Core> core;

  // Each Fixture owns its own fake handle and data folder, so state does not carry over between
  // tests. A failed AppState::create throws with the debug text of the error.
  explicit Fixture(RunMode probe_mode = RunMode::Task) {
    qm::AppStateOptions o;
    o.data_dir = handle.data_dir();
    o.machine_id = "dispatcher-test-machine";
    o.worker_threads = 4;
    auto state = qm::AppState::create(handle, o);
    if (!state) throw std::runtime_error(qm::app_error_debug(state.error()));
    core = qm::make_core(handle, std::move(*state), table_with_probe(probe_mode));
  }

  // Fails the test unless the command was handled and answered exactly once. With no answer it
  // returns a failing response holding "<no answer>", so later comparisons fail instead of reading
  // an empty optional.
  IpcResponse call(std::string_view cmd, std::string_view args) {
    auto c = invoke_and_wait(*core, cmd, args);
    EXPECT_TRUE(c.handled) << cmd;
    EXPECT_EQ(c.answers, 1) << cmd;
    return c.response.value_or(IpcResponse{false, "<no answer>"});
  }
};

// Builds the exact refusal that a missing or wrong argument produces, quoted as a JSON string.
std::string refusal(std::string_view key, std::string_view cmd, std::string_view reason) {
  return qm::json_quote("invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " +
                        std::string(reason));
}

}  // namespace

TEST(Dispatcher, TheTableHoldsEveryCommandWithHowItRuns) {
  const std::map<std::string, RunMode> expected = {
      {"list_sites", RunMode::InPlace},
      {"add_site", RunMode::InPlace},
      {"update_site", RunMode::InPlace},
      {"delete_site", RunMode::InPlace},
      {"set_site_favorite", RunMode::InPlace},
      {"open_in_provider", RunMode::InPlace},
      {"list_providers", RunMode::InPlace},
      {"store_credential", RunMode::InPlace},
      {"list_credentials", RunMode::InPlace},
      {"delete_credential", RunMode::InPlace},
      {"test_credential", RunMode::Task},
      {"discover_provider_sites", RunMode::Task},
      {"begin_oauth", RunMode::Task},
      {"cancel_oauth", RunMode::InPlace},
      {"get_settings", RunMode::InPlace},
      {"update_settings", RunMode::InPlace},
      {"clear_all_data", RunMode::InPlace},
      {"send_test_notification", RunMode::InPlace},
      {"fetch_overview", RunMode::InPlace},
      {"refresh_all_sites", RunMode::Task},
      {"refresh_site", RunMode::Task},
      {"fetch_snapshot", RunMode::Task},
      {"fetch_visitors_online", RunMode::Task},
      {"list_reports", RunMode::InPlace},
      {"fetch_report", RunMode::Task},
      {"export_report_csv", RunMode::Task},
  };
  // Guards the expected list itself against an edit that drops or duplicates a name.
  ASSERT_EQ(expected.size(), 26u);
  std::map<std::string, RunMode> actual;
  for (const auto& [name, spec] : qm::default_command_table()) {
    actual.emplace(name, spec.mode);
    EXPECT_TRUE(spec.handler) << name;
  }
  // Modes are compared as words so that a mismatch prints readably.
  auto mode_name = [](RunMode m) { return m == RunMode::InPlace ? "in place" : "task"; };
  // The check runs both ways: every expected command must be present with its mode, and no command
  // outside the list may exist.
  for (const auto& [name, mode] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      ADD_FAILURE() << name << " is missing";
    } else {
      EXPECT_EQ(mode_name(it->second), std::string(mode_name(mode))) << name;
    }
  }
  for (const auto& [name, mode] : actual) EXPECT_TRUE(expected.contains(name)) << name << " is not a command";
}

TEST(Dispatcher, NamesMatchExactlyAndCaseSensitively) {
  Fixture f;
  // An unknown name makes invoke return false, and the callback is never called.
  for (const char* name : {"Get_settings", "get_Settings", "GET_SETTINGS", "get_settings ", "", "nope"}) {
    int answers = 0;
    EXPECT_FALSE(f.core->invoke(name, "{}", [&](IpcResponse) { ++answers; })) << name;
    EXPECT_EQ(answers, 0) << name;
  }
  EXPECT_TRUE(f.call("get_settings", "{}").ok);
}

struct ArgCase {
  const char* name;
  const char* args;
  bool ok;
  std::string answer;  // exact JSON answer, or for a wrong shape the refusal's prefix up to the reason
  // Marks cases where the reason text is left open: the answer must start with the prefix and
  // parse as a single JSON string.
  bool prefix_only = false;
};

void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class DispatcherArgs : public ::testing::TestWithParam<ArgCase> {};

const std::string kPrefix = "\"invalid args `";

TEST_P(DispatcherArgs, ReadsEachKeyByItsType) {
  const ArgCase& c = GetParam();
  // Each case runs under both modes, so argument reading must not depend on how the command is
  // run.
  for (RunMode mode : {RunMode::InPlace, RunMode::Task}) {
    Fixture f(mode);
    IpcResponse r = f.call("probe", c.args);
    EXPECT_EQ(r.ok, c.ok) << r.json;
    if (c.prefix_only) {
      EXPECT_TRUE(r.json.starts_with(c.answer)) << r.json;
      EXPECT_TRUE(qm::json::parse(r.json).value_or(qm::Json()).is_string()) << r.json;
    } else {
      EXPECT_EQ(r.json, c.answer);
    }
  }
}

// Shared valid keys, joined to the other pieces by string-literal concatenation.
#define BASE R"("siteId":"s1","favorite":true,"secrets":{"k":"v"})"

// Extra keys and key order are ignored. Argument text that is not an object, or not JSON at all,
// is read as having no keys, so the answer is the missing-siteId refusal. page takes integers from
// 0 to 4294967295 and refuses negatives, fractions, 1.0 written as a float, 4294967296 and
// strings. secrets must be an object whose values are all strings.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DispatcherArgs,
    ::testing::Values(
        ArgCase{"all_present", "{" BASE R"(,"page":7,"label":"Work"})", true,
                R"({"siteId":"s1","page":7,"favorite":true,"secrets":{"k":"v"},"label":"Work"})"},
        ArgCase{"extra_keys_and_any_order", R"({"zzz":[1,2],"page":0,"label":null,"other":{"a":1},)" BASE "}", true,
                R"({"siteId":"s1","page":0,"favorite":true,"secrets":{"k":"v"},"label":null})"},
        ArgCase{"label_absent", "{" BASE R"(,"page":4294967295})", true,
                R"({"siteId":"s1","page":4294967295,"favorite":true,"secrets":{"k":"v"},"label":null})"},
        ArgCase{"missing_key", R"({"page":1})", false,
                refusal("siteId", "probe", "command probe missing required key siteId")},
        ArgCase{"first_bad_input_wins", R"({"page":-1,"favorite":"yes"})", false,
                refusal("siteId", "probe", "command probe missing required key siteId")},
        ArgCase{"not_an_object", "[1,2]", false,
                refusal("siteId", "probe", "command probe missing required key siteId")},
        ArgCase{"not_json", "{oops", false, refusal("siteId", "probe", "command probe missing required key siteId")},
        ArgCase{"text_null", R"({"siteId":null,"page":1})", false, kPrefix + "siteId` for command `probe`: ", true},
        ArgCase{"text_number", R"({"siteId":5,"page":1})", false, kPrefix + "siteId` for command `probe`: ", true},
        ArgCase{"page_negative", "{" BASE R"(,"page":-1})", false, kPrefix + "page` for command `probe`: ", true},
        ArgCase{"page_fraction", "{" BASE R"(,"page":1.5})", false, kPrefix + "page` for command `probe`: ", true},
        ArgCase{"page_whole_float", "{" BASE R"(,"page":1.0})", false, kPrefix + "page` for command `probe`: ", true},
        ArgCase{"page_too_big", "{" BASE R"(,"page":4294967296})", false, kPrefix + "page` for command `probe`: ", true},
        ArgCase{"page_text", "{" BASE R"(,"page":"1"})", false, kPrefix + "page` for command `probe`: ", true},
        ArgCase{"favorite_number", R"({"siteId":"s","page":1,"favorite":1,"secrets":{}})", false,
                kPrefix + "favorite` for command `probe`: ", true},
        ArgCase{"secrets_number_value", R"({"siteId":"s","page":1,"favorite":false,"secrets":{"a":"b","k":1}})",
                false, kPrefix + "secrets` for command `probe`: ", true},
        ArgCase{"secrets_not_object", R"({"siteId":"s","page":1,"favorite":false,"secrets":"k=v"})", false,
                kPrefix + "secrets` for command `probe`: ", true},
        ArgCase{"label_number", "{" BASE R"(,"page":1,"label":3})", false, kPrefix + "label` for command `probe`: ",
                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Dispatcher, InPlaceAnswersOnTheCallingThreadAndTasksOnAWorker) {
  // In-place commands run on the thread that calls invoke and answer before invoke returns, while
  // task commands run on a worker thread. Each mode builds its own core with a "where" command
  // that records its thread.
  for (RunMode mode : {RunMode::InPlace, RunMode::Task}) {
    Fixture f;
    std::atomic<std::thread::id> ran_on{};
    auto table = qm::default_command_table();
    table.emplace("where", qm::CommandSpec{mode, [&](CommandContext&) {
      ran_on = std::this_thread::get_id();
      return qm::ok_null();
    }});
    qm::test::FakeAppHandle handle;
    qm::AppStateOptions o;
    o.data_dir = handle.data_dir();
    o.machine_id = "m";
    o.worker_threads = 2;
    auto core = qm::make_core(handle, std::move(*qm::AppState::create(handle, o)), std::move(table));

    bool answered_before_return = false;
    std::atomic<bool> answered = false;
    ASSERT_TRUE(core->invoke("where", "{}", [&](IpcResponse r) {
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.json, "null");
      answered = true;
    }));
    // Captured right after invoke returns. It is checked only for in-place, since a task may
    // answer before or after that point.
    answered_before_return = answered;
    // The second call waits for its answer, so ran_on has been set by the time it is read.
    auto call = invoke_and_wait(*core, "where", "{}");
    ASSERT_TRUE(call.response);
    if (mode == RunMode::InPlace) {
      EXPECT_TRUE(answered_before_return);
      EXPECT_EQ(ran_on.load(), std::this_thread::get_id());
    } else {
      EXPECT_NE(ran_on.load(), std::this_thread::get_id());
    }
  }
}

TEST(Dispatcher, TwoCallsOfOneTaskCommandRunAtTheSameTime) {
  qm::test::FakeAppHandle handle;
  // The latch needs both calls inside the handler at once. If task calls of one command ran one at
  // a time, neither would ever answer.
  std::latch both(2);
  auto table = qm::default_command_table();
  // Each call answers only once the other one has started too.
  table.emplace("rendezvous", qm::CommandSpec{RunMode::Task, [&](CommandContext&) {
    both.arrive_and_wait();
    return qm::ok_null();
  }});
  qm::AppStateOptions o;
  o.data_dir = handle.data_dir();
  o.machine_id = "m";
  o.worker_threads = 4;
  auto core = qm::make_core(handle, std::move(*qm::AppState::create(handle, o)), std::move(table));

  std::atomic<int> answers = 0;
  for (int i = 0; i < 2; ++i) {
    // A refusal adds 100, so the count is exactly 2 only after two successful answers.
    ASSERT_TRUE(core->invoke("rendezvous", "{}", [&](IpcResponse r) { answers += r.ok ? 1 : 100; }));
  }
  // Polls for up to about one second, in 500 waits of 2 ms.
  for (int i = 0; i < 500 && answers.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(answers.load(), 2);
}

TEST(Dispatcher, ABodyThatThrowsAnswersOnceAndPoisonsTheStoreItHeld) {
  for (RunMode mode : {RunMode::InPlace, RunMode::Task}) {
    qm::test::LogFileCapture log;
    qm::test::FakeAppHandle handle;
    auto table = qm::default_command_table();
    // The handler takes the cache lock and throws while still holding it.
    table.emplace("crash", qm::CommandSpec{mode, [](CommandContext& c) -> IpcResponse {
      auto cache = qm::lock_cache(c.state);
      throw std::runtime_error("fault inside a store operation");
    }});
    qm::AppStateOptions o;
    o.data_dir = handle.data_dir();
    o.machine_id = "m";
    o.worker_threads = 2;
    auto core = qm::make_core(handle, std::move(*qm::AppState::create(handle, o)), std::move(table));

    // The dispatcher turns the exception into a single internal-error answer.
    auto crash = invoke_and_wait(*core, "crash", "{}");
    ASSERT_TRUE(crash.response);
    EXPECT_EQ(crash.answers, 1);
    const std::string internal = qm::app_error_json(qm::AppError::internal_error());
    EXPECT_EQ(crash.response->json, internal);

    // Every later command that needs the store fails as internal, one warning each.
    for (const char* cmd : {"get_settings", "update_settings", "clear_all_data", "get_settings"}) {
      // Every command gets a "patch" argument so that update_settings passes argument reading and
      // reaches the store. The other commands ignore the extra key.
      auto r = invoke_and_wait(*core, cmd, R"({"patch":{}})");
      ASSERT_TRUE(r.response) << cmd;
      EXPECT_FALSE(r.response->ok);
      EXPECT_EQ(r.response->json, internal);
    }
    // Four commands give four warnings, one for each command that met the poisoned lock.
    EXPECT_EQ(log.count("quillmetric_lib::state", "WARN", "the local cache lock was poisoned"), 4u);
  }
}

TEST(Setup, ServesTheSettingsCommandsOverARealStore) {
  qm::test::FakeAppHandle handle;
  qm::CoreOptions o;
  o.machine_id = "setup-test-machine";
  // The scheduler is not started, so only the commands below touch the store.
  o.start_scheduler = false;
  auto core = qm::setup(handle, o);
  ASSERT_TRUE(core) << core.error();
  // setup creates quillmetric.db in the handle's data folder.
  EXPECT_TRUE(std::filesystem::exists(handle.data_dir() / "quillmetric.db"));

  // Unknown keys are ignored, and a fresh store answers with the default settings.
  auto r = invoke_and_wait(**core, "get_settings", R"({"unexpected":1,"also":[null]})");
  ASSERT_TRUE(r.response);
  EXPECT_TRUE(r.response->ok);
  EXPECT_EQ(r.response->json, qm::app_settings_to_json(qm::AppSettings{}));

  // list_providers reads no arguments, so any argument text, even null, gives the same list in a
  // fixed order.
  for (const char* args : {"{}", R"({"provider":"ga4","page":-1})", "null"}) {
    auto providers = invoke_and_wait(**core, "list_providers", args);
    ASSERT_TRUE(providers.response);
    ASSERT_TRUE(providers.response->ok);
    auto list = qm::json::parse(providers.response->json);
    ASSERT_TRUE(list && list->is_array());
    std::vector<std::string> ids;
    for (const auto& p : *list) ids.push_back(p.at("id").get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"clicky", "umami", "matomo"}));
  }

  // update_settings refuses when patch is missing, using the standard refusal text.
  auto missing = invoke_and_wait(**core, "update_settings", "{}");
  ASSERT_TRUE(missing.response);
  EXPECT_EQ(missing.response->json,
            refusal("patch", "update_settings", "command update_settings missing required key patch"));
}
