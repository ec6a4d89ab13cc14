#pragma once
// AppState: what every command and background task shares from set-up to exit.
#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/app_error.hpp"
#include "app/clock.hpp"
#include "app/runtime.hpp"
#include "cache/secrets.hpp"
#include "cache/store.hpp"
#include "providers/http.hpp"
#include "providers/traits.hpp"

namespace qm {

class AppHandle;

// A blocking lock around a value that is poisoned for good when a holder's thread unwinds
// through an exception while holding it, since the value may then be half-changed.
template <class T>
class PoisonLock {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonLock;
    Guard(PoisonLock* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    PoisonLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit PoisonLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Waits for the lock. None when it is poisoned; the lock is then released again.
  std::optional<Guard> lock() {
    std::unique_lock lk(mutex_);
    if (poisoned_) return std::nullopt;
    return Guard(this, std::move(lk));
  }

  bool poisoned() const { return poisoned_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_ = false;
  T value_;
};

using CacheGuard = PoisonLock<Cache>::Guard;

// The slot of the one Google sign-in that may be running: its cancellation signal, or none.
using PendingSignIn = PoisonLock<std::shared_ptr<NotifySignal>>;

// The network client's limit on one request as a whole.
inline constexpr std::chrono::seconds kHttpTimeout{20};

// What a test may redirect; the product passes the defaults.
struct AppStateOptions {
  std::optional<std::filesystem::path> data_dir;  // default: the handle's app data folder
  std::optional<std::string> machine_id;          // default: the platform's machine identifier
  std::map<std::string, std::string> endpoints;   // provider base addresses by name (provider_endpoints_from)
  std::optional<GoogleClient> google_client;      // default: the installation's Google OAuth client
  std::size_t worker_threads = kDefaultWorkerThreads;
  WallClock clock;                                // default: the system clock
};

struct AppState {
  // The one HTTP client of the process; copies of the handle share its connections.
  HttpClient http;
  // Wakes the scheduler; handed out to it as a shared handle.
  std::shared_ptr<NotifySignal> settings_changed;
  // The one store connection; reach it only through lock_cache.
  PoisonLock<Cache> cache;
  // Seals and opens credential secrets. Never stored or logged; wiped when the state goes.
  CredentialKey credential_key{};
  PendingSignIn pending_sign_in;
  // Serialises whole refresh cycles.
  Permit refresh_permit;
  // The provider implementations, at the services' addresses (tests redirect them).
  ProviderTable providers;
  // "Now" for everything that compares stored times with the present.
  WallClock clock;
  // The worker pool for tasks. Last, so that its threads have stopped before the rest goes.
  WorkerPool runtime;

  AppState(Cache cache, HttpClient http, const CredentialKey& key, const AppStateOptions& options);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Opens the store, builds the HTTP client, derives the credential key, and creates the
  // signal, the sign-in slot and the permit, in that order; the first failure is returned.
  static std::expected<std::unique_ptr<AppState>, AppError> create(AppHandle& handle,
                                                                   const AppStateOptions& options = {});
};

// Exclusive access to the store for as long as the guard lives. After a holder failed while
// holding it, every call logs a warning and fails with the internal-error sentence.
std::expected<CacheGuard, AppError> lock_cache(AppState& state);

}  // namespace qm
