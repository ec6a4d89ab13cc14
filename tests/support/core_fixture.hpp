#pragma once
// A real core over a real store in a scratch folder, driven through the dispatcher with JSON
// exactly as the page sends it.
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fake_app_handle.hpp"
#include "lib.hpp"
#include "cache/secrets.hpp"
#include "app/uuid.hpp"
#include "app/state.hpp"

namespace qm::test {

struct CoreFixture {
  FakeAppHandle handle;
  std::unique_ptr<Core> core;

  explicit CoreFixture(std::map<std::string, std::string> endpoints = {}) {
    CoreOptions o;
    o.data_dir = handle.data_dir();
    o.machine_id = "core-fixture-machine";
    o.endpoints = std::move(endpoints);
    o.start_scheduler = false;
    auto c = setup(handle, o);
    if (!c) throw std::runtime_error(c.error());
    core = std::move(*c);
  }

  AppState& state() { return core->state(); }

  IpcResponse call(std::string_view cmd, std::string_view args = "{}") {
    auto c = invoke_and_wait(*core, cmd, args);
    EXPECT_TRUE(c.handled) << cmd;
    EXPECT_EQ(c.answers, 1) << cmd;
    return c.response.value_or(IpcResponse{false, "<no answer>"});
  }

  // Whether a wake is pending for the scheduler (consumes it).
  bool woken() {
    return state().settings_changed->wait_for(std::chrono::milliseconds(0)) == WaitResult::Woken;
  }

  // Stores a credential through the command and returns its reference.
  std::string store_credential(std::string_view provider, std::string_view secrets_json,
                               std::string_view label = "") {
    std::string args = "{\"provider\":\"" + std::string(provider) + "\",\"secrets\":" + std::string(secrets_json);
    if (!label.empty()) args += ",\"label\":\"" + std::string(label) + "\"";
    args += "}";
    auto r = call("store_credential", args);
    if (!r.ok || r.json.size() < 2) throw std::runtime_error("store_credential failed: " + r.json);
    return r.json.substr(1, r.json.size() - 2);
  }

  // Stores a credential straight into the store, for services this build cannot connect.
  std::string seed_credential(Provider provider, const CredentialSecrets& secrets) {
    const std::string ref = new_uuid_v4();
    auto cache = lock_cache(state());
    if (!cache || !(*cache)->insert_credential(ref, provider, "seeded") ||
        !store_credential_secrets(state().credential_key, **cache, ref, secrets)) {
      throw std::runtime_error("could not seed a credential");
    }
    return ref;
  }
};

}  // namespace qm::test
