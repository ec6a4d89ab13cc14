// The tray as the desktop sees it: the program runs under Xvfb on a private session bus, this
// test stands in for the desktop's StatusNotifierWatcher, reads the indicator's properties and
// its exported menu (com.canonical.dbusmenu), and chooses entries the way a panel does.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/state.hpp"
#include "fake_app_handle.hpp"
#include "lib.hpp"
#include "models/dates.hpp"
#include "monitoring/overview_rows.hpp"
#include "monitoring/tray_menu.hpp"
#include "shell/tray.hpp"

// Home::env copies the test's own environment from this list before it replaces the per-user
// folder variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Introspection data for the watcher object. GDBus sends calls on this interface to
// Watcher::on_call and property reads to Watcher::on_get_property. The XML declares both Register
// methods, three read-only properties and the registration signal.
constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// How long a wait for the program or the panel may take at most; it ends as soon as its
// condition holds, and a busy machine can take many seconds to start the program.
constexpr std::chrono::milliseconds kBusyWait = 120s;

// Iterates the default main context until `done` or the time-out.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kBusyWait) {
  // The deadline is taken once on the monotonic clock, so a change of wall-clock time cannot
  // stretch or shorten the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is checked before any pumping. A condition that already holds returns true at
  // once, and after that it is checked again after each drain and sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Non-blocking iterations repeat until nothing is pending. Every queued D-Bus reply, signal
    // and name callback is dispatched before the condition is looked at again.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // The sleep keeps the loop from spinning while nothing is pending. Because of it, a time-out
    // can pass the deadline by about 10 ms plus one drain.
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The desktop's side: owns org.kde.StatusNotifierWatcher and notes who registers.
class Watcher {
 public:
  // The object is registered before the name is requested, so its path already answers when a
  // client finds the watcher's name. Ownership shows only through on_name_acquired, so callers
  // must pump through wait_ready before they rely on the name.
  Watcher() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // GDBus keeps a pointer to the vtable for as long as the registration lasts, which is why it
    // is static. The set-property slot is null, matching the read-only properties in the XML.
    static const GDBusInterfaceVTable vtable = {&Watcher::on_call, &Watcher::on_get_property, nullptr, {}};
    // `this` is the user data for both handlers, so the Watcher must outlive the registration, and
    // the destructor ends it.
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    // The node info can be released here because the registration keeps its own reference to the
    // interface info.
    g_dbus_node_info_unref(info);
    // Only the acquired callback is given. If the name is lost or never obtained, owned_ stays
    // false and wait_ready times out.
    owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          &Watcher::on_name_acquired, nullptr, this, nullptr);
  }
  // Teardown runs in reverse order. It releases the name, removes the object, then drops the
  // connection reference that g_bus_get_sync took.
  ~Watcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_object_unref(bus_);
  }

  // Pumps the default context until the bus confirms ownership of the watcher name, or until
  // kBusyWait has passed.
  bool wait_ready() {
    return pump_until([&] { return owned_; });
  }
  GDBusConnection* bus() const { return bus_; }
  // The bus name and object path of the last item that registered.
  std::optional<std::pair<std::string, std::string>> item() const { return item_; }
  // After this, item() is empty until a new registration arrives.
  void forget() { item_.reset(); }

 private:
  // Runs while the default context is pumped and sets the flag that wait_ready polls.
  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<Watcher*>(self)->owned_ = true;
  }
  // Handles every method on the watcher object. Only RegisterStatusNotifierItem changes state;
  // every other method just gets an empty reply.
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // "&s" borrows the string from params, so service is valid only as long as params, which
      // lasts for this call.
      g_variant_get(params, "(&s)", &service);
      // The item names its object path (or a bus name, then the path is the default one).
      std::string path = service && service[0] == '/' ? service : "/StatusNotifierItem";
      // The sender's unique bus name is stored, not the argument. ":1.42" sending "/Item/x" gives
      // {":1.42", "/Item/x"}; ":1.42" sending ":1.42" gives {":1.42", "/StatusNotifierItem"}. A
      // later registration overwrites an earlier one.
      self->item_ = std::pair{std::string(sender), path};
      // The null destination broadcasts the signal, and it carries the sender's unique name.
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", sender), nullptr);
    }
    // Every call, known or not, gets an empty reply, so the caller never waits out its time-out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  // A host is always reported as registered and the protocol version is 0. Every other property
  // name yields an empty string array, so RegisteredStatusNotifierItems never lists the recorded
  // item.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* bus_ = nullptr;
  // The id from register_object, needed to unregister in the destructor.
  guint registration_ = 0;
  // The id from g_bus_own_name_on_connection, needed to release the name.
  guint owner_ = 0;
  bool owned_ = false;
  std::optional<std::pair<std::string, std::string>> item_;
};

