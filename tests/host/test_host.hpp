#pragma once
// A test-only HTTP host for the real core and the real front end: it serves the embedded assets
// on 127.0.0.1 with the program's own policy, answers IPC messages posted to /ipc with the
// bridge's envelope, and streams the core's events as server-sent events on /events.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "signin/google_client.hpp"

namespace qm::testhost {

struct HostOptions {
  std::filesystem::path data_dir;
  std::filesystem::path downloads_dir;
  std::optional<std::string> machine_id;
  std::map<std::string, std::string> endpoints;  // provider base addresses by name
  std::optional<GoogleClient> google_client;     // --google-client-id and --google-client-secret
  bool start_scheduler = true;
};

// Where the services go that the command line does not name (the discard port, closed).
inline constexpr const char* kUnreachableEndpoint = "http://127.0.0.1:9";

// The provider base addresses a host may redirect: only to loopback addresses.
const std::vector<std::string>& endpoint_names();

// Reads the command line (without the program name). The error is a sentence for stderr.
std::expected<HostOptions, std::string> parse_arguments(const std::vector<std::string>& args);

class TestHost {
 public:
  // Builds the core on `options`, then binds 127.0.0.1 on an ephemeral port and starts serving.
  static std::expected<std::unique_ptr<TestHost>, std::string> start(HostOptions options);
  ~TestHost();  // stops serving, then lets the core go
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  std::uint16_t port() const;
  std::string origin() const;  // "http://127.0.0.1:PORT"
  // The handle the core was given (tests may emit through it).
  AppHandle& handle();

  struct Impl;

 private:
  explicit TestHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::testhost
