// The IPC command table through the core: any command name with any argument text, against a
// real core on a scratch data folder. Nothing leaves the machine: every service address and
// any proxy-able request points at a loopback port that nobody listens on.
//
// Input: the command name, a newline, then the argument text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/state.hpp"
#include "lib.hpp"

namespace {

namespace fs = std::filesystem;

// A port on 127.0.0.1 that was free a moment ago and is closed now.
int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

class QuietHandle final : public qm::AppHandle {
 public:
  explicit QuietHandle(fs::path root) : root_(std::move(root)) {}
  void emit(std::string_view, std::string) override {}
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  std::expected<void, std::string> reveal_file(const fs::path&) override { return {}; }
  std::expected<void, std::string> show_notification(const std::string&, const std::string&) override { return {}; }
  void listen(std::string_view, std::function<void(const std::string&)>) override {}
  void refresh_tray() override {}
  bool show_main_window() override { return false; }
  std::optional<qm::WindowTheme> main_window_theme() override { return std::nullopt; }
  bool on_main_window_theme_changed(std::function<void(qm::WindowTheme)>) override { return false; }
  std::expected<void, std::string> create_tray(const qm::TrayIconImage&, const std::string&, qm::TrayMenu,
                                               std::function<void(const std::string&)>) override {
    return {};
  }
  bool has_tray() override { return true; }
  std::expected<void, std::string> set_tray_menu(qm::TrayMenu) override { return {}; }
  std::expected<void, std::string> set_tray_tooltip(std::optional<std::string>) override { return {}; }
  std::expected<void, std::string> set_tray_icon(const qm::TrayIconImage&) override { return {}; }
  // Never ends the fuzzer: quitting is not an IPC command.
  void exit(int) override {}
  std::expected<fs::path, std::string> app_data_dir() override { return root_ / "data"; }
  std::expected<fs::path, std::string> app_log_dir() override { return root_ / "logs"; }
  std::expected<fs::path, std::string> downloads_dir() override { return root_ / "downloads"; }

 private:
  fs::path root_;
};

struct Harness {
  std::unique_ptr<QuietHandle> handle;
  std::unique_ptr<qm::Core> core;
};

Harness& harness() {
  static Harness* h = [] {
    char pattern[] = "/tmp/qm-ipc-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    const fs::path root = pattern;
    fs::create_directories(root / "downloads");
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
    // Addresses given in arguments (self-hosted servers) go through the proxy, which is closed.
    ::setenv("ALL_PROXY", nowhere.c_str(), 1);
    ::setenv("all_proxy", nowhere.c_str(), 1);
    ::setenv("http_proxy", nowhere.c_str(), 1);
    ::setenv("https_proxy", nowhere.c_str(), 1);
    ::setenv("HTTPS_PROXY", nowhere.c_str(), 1);
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
    auto* out = new Harness;
    out->handle = std::make_unique<QuietHandle>(root);
    qm::CoreOptions o;
    o.data_dir = root / "data";
    o.machine_id = "ipc-fuzz-machine";
    for (const char* name : {"clicky", "plausible", "umami", "google-oauth", "ga4-admin", "ga4-data", "matomo"}) {
      o.endpoints[name] = nowhere;
    }
    o.start_scheduler = false;
    auto core = qm::setup(*out->handle, o);
    if (!core) std::abort();
    out->core = std::move(*core);
    // No waits between attempts: a refused connection fails at once.
    qm::HttpClientOptions http;
    http.timeout = std::chrono::milliseconds(5'000);
    http.sleep = [](std::chrono::milliseconds) {};
    out->core->state().http = qm::HttpClient(http);
    return out;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view cmd = input.substr(0, nl);
  const std::string_view args = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  auto& h = harness();
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
  };
  auto answer = std::make_shared<Answer>();
  const bool handled = h.core->invoke(cmd, args, [answer](qm::IpcResponse) {
    std::lock_guard lock(answer->m);
    ++answer->count;
    answer->cv.notify_all();
  });
  if (!handled) return 0;
  std::unique_lock lock(answer->m);
  answer->cv.wait(lock, [&] { return answer->count > 0; });
  if (answer->count != 1) __builtin_trap();  // every message is answered exactly once
  return 0;
}