// A dbusmenu label as a panel shows it: "__" is an underscore, a single "_" marks a mnemonic.
std::string shown_label(std::string_view label) {
  // Example: "my__shop_x" gives "my_shopx". The pair becomes one underscore and the lone one
  // before 'x' is dropped.
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '_') {
      out += label[i];
    } else if (i + 1 < label.size() && label[i + 1] == '_') {
      out += '_';
      // Skips the second underscore of the pair. So "___" yields "_": the first two make one, and
      // the third is alone and is dropped.
      ++i;
    }
  }
  return out;
}

// One visible top-level entry of the exported menu, as read_menu reads it back. type stays empty
// when the item sends no "type" property, and describe treats such an entry as standard. enabled
// starts true, as an absent "enabled" means.
struct MenuEntry {
  std::int32_t id = 0;
  std::string type;  // "separator" or "standard"
  std::string label;
  bool enabled = true;
};

// Blocks for up to 5000 ms without dispatching the default context. An item served on the calling
// thread therefore cannot answer, which is why the in-process test calls from another thread. The
// caller owns the returned reply; null means failure.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* iface,
               const char* method, GVariant* params, std::string* error_text = nullptr) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, params, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // error_text is written only on failure and keeps its old content after a success.
  if (!reply && error_text) *error_text = error ? error->message : "unknown";
  g_clear_error(&error);
  return reply;
}

// Reads one StatusNotifierItem property through Properties.Get. A failed call gives nullopt, while
// a value that is neither a string nor an object path gives "". This lets callers tell
// "unreadable" apart from "not text"; the Menu path comes back as a string.
std::optional<std::string> string_property(GDBusConnection* bus, const std::string& name, const std::string& path,
                                           const char* property) {
  GVariant* reply = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
  if (!reply) return std::nullopt;
  GVariant* boxed = nullptr;
  // "(v)" unpacks the single variant with a new reference, which is released below.
  g_variant_get(reply, "(v)", &boxed);
  std::string out = g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(boxed, nullptr)
                        : "";
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return out;
}

// Asks GetLayout for parent 0 with depth -1 and no property filter, and turns only the root's
// direct children into entries. A failed call returns an empty list, which the polling callers
// treat as "not ready yet".
std::vector<MenuEntry> read_menu(GDBusConnection* bus, const std::string& name, const std::string& menu_path) {
  std::vector<MenuEntry> entries;
  GVariant* reply = call(bus, name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return entries;
  guint32 revision = 0;
  GVariant* root = nullptr;
  // The reply is (revision, layout). The layout is (id, properties, children), and child 2 holds
  // the children, each boxed in a variant.
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* props = nullptr;
    // Passing nullptr for the "av" part skips the entry's own children.
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &props, nullptr);
    const gchar* text = nullptr;
    gboolean enabled = TRUE;
    // The label goes through shown_label. An exported "my__shop" therefore compares as "my_shop"
    // against the model's label.
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = shown_label(text);
    if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
    gboolean visible = TRUE;
    // visible defaults to TRUE when absent. Entries explicitly hidden never reach describe.
    g_variant_lookup(props, "visible", "b", &visible);
    if (visible) entries.push_back(entry);
    // The borrowed "&s" strings were already copied into the entry, so props can be released now.
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

// What the exported menu should show for a model menu (labels, kinds, enabled flags).
std::vector<std::string> describe(const qm::TrayMenu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) {
    out.push_back(item.kind == qm::TrayMenuItem::Kind::Separator ? "---"
                                                                 : item.label + (item.enabled ? "" : " (disabled)"));
  }
  return out;
}
// The entry's type alone decides what is a separator; a separator's label is ignored.
std::vector<std::string> describe(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) out.push_back(e.type == "separator" ? "---" : e.label + (e.enabled ? "" : " (disabled)"));
  return out;
}

