// Desktop notifications through the real shell: the page asks for the test notification, the
// shell hands it to libnotify, and a real notification daemon (dunst, printing what it
// receives) shows it. Runs under Xvfb on a private session bus that starts no service by
// itself (see CMakeLists.txt), so "no daemon" really means none.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "lib.hpp"
#include "page_driver.hpp"
#include "shell/shell.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qm::test;

namespace {

// Must match character for character what dunst prints for the notification.
constexpr const char* kTitle = "Test notification from Quillmetric";
constexpr const char* kBody = "This is a test. Real alerts arrive here when your traffic spikes, drops, or goes quiet.";

// Points HOME and every XDG folder at the scratch root, which main removes afterwards.
// NO_AT_BRIDGE=1 keeps GTK from starting its accessibility bridge.
void use_scratch_folders(const fs::path& root) {
  for (const char* sub : {"home", "data", "state", "cache", "config"}) fs::create_directories(root / sub);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
}

// Asks the bus daemon whether any connection owns the notification name. Gives false when there is
// no session bus, the call fails or it takes longer than 2 s.
bool notifications_owned() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.freedesktop.Notifications"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

// `dunst -print` on the session bus; what it prints is collected from its standard output.
class Daemon {
 public:
  Daemon() {
    int out[2];
    // On a pipe failure pid_ and fd_ stay -1, and started() reports false.
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child sends its standard output into the pipe. Exit code 127 shows that dunst could
      // not be executed.
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execlp("dunst", "dunst", "-print", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent keeps only the read end. Non-blocking reads let output() return at once with
    // whatever has arrived.
    close(out[1]);
    fd_ = out[0];
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Daemon() {
    if (pid_ > 0) {
      // Stops dunst and reaps it, so the notification name is free again once this object is gone.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  bool started() const { return pid_ > 0 && fd_ >= 0; }
  const std::string& output() {
    char buf[4096];
    // Drains what is available: read returns -1 once the pipe is empty and ends the loop. Text
    // collected earlier stays in out_.
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out_.append(buf, static_cast<std::size_t>(n));
    return out_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

class DesktopNotification : public ::testing::Test {
 protected:
  // One shell for the whole suite, with a fixed machine id and no scheduler. launch_uri succeeds
  // without opening anything.
  static void SetUpTestSuite() {
    qm::shell::ShellOptions options;
    options.make_core = [](qm::AppHandle& handle) {
      qm::CoreOptions core_options;
      core_options.machine_id = "0123456789abcdef0123456789abcdef";
      core_options.start_scheduler = false;
      return qm::setup(handle, core_options);
    };
    options.launch_uri = [](const std::string&) -> std::expected<void, std::string> { return {}; };
    auto shell = qm::shell::Shell::create(std::move(options));
    ASSERT_TRUE(shell) << shell.error();
    // shell_ takes ownership of the released shell, and TearDownTestSuite deletes it.
    shell_ = shell->release();
    ASSERT_TRUE(wait_for_front_end(shell_->web_view())) << "the front end did not load";
  }
  static void TearDownTestSuite() {
    delete shell_;
    shell_ = nullptr;
  }
  void SetUp() override {
    // Shell creation failed, so every test is skipped rather than dereferencing null.
    if (!shell_) GTEST_SKIP() << "no shell";
  }

  static Settled send_test_notification() {
    // Calls the command through the page's bridge, the same path the front end uses.
    auto r = run_in_page(shell_->web_view(),
                         "return await window.__quillmetricBridge.invoke('send_test_notification', {});");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    // If the script could not run, a failed, null Settled is returned and the EXPECT above has
    // already reported it.
    return r ? *r : Settled{false, nullptr};
  }

  static inline qm::shell::Shell* shell_ = nullptr;
};

TEST_F(DesktopNotification, WithoutADaemonTheUserIsAskedToAllowNotifications) {
  // This test must find no owner on the bus. The other test's dunst is stopped when its scope
  // ends.
  ASSERT_FALSE(notifications_owned()) << "a notification daemon is already on the bus";
  const Settled r = send_test_notification();
  EXPECT_FALSE(r.ok);
  // With no daemon, the command is refused with kind "internal" and this exact message.
  EXPECT_EQ(r.value, json({{"kind", "internal"},
                           {"message",
                            "Could not show a notification. Allow notifications for Quillmetric in your system "
                            "settings, then try again."}}));
}

TEST_F(DesktopNotification, TheDaemonReceivesTheExactTitleAndBody) {
  Daemon dunst;
  ASSERT_TRUE(dunst.started());
  // Sending before dunst owns the name would take the no-daemon path instead.
  ASSERT_TRUE(spin_until([] { return notifications_owned(); })) << "dunst did not take the bus name";

  const Settled r = send_test_notification();
  EXPECT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, nullptr);

  // dunst -print writes each field on its own tab-indented line as "name: 'value'".
  const std::string summary = std::string("\tsummary: '") + kTitle + "'\n";
  const std::string body = std::string("\tbody: '") + kBody + "'\n";
  // dunst can print after the command has already resolved, so the test waits for the body line.
  EXPECT_TRUE(spin_until([&] { return dunst.output().find(body) != std::string::npos; }))
      << "dunst printed:\n" << dunst.output();
  EXPECT_NE(dunst.output().find(summary), std::string::npos) << dunst.output();
  EXPECT_NE(dunst.output().find("\tappname: 'Quillmetric'\n"), std::string::npos) << dunst.output();
}

}  // namespace

int main(int argc, char** argv) {
  // The process id keeps parallel runs apart.
  const fs::path root = fs::temp_directory_path() / ("qm-notification-test-" + std::to_string(getpid()));
  // The folders are set before gtk_init and before the shell is created, so both use them.
  use_scratch_folders(root);
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ec;
  // Removal errors are ignored, so a failed cleanup never changes the test result.
  fs::remove_all(root, ec);
  return result;
}
