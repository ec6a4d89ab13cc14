/*
 * Builds the state that every command and task shares, and tears it down in a safe order. create
 * gathers the parts that can fail (data folder, store, HTTP client, credential key) and returns
 * the first error; only then does the constructor move or copy them into the members in
 * declaration order. The destructor stops the worker pool before any member goes and wipes the
 * key.
 */
#include "app/state.hpp"

#include <sodium.h>
#include <spdlog/logger.h>

#include "app/app_handle.hpp"
#include "app/logging.hpp"
#include "build_config.hpp"

namespace qm {
namespace {

constexpr std::string_view kTarget = "quillmetric_lib::state";

// The error text is only logged by create; the user is shown a restart sentence instead.
std::expected<HttpClient, std::string> build_http_client() {
  HttpClientOptions options;
  options.user_agent = std::string("Quillmetric/") + build::kVersion;
  options.timeout = kHttpTimeout;
  return HttpClient::create(std::move(options));
}

}  // namespace

AppState::AppState(Cache cache_conn, HttpClient client, const CredentialKey& key,
                   const AppStateOptions& options)
    : http(std::move(client)),
      settings_changed(std::make_shared<NotifySignal>()),
      cache(std::move(cache_conn)),
      credential_key(key),
      pending_sign_in(),
      providers(provider_endpoints_from(options.endpoints), options.google_client),
      clock(options.clock ? options.clock : WallClock(system_now)),
      runtime(options.worker_threads) {}

AppState::~AppState() {
  // Tasks may still use every field: stop them before anything goes.
  runtime.shutdown();
  // sodium_memzero is a wipe the optimiser may not drop, so the key bytes do not stay in memory
  // after the state is freed.
  sodium_memzero(credential_key.data(), credential_key.size());
}

std::expected<std::unique_ptr<AppState>, AppError> AppState::create(AppHandle& handle,
                                                                     const AppStateOptions& options) {
  std::filesystem::path data_dir;
  if (options.data_dir) {
    data_dir = *options.data_dir;
  } else {
    auto resolved = handle.app_data_dir();
    if (!resolved) {
      // This is logged under the cache target; the caller only receives the data-folder error.
      log("quillmetric_lib::cache")->warn("cannot resolve app data directory: {}", resolved.error());
      return std::unexpected(data_folder_error());
    }
    data_dir = std::move(*resolved);
  }
  auto cache = open_cache(data_dir);
  if (!cache) return std::unexpected(std::move(cache.error()));

  auto http = build_http_client();
  if (!http) {
    log(kTarget)->warn("cannot build HTTP client: {}", http.error());
    return std::unexpected(
        AppError::internal(restart_and_write_sentence("Quillmetric could not start its network client.")));
  }

  // A machine id given in the options, as tests do, replaces the platform's.
  auto key = options.machine_id ? derive_credential_key_from(*options.machine_id) : derive_credential_key();
  if (!key) return std::unexpected(AppError::from(std::move(key.error())));

  auto state = std::make_unique<AppState>(std::move(*cache), std::move(*http), *key, options);
  // The constructor copied the key into credential_key, so this local copy is wiped at once and
  // only the state holds it.
  sodium_memzero(key->data(), key->size());
  return state;
}

std::expected<CacheGuard, AppError> lock_cache(AppState& state) {
  // lock blocks until the store is free; nothing here retries or clears the poison.
  if (auto guard = state.cache.lock()) return std::move(*guard);
  log(kTarget)->warn("the local cache lock was poisoned");
  return std::unexpected(AppError::internal_error());
}

}  // namespace qm