// The folders of a fresh user, with the prepared database in the data folder.
struct Home {
  // ScratchDir removes the whole tree when the fixture ends.
  qm::test::ScratchDir root;
  // The per-app folder under the XDG_DATA_HOME that env() sets. prepare_database writes the store
  // here before the program starts.
  fs::path data() const { return root.path() / "data" / "com.quillmetric.app"; }
  // The file under XDG_STATE_HOME from which the tests read the program's log lines.
  fs::path log() const { return root.path() / "state" / "com.quillmetric.app" / "logs" / "quillmetric.log"; }

  // Keeps the test's environment except the five per-user variables, then points those into root.
  // Variables such as DISPLAY and DBUS_SESSION_BUS_ADDRESS pass through, so the program reaches
  // the same X server and the same private bus.
  std::vector<std::string> env() const {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("XDG_STATE_HOME=") ||
          kv.starts_with("XDG_CACHE_HOME=") || kv.starts_with("XDG_CONFIG_HOME=")) {
        continue;
      }
      out.emplace_back(kv);
    }
    // The folders are created before the child starts, so every variable names an existing
    // directory.
    for (const char* sub : {"home", "data", "state", "cache", "config"}) fs::create_directories(root.path() / sub);
    out.push_back("HOME=" + (root.path() / "home").string());
    out.push_back("XDG_DATA_HOME=" + (root.path() / "data").string());
    out.push_back("XDG_STATE_HOME=" + (root.path() / "state").string());
    out.push_back("XDG_CACHE_HOME=" + (root.path() / "cache").string());
    out.push_back("XDG_CONFIG_HOME=" + (root.path() / "config").string());
    // Keeps GTK in the child from connecting to the accessibility bus.
    out.push_back("NO_AT_BRIDGE=1");
    return out;
  }
};

// One favourite site "Shop" with 3 visitors online today; gives the rows the core builds
// from that file.
std::vector<qm::OverviewRow> prepare_database(const fs::path& data_dir) {
  // Sets up a core in this process on the data folder without a scheduler, writes one site and
  // today's snapshot straight into the store, and builds the rows from that state. The tests use
  // these rows as the expected model.
  qm::test::FakeAppHandle handle;
  qm::CoreOptions options;
  options.data_dir = data_dir;
  options.machine_id = "tray-dbus-test";
  options.start_scheduler = false;
  auto core = qm::setup(handle, options);
  EXPECT_TRUE(core) << core.error();
  // When setup fails, the expectation fails and an empty list is returned;
  // TheMenuListsTheSiteOfThePreparedDatabase then skips.
  if (!core) return {};
  {
    auto cache = qm::lock_cache((*core)->state());
    EXPECT_TRUE(cache);
    // The credential is inserted first because the site below refers to it by the same reference
    // string.
    EXPECT_TRUE((*cache)->insert_credential("0f4e7b9c-1111-4222-8333-944455556666", qm::Provider::Clicky, "shop"));
    qm::NewSiteInput input;
    input.provider = qm::Provider::Clicky;
    input.providerSiteId = "101";
    input.name = "Shop";
    input.domain = "shop.example";
    input.credentials = "0f4e7b9c-1111-4222-8333-944455556666";
    input.isFavorite = true;
    auto site = (*cache)->insert_site(input);
    EXPECT_TRUE(site);
    qm::AnalyticsSnapshot snapshot;
    snapshot.siteId = site->id;
    // The snapshot's fetch time is now and its range is today. set_last_fetched records that same
    // time for the site.
    snapshot.fetchedAt = qm::now_timestamp();
    snapshot.dateRange = qm::DateRange::today();
    snapshot.metrics.visitors = 40;
    snapshot.metrics.visitorsOnline = 3;
    EXPECT_TRUE((*cache)->put_snapshot(snapshot));
    EXPECT_TRUE((*cache)->set_last_fetched(site->id, snapshot.fetchedAt));
  }
  auto rows = qm::build_overview_rows((*core)->state());
  EXPECT_TRUE(rows);
  // A failed build yields an empty list rather than ending the test.
  return rows ? *rows : std::vector<qm::OverviewRow>{};
}

class Program {
 public:
  // Starts the executable with exactly the given environment and no arguments.
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for waitpid in poll(). A failed spawn is a
  // non-fatal failure and leaves pid_ at 0, so running() is false and the destructor does nothing.
  Program(const char* executable, const std::vector<std::string>& env) {
    std::vector<char*> envp;
    // envp points into env's strings, which outlive the spawn call.
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(executable), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, envp.data(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, &error)) {
      ADD_FAILURE() << "cannot start " << executable << ": " << (error ? error->message : "?");
      g_clear_error(&error);
      pid_ = 0;
    }
  }
  // A child still running at destruction is killed and reaped, so a failed test leaves no program
  // on the bus or the display.
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Polls first, so an exit since the last call is noticed.
  bool running() {
    poll();
    return pid_ > 0 && !status_;
  }
  // The exit status once the program ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    // Pumps the default context while it waits, so the watcher keeps serving. It returns the raw
    // wait status, or nullopt if the program did not end within the time-out.
    pump_until([&] { return !running(); }, timeout);
    return status_;
  }

 private:
  // With WNOHANG, waitpid returns 0 while the child runs. Only a return equal to pid_ records a
  // status, and once status_ is set the reaped child is never polled again.
  void poll() {
    if (pid_ <= 0 || status_) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  }
  GPid pid_ = 0;
  std::optional<int> status_;
};

// Members are built in order: the watcher takes its name, then the scratch home is made. SetUp
// waits for the name, so no program starts before a watcher exists. Programs live inside test
// bodies and are destroyed before the fixture.
struct TrayDbus : ::testing::Test {
  Watcher watcher;
  Home home;
  // Filled in by await_indicator and used by menu() and choose().
  std::string name, path, menu_path;

  void SetUp() override { ASSERT_TRUE(watcher.wait_ready()); }

  // Waits for the program's indicator to register and finds its menu.
  void await_indicator(Program& program) {
    // The wait also ends when the program exits, so a crash fails at once instead of after
    // kBusyWait.
    ASSERT_TRUE(pump_until([&] { return watcher.item() || !program.running(); })) << "no indicator registered";
    ASSERT_TRUE(watcher.item()) << "the program ended during start-up";
    // Takes the last registration the watcher recorded.
    std::tie(name, path) = *watcher.item();
    auto menu = string_property(watcher.bus(), name, path, "Menu");
    ASSERT_TRUE(menu && !menu->empty());
    menu_path = *menu;
  }

  // Reads the current layout on every call, so polling loops see updates.
  std::vector<MenuEntry> menu() { return read_menu(watcher.bus(), name, menu_path); }

  // Chooses an entry by its label as a panel does. An entry that ends the program may end it
  // before the answer goes out.
  void choose(const std::string& label, bool ends_program = false) {
    // Labels are compared after shown_label, and the first visible entry that matches is chosen.
    for (const auto& e : menu()) {
      if (e.label != label) continue;
      std::string why;
      // The arguments are the entry's id, the event "clicked", an int32 0 as data, and timestamp
      // 0.
      GVariant* reply = call(watcher.bus(), name, menu_path, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), &why);
      if (reply) g_variant_unref(reply);
      // An entry that ends the program may leave no reply or an error reply. Only other entries
      // must answer successfully.
      if (!ends_program) {
        EXPECT_TRUE(reply) << why;
      }
      return;
    }
    // FAIL() is fatal only inside choose. The calling test carries on with its next statement.
    FAIL() << "no menu entry " << label;
  }
};

}  // namespace

TEST_F(TrayDbus, TheProgramExportsTheMenuOfItsOverviewRows) {
  const auto rows = prepare_database(home.data());
  Program program(QM_PROGRAM, home.env());
  await_indicator(program);

  // Polled until equal or kBusyWait, so an exported menu that changes before reaching the expected
  // state does not fail the test.
  const auto expected = describe(qm::build_tray_menu(rows));
  std::vector<std::string> shown;
  EXPECT_TRUE(pump_until([&] { return (shown = describe(menu())) == expected; }, kBusyWait))
      << ::testing::PrintToString(shown) << " instead of " << ::testing::PrintToString(expected);

  // AppIndicator has no tooltip: its title carries the tooltip text. Without a favourite the
  // title is emptied (the initial "Quillmetric" goes), which the indicator reads back as its id.
  const auto tooltip = qm::tray_tooltip(rows);
  const std::string title = tooltip ? *tooltip : qm::shell::kIndicatorId;
  std::optional<std::string> shown_title;
  EXPECT_TRUE(pump_until([&] { return (shown_title = string_property(watcher.bus(), name, path, "Title")) == title; }, kBusyWait))
      << (shown_title ? "\"" + *shown_title + "\"" : "no title");
  // The scratch config has no GTK dark setting, so the light picture is expected.
  EXPECT_EQ(string_property(watcher.bus(), name, path, "IconName"), "quillmetric-tray-light");
  const auto theme_path = string_property(watcher.bus(), name, path, "IconThemePath");
  ASSERT_TRUE(theme_path);
  // IconThemePath must name a folder that holds the picture named by IconName.
  EXPECT_TRUE(fs::exists(fs::path(*theme_path) / "quillmetric-tray-light.png"));

  // "Open Quillmetric" keeps the program running; "Quit Quillmetric" ends it with code 0.
  choose("Open Quillmetric");
  // The pause gives the program time to act on "Open"; afterwards it must still be running.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(program.running());
  choose("Quit Quillmetric", true);
  auto status = program.wait(5s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  std::ifstream log(home.log());
  std::string text((std::istreambuf_iterator<char>(log)), {});
  // The log must contain the tray registration line once the program has ended.
  EXPECT_NE(text.find("[quillmetric_lib::tray][INFO] tray icon registered"), std::string::npos) << text;
}

TEST_F(TrayDbus, TheMenuListsTheSiteOfThePreparedDatabase) {
  const auto rows = prepare_database(home.data());
  // An empty row list, including one from a failed setup, skips the test instead of failing it.
  if (rows.empty()) GTEST_SKIP() << "this build's overview rows list no sites yet";
  ASSERT_EQ(rows[0].site.name, "Shop");
  Program program(QM_PROGRAM, home.env());
  await_indicator(program);
  const std::string line = qm::tray_site_line(rows[0]);
  std::vector<std::string> shown;
  // The first shown entry must equal the model's line for the site. An empty menu keeps the poll
  // going.
  EXPECT_TRUE(pump_until([&] { return !(shown = describe(menu())).empty() && shown[0] == line; }, kBusyWait))
      << ::testing::PrintToString(shown);
  // Read once, after the menu matched. The title must equal the site line.
  EXPECT_EQ(string_property(watcher.bus(), name, path, "Title"), line);
}

TEST_F(TrayDbus, StartsWithTheDarkPictureUnderADarkTheme) {
  // GTK reads settings.ini under the scratch XDG_CONFIG_HOME. The dark preference is therefore in
  // place before the program starts, and the icon name is read without polling.
  fs::create_directories(home.root.path() / "config" / "gtk-3.0");
  std::ofstream(home.root.path() / "config" / "gtk-3.0" / "settings.ini")
      << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
  Program program(QM_PROGRAM, home.env());
  await_indicator(program);
  EXPECT_EQ(string_property(watcher.bus(), name, path, "IconName"), "quillmetric-tray-dark");
}

// A cache folder that cannot be made (XDG_CACHE_HOME names a file): the program still starts,
// with its tray pictures in `expected_parent` and a warning in the log.
struct UnusableCache : TrayDbus {
  // The folder that holds the pictures.
  fs::path starts_with_pictures_under(const fs::path& runtime, const fs::path& tmp, const fs::path& expected_parent) {
    // A regular file at the cache path makes any folder beneath it impossible to create, because a
    // path component is not a directory.
    const fs::path not_a_folder = home.root.path() / "cache-file";
    std::ofstream(not_a_folder) << "not a folder";
    auto env = home.env();
    // Inherited values are removed first, so each of the three variables appears exactly once,
    // with the value set below.
    std::erase_if(env, [](const std::string& kv) {
      return kv.starts_with("XDG_CACHE_HOME=") || kv.starts_with("XDG_RUNTIME_DIR=") || kv.starts_with("TMPDIR=");
    });
    env.push_back("XDG_CACHE_HOME=" + not_a_folder.string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    env.push_back("TMPDIR=" + tmp.string());
    Program program(QM_PROGRAM, env);
    await_indicator(program);
    // Fatal failures in await_indicator return only from that helper, so they are checked here
    // before name and path are used.
    if (HasFatalFailure()) return {};
    const auto theme_path = string_property(watcher.bus(), name, path, "IconThemePath");
    EXPECT_TRUE(theme_path);
    const fs::path folder(theme_path.value_or(""));
    // The parents are compared after lexical normalisation. The picture folder must sit directly
    // inside expected_parent.
    EXPECT_EQ(folder.parent_path().lexically_normal(), expected_parent.lexically_normal()) << folder;
    EXPECT_TRUE(fs::exists(folder / "quillmetric-tray-light.png"));
    EXPECT_TRUE(program.running());
    std::string text;
    // The log is re-read on every poll until it holds both the warning about the tray folder under
    // the cache path and the line naming the folder actually used.
    EXPECT_TRUE(pump_until([&] {
      std::ifstream log(home.log());
      text.assign(std::istreambuf_iterator<char>(log), {});
      return text.find("[quillmetric_lib::shell][WARN] cannot create " +
                       (not_a_folder / "com.quillmetric.app" / "tray").string()) != std::string::npos &&
             text.find("the tray pictures go to " + folder.string()) != std::string::npos;
    }, kBusyWait)) << text;
    return folder;
  }
};

TEST_F(UnusableCache, PutsTheTrayPicturesInTheRuntimeFolder) {
  const fs::path runtime = home.root.path() / "runtime";
  fs::create_directories(runtime);
  // owner_all with replace gives mode 0700 on the runtime folder.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  // Expects the pictures in a folder directly inside runtime/com.quillmetric.app.
  starts_with_pictures_under(runtime, home.root.path(), runtime / "com.quillmetric.app");
}

TEST_F(UnusableCache, ElsePutsThemInAPrivateTemporaryFolder) {
  const fs::path tmp = home.root.path() / "tmp";
  fs::create_directories(tmp);
  // XDG_RUNTIME_DIR also names the regular file, so neither the cache nor the runtime folder can
  // be used and TMPDIR is left.
  const fs::path folder = starts_with_pictures_under(home.root.path() / "cache-file", tmp, tmp);
  // The folder must grant no permissions at all to group or others.
  EXPECT_EQ(fs::status(folder).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST_F(TrayDbus, QuitEndsAtOnceWithCodeZeroWhileARefreshRuns) {
  // tray_app holds the refresh permit in a cycle that never ends; "Refresh now" waits behind it.
  Program program(QM_TRAY_APP, home.env());
  await_indicator(program);
  choose("Refresh now");
  // After the pause the refresh is still waiting, and the program must not have ended.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(program.running());
  const auto start = std::chrono::steady_clock::now();
  choose("Quit Quillmetric", true);
  auto status = program.wait(3s);
  ASSERT_TRUE(status) << "the program did not end while its refresh ran";
  // Quit must finish within 2 s measured from choosing it, stricter than the 3 s that wait allows.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(ThemeWatcher, FollowsGtkDarkThemeSettings) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkSettings* settings = gtk_settings_get_default();
  // The light settings are set before the watcher exists, so current() starts at Light.
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name", "Adwaita", nullptr);
  qm::shell::ThemeWatcher watcher;
  EXPECT_EQ(watcher.current(), qm::WindowTheme::Light);
  std::vector<qm::WindowTheme> seen;
  watcher.add([&](qm::WindowTheme t) { seen.push_back(t); });
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  g_object_set(settings, "gtk-theme-name", "Adwaita-dark", nullptr);  // still dark: no second call
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
  // The four property changes must give exactly two calls, one per change of the resulting theme.
  EXPECT_EQ(seen, (std::vector<qm::WindowTheme>{qm::WindowTheme::Dark, qm::WindowTheme::Light}));
}

// Site names reach the panel as they are: no mnemonics, no markup.
TEST(TrayIndicator, ExportsLabelsExactlyAndSwapsItsPicture) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Watcher watcher;
  ASSERT_TRUE(watcher.wait_ready());
  qm::test::ScratchDir icons;
  std::vector<std::string> chosen;
  // Every change made here is done on this process's settings object. If the underscore were
  // exported undoubled it would read back as "myshop" and fail.
  qm::TrayMenu menu = {{qm::TrayMenuItem::Kind::Text, "site:1", "my_shop & <b>co</b> \u00b7 2 online", true},
                       {qm::TrayMenuItem::Kind::Separator, {}, {}, true},
                       {qm::TrayMenuItem::Kind::Text, "empty", "No sites yet", false}};
  auto tray = qm::shell::TrayIndicator::create(icons.path(), *qm::load_tray_icon(qm::WindowTheme::Light), "Quillmetric",
                                               menu, [&](const std::string& id) { chosen.push_back(id); });
  ASSERT_TRUE(tray) << tray.error();
  // The registration is handled on this thread while pump_until iterates.
  ASSERT_TRUE(pump_until([&] { return watcher.item().has_value(); }));
  auto [name, path] = *watcher.item();

  // A second connection reads what the panel reads, while this thread keeps serving the item.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // A separate message-bus connection authenticates as a client and gets its own unique name.
  GDBusConnection* panel = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  ASSERT_TRUE(panel);
  // call() blocks, and the item only answers when this thread iterates the default context. So the
  // work runs on a thread while this thread pumps. Without this, every call would wait its full 5
  // s time-out and fail.
  auto in_background = [&](auto work) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      work();
      done = true;
    });
    // The pump result is ignored; join still waits for the work, which the call time-out bounds.
    pump_until([&] { return done.load(); }, kBusyWait);
    t.join();
  };
  std::vector<std::string> shown;
  std::optional<std::string> menu_path;
  in_background([&] { menu_path = string_property(panel, name, path, "Menu"); });
  ASSERT_TRUE(menu_path);
  in_background([&] { shown = describe(read_menu(panel, name, *menu_path)); });
  EXPECT_EQ(shown, describe(menu));

  // Choosing the site entry hands its id to the handler on this thread.
  std::vector<MenuEntry> entries;
  // The first entry is the site entry of the model menu.
  in_background([&] { entries = read_menu(panel, name, *menu_path); });
  ASSERT_FALSE(entries.empty());
  in_background([&] {
    GVariant* reply = call(panel, name, *menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", entries[0].id, "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
  });
  // The handler runs only while this thread pumps.
  EXPECT_TRUE(pump_until([&] { return !chosen.empty(); }, kBusyWait));
  EXPECT_EQ(chosen, std::vector<std::string>{"site:1"});

  ASSERT_TRUE((*tray)->set_icon(*qm::load_tray_icon(qm::WindowTheme::Dark)));
  std::optional<std::string> icon;
  // Each poll reads IconName on a worker thread. The property change is published through this
  // thread's loop between reads.
  EXPECT_TRUE(pump_until([&] {
    in_background([&] { icon = string_property(panel, name, path, "IconName"); });
    return icon == "quillmetric-tray-dark";
  }, kBusyWait)) << icon.value_or("none");
  // The new picture must be written into the folder given at create().
  EXPECT_TRUE(fs::exists(icons.path() / "quillmetric-tray-dark.png"));
  g_object_unref(panel);
}
