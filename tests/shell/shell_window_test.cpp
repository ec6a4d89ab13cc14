// The real shell in a real WebKitGTK view: the front end, its policy, the IPC bridge, events,
// the permission checks, the opener, the navigation lock and persistence across restarts.
// Runs under Xvfb and a D-Bus session (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/logging.hpp"
#include "lib.hpp"
#include "page_driver.hpp"
#include "shell/bridge_script.hpp"
#include "shell/shell.hpp"
#include "x11_input.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qm::test;

namespace {

// How long a wait for the page or the window may take at most; it ends as soon as its condition
// holds, and a busy machine can hold the web process up for seconds.
constexpr std::chrono::milliseconds kBusyWait{30000};


// The real core, plus one command that answers from another thread, as task commands do.
class TestCore final : public qm::Core {
 public:
  // Wraps the core that the setup built; every command this class does not handle is passed on to
  // it.
  explicit TestCore(std::unique_ptr<qm::Core> inner) : inner_(std::move(inner)) {}
  // Clearing the vector destroys each std::jthread, which requests stop and joins, so no worker
  // can call a responder after the core is gone. The lock keeps a worker from being added during
  // the clear.
  ~TestCore() override {
    std::lock_guard lock(mutex_);
    workers_.clear();
  }
  // Handles three commands that exist only for tests, each modelling a different way a handler can
  // answer. Any other command reaches the real core unchanged.
  bool invoke(std::string_view cmd, std::string_view args, qm::IpcResponder respond) override {
    if (cmd == "test_echo_later") {
      std::lock_guard lock(mutex_);
      // The worker owns a copy of the argument text and the moved responder, because the view and
      // the responder are not valid after invoke returns.
      workers_.emplace_back([args = std::string(args), respond = std::move(respond)] {
        // The short sleep makes the answer arrive after invoke has already returned true, and on a
        // thread other than the main one.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Echoes the arguments back as the result, so the page receives exactly the JSON it sent.
        respond({true, args});
      });
      return true;
    }
    if (cmd == "test_no_answer") return true;  // drops its responder unanswered
    if (cmd == "test_answer_twice") {
      // Answers twice in a row. The page is expected to see only the first value.
      respond({true, R"("first")"});
      respond({true, R"("second")"});
      return true;
    }
    return inner_->invoke(cmd, args, std::move(respond));
  }
  qm::AppState& state() override { return inner_->state(); }

 private:
  std::unique_ptr<qm::Core> inner_;
  // Guards workers_, which the web view's dispatch thread can append to while the destructor
  // clears it.
  std::mutex mutex_;
  std::vector<std::jthread> workers_;
};

// Each process keeps its folders in one scratch tree; GLib reads the variables once.
void use_scratch_folders(const fs::path& root) {
  // Creates all five folders first, so nothing that writes under them fails on a fresh scratch
  // root.
  for (const char* sub : {"home", "data", "state", "cache", "config"}) fs::create_directories(root / sub);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  // Keeps GTK from connecting to the accessibility bus, which this test session does not provide.
  setenv("NO_AT_BRIDGE", "1", 1);
}

struct Launched {
  std::vector<std::string> urls;
};

// Builds a shell whose URI launcher only records into the given list, so tests can check what
// would have opened without starting a browser. Returns null after recording a test failure if
// creation fails.
std::unique_ptr<qm::shell::Shell> open_shell(Launched& launched) {
  qm::shell::ShellOptions options;
  options.make_core = [](qm::AppHandle& handle) -> std::expected<std::unique_ptr<qm::Core>, std::string> {
    qm::CoreOptions core_options;
    // A fixed literal, so every run and both restart phases use the same machine id.
    core_options.machine_id = "0123456789abcdef0123456789abcdef";
    core_options.start_scheduler = false;
    auto core = qm::setup(handle, core_options);
    if (!core) return std::unexpected(core.error());
    // The real core is wrapped, so the test-only commands sit beside the normal ones.
    return std::make_unique<TestCore>(std::move(*core));
  };
  options.launch_uri = [&launched](const std::string& uri) -> std::expected<void, std::string> {
    launched.urls.push_back(uri);
    // Always reports success, so a recorded launch counts as an opened URI.
    return {};
  };
  auto shell = qm::shell::Shell::create(std::move(options));
  if (!shell) {
    // ADD_FAILURE does not return from the function. The explicit null return lets the suite
    // setup's ASSERT stop the suite.
    ADD_FAILURE() << shell.error();
    return nullptr;
  }
  return std::move(*shell);
}

// One shell for the whole suite: a single window, as in the program.
class ShellWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() hands the shell to a static raw pointer that lives for the whole suite. It is
    // freed in TearDownTestSuite.
    shell_ = open_shell(launched_).release();
    ASSERT_NE(shell_, nullptr);
    // Every test talks to the page, so the suite stops here if the first page never draws.
    ASSERT_TRUE(wait_for_front_end(shell_->web_view())) << "the front end did not draw its first page";
  }
  static void TearDownTestSuite() {
    delete shell_;
    shell_ = nullptr;
  }
  void SetUp() override {
    // A failed suite setup leaves shell_ null; each test is skipped then instead of dereferencing
    // it.
    if (!shell_) GTEST_SKIP() << "no shell";
    // Each test starts with an empty launch list and sees only its own launches, because the shell
    // and the list are shared.
    launched_.urls.clear();
  }

  // Runs an async function body in the page and returns how it settled. A script error is turned
  // into a rejected Settled holding the message, so the caller's comparisons fail readably instead
  // of crashing.
  static Settled page(const std::string& body) {
    auto r = run_in_page(shell_->web_view(), body);
    EXPECT_TRUE(r.has_value()) << r.error() << "\n" << body;
    return r ? *r : Settled{false, "script failed: " + r.error()};
  }
  static Settled invoke(const std::string& cmd, const json& args) {
    // json::dump yields valid JavaScript literals. For example, cmd "get_settings" with args {}
    // becomes invoke("get_settings", {}), with quotes and escapes handled by the serializer.
    return page("return await window.__quillmetricBridge.invoke(" + json(cmd).dump() + ", " + args.dump() + ");");
  }

  static inline qm::shell::Shell* shell_ = nullptr;
  static inline Launched launched_;
};

TEST_F(ShellWindow, MainWindowHasItsConfiguredShape) {
  GtkWindow* window = GTK_WINDOW(shell_->window());
  EXPECT_STREQ(gtk_window_get_title(window), "Quillmetric");
  EXPECT_TRUE(gtk_window_get_decorated(window));
  EXPECT_TRUE(gtk_window_get_resizable(window));
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 860);
  // Asks for a size below what the test expects the window to allow.
  gtk_window_resize(window, 400, 300);
  // The resize is applied asynchronously by the window manager, so this polls for up to two
  // seconds until the width moves off 1280.
  spin_until([&] {
    gtk_window_get_size(window, &w, &h);
    return w != 1280;
  }, std::chrono::milliseconds(2000));
  // The expected 900 by 600 is a minimum size: the request for 400 by 300 stops there.
  EXPECT_EQ(w, 900);
  EXPECT_EQ(h, 600);
  // Restores the size, so later tests' clicks land on the coordinates they assume.
  gtk_window_resize(window, 1280, 860);
}

TEST_F(ShellWindow, FrontEndDrawsItsFirstPageInTheFrame) {
  // The window loads "index.html", which is no route of the front end: it ends on "/".
  EXPECT_EQ(page("return location.origin + location.pathname;").value, "quillmetric://localhost/");
  EXPECT_EQ(page("return document.title;").value, "Quillmetric");
  // Gathers five facts in one round trip: the heading, the empty-sidebar text with whitespace
  // collapsed, the drag-region marker on the header, the sidebar toggle and the settings link.
  auto frame = page(
      "return [document.querySelector('main h1').textContent,"
      "  document.querySelector('nav[aria-label=Sites] p').textContent.replace(/\\s+/g, ' ').trim(),"
      "  document.querySelector('header').hasAttribute('data-qm-drag-region'),"
      "  !!document.querySelector('button[aria-label=\"Toggle sites sidebar\"]'),"
      "  !!document.querySelector('a[aria-label=Settings][href=\"/settings\"]')];");
  ASSERT_TRUE(frame.ok) << frame.value;
  EXPECT_EQ(frame.value, json::parse(R"(["Sites", "No sites yet. Connect an account to see your traffic here.", true, true, true])"));
  // The style sheet applies: the page paints its own tokens.
  auto styled = page("return getComputedStyle(document.querySelector('header')).borderBottomWidth;");
  // A 1px bottom border comes only from the style sheet, so it shows the CSS loaded under the
  // policy.
  EXPECT_EQ(styled.value, "1px");
  EXPECT_TRUE(save_snapshot(shell_->web_view(), QM_SCREENSHOT_DIR "/shell-first-page.png"));

  // A link inside the page moves between routes without leaving the application's origin. The
  // settings page's code loads on this first visit, from the origin, within the page's policy.
  page("window.__violations = []; document.addEventListener('securitypolicyviolation', (e) => "
       "window.__violations.push(e.effectiveDirective + ' ' + e.blockedURI)); return null;");
  page("document.querySelector('a[aria-label=Settings]').click(); return null;");
  // Routing is client-side, so the test waits for the new heading rather than for a page load.
  EXPECT_TRUE(spin_until([&] { return page("return document.querySelector('main h1')?.textContent;").value == "Settings"; }));
  EXPECT_STREQ(webkit_web_view_get_uri(shell_->web_view()), "quillmetric://localhost/settings");
  // An empty list means the settings code loaded without any directive blocking it.
  EXPECT_EQ(page("return window.__violations;").value, json::array());
  // Goes back home, so later tests start on "/".
  page("history.back(); return null;");
  EXPECT_TRUE(spin_until([&] { return page("return document.querySelector('main h1')?.textContent;").value == "Sites"; }));
}

TEST_F(ShellWindow, ContentSecurityPolicyIsServedAndEnforced) {
  // eval and new Function both throw EvalError when the policy leaves out unsafe-eval.
  auto evaluated = page("try { eval('1 + 1'); return 'evaluated'; } catch (e) { return e.name; }");
  EXPECT_EQ(evaluated.value, "EvalError");
  auto constructed = page("try { new Function('return 1')(); return 'constructed'; } catch (e) { return e.name; }");
  EXPECT_EQ(constructed.value, "EvalError");

  auto header = page("const r = await fetch('/'); return r.headers.get('content-security-policy');");
  ASSERT_TRUE(header.value.is_string());
  // The policy allows scripts from the origin plus inline scripts listed by hash.
  EXPECT_NE(header.value.get<std::string>().find("script-src 'self' 'sha256-"), std::string::npos);
  auto script = page(
      "const src = document.querySelector('script[type=module]').getAttribute('src');"
      "const r = await fetch(src); return [r.headers.get('content-type'), r.headers.get('content-security-policy')];");
  // The module script is served as JavaScript and carries no policy header of its own; only the
  // document response sets the policy.
  EXPECT_EQ(script.value, json::array({"text/javascript", nullptr}));

  // The bridge object cannot be replaced or changed by the page.
  auto frozen = page(
      "const b = window.__quillmetricBridge; try { window.__quillmetricBridge = {}; } catch (e) {}"
      "try { b.invoke = null; } catch (e) {}"
      "return Object.isFrozen(b) && window.__quillmetricBridge === b && typeof b.invoke === 'function';");
  EXPECT_EQ(frozen.value, true);
}

TEST_F(ShellWindow, CommandsRoundTripOnTheMainThreadAndFromWorkers) {
  // The extra key is ignored, not rejected.
  auto settings = invoke("get_settings", json::object({{"unexpected", 1}}));
  ASSERT_TRUE(settings.ok) << settings.value;
  EXPECT_EQ(settings.value["theme"], "system");

  auto updated = invoke("update_settings", {{"patch", {{"refreshIntervalSecs", 600}}}});
  ASSERT_TRUE(updated.ok) << updated.value;
  EXPECT_EQ(updated.value["refreshIntervalSecs"], 600);
  // Reading again after the update shows the patch was kept, not only echoed in the reply.
  EXPECT_EQ(invoke("get_settings", json::object()).value["refreshIntervalSecs"], 600);

  // Several replies from worker threads, in flight at once, each settle their own promise.
  auto later = page(
      "const B = window.__quillmetricBridge;"
      "return await Promise.all([1, 2, 3].map((n) => B.invoke('test_echo_later', { n, text: 'é\"</script>' })));");
  ASSERT_TRUE(later.ok) << later.value;
  EXPECT_EQ(later.value, json::parse(R"([{"n":1,"text":"é\"</script>"},{"n":2,"text":"é\"</script>"},{"n":3,"text":"é\"</script>"}])"));
}

TEST_F(ShellWindow, FailuresArriveAsRecordsOrPlainStrings) {
  struct Case {
    std::string cmd;
    json args;
    json expected;  // the rejection value; a record is compared by kind only
  };
  // Validation errors come back as records with a kind and a message, while routing and argument
  // errors come back as plain strings. Command names are matched case-sensitively, as the
  // "Get_settings" case shows.
  const Case cases[] = {
      {"update_settings", {{"patch", {{"refreshConcurrency", 0}}}}, {{"kind", "invalid_input"}}},
      {"no_such_command", json::object(), "Command no_such_command not found"},
      {"Get_settings", json::object(), "Command Get_settings not found"},
      {"update_settings", json::object(),
       "invalid args `patch` for command `update_settings`: command update_settings missing required key patch"},
      // every message is answered exactly once, even by a handler that forgets to answer
      {"test_no_answer", json::object(), "The command ended without an answer."},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.cmd, c.args);
    EXPECT_FALSE(r.ok) << c.cmd;
    // A record is matched by its kind and a string message, because the message wording is not
    // fixed here.
    if (c.expected.is_object()) {
      ASSERT_TRUE(r.value.is_object()) << r.value;
      EXPECT_EQ(r.value["kind"], c.expected["kind"]) << r.value;
      EXPECT_TRUE(r.value["message"].is_string()) << r.value;
    } else {
      EXPECT_EQ(r.value, c.expected) << c.cmd;
    }
  }
}

TEST_F(ShellWindow, OnlyTheFirstOfTwoAnswersCounts) {
  // The second call checks that the stray second answer did not settle some other pending promise;
  // it still gets its own theme value.
  auto r = page("const B = window.__quillmetricBridge;"
                "return [await B.invoke('test_answer_twice', {}), await B.invoke('get_settings', {}).then((s) => s.theme)];");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, json::array({"first", "system"}));
}

TEST_F(ShellWindow, EventsReachListenersUntilTheyUnlisten) {
  std::vector<std::string> native;
  // A native listener beside the page's listeners; it must stop receiving once unlistened.
  const auto native_id = shell_->listen("site-refreshed", [&](const std::string& payload) { native.push_back(payload); });

  // Each listen call registers a page callback and returns an event id. Both ids are kept on
  // window for the later unlisten.
  auto listened = page(
      "const B = window.__quillmetricBridge; window.__got = [];"
      "const listen = async (event) => B.invoke('event.listen', { event, target: { kind: 'Any' },"
      "  handler: B.registerCallback((m) => window.__got.push(m)) });"
      "window.__siteId = await listen('site-refreshed'); window.__trayId = await listen('tray-open-site');"
      "return [window.__siteId, window.__trayId];");
  ASSERT_TRUE(listened.ok) << listened.value;
  const json site_event_id = listened.value[0];

  // Emitted from another thread; the payload is data, never script text.
  const std::string payload = R"({"siteId":"s1","row":null,"note":"');alert(1);//</script>\u2028"})";
  // join() makes the emit finish before polling starts; delivery into the page is still
  // asynchronous.
  std::thread([&] { shell_->handle().emit("site-refreshed", payload); }).join();
  auto count = [&] { return page("return window.__got.length;").value.get<int>(); };
  ASSERT_TRUE(spin_until([&] { return count() == 1; }, kBusyWait));
  auto got = page("return window.__got[0];").value;
  EXPECT_EQ(got["event"], "site-refreshed");
  // The message carries the id returned by the listen call, so the page can tell which listener it
  // belongs to.
  EXPECT_EQ(got["id"], site_event_id);
  EXPECT_EQ(got["payload"], json::parse(payload));
  ASSERT_EQ(native.size(), 1u);
  EXPECT_EQ(json::parse(native[0]), json::parse(payload));

  auto unlistened = page("return await window.__quillmetricBridge.invoke('event.unlisten', "
                         "{ event: 'site-refreshed', eventId: window.__siteId });");
  EXPECT_TRUE(unlistened.ok) << unlistened.value;
  shell_->unlisten(native_id);
  // After both unlistens, only the tray event should reach the page. The site event must reach no
  // one.
  shell_->handle().emit("site-refreshed", R"({"siteId":"s2","row":null})");
  shell_->handle().emit("tray-open-site", R"("s3")");
  // A count of two means the tray event arrived and the site event did not.
  ASSERT_TRUE(spin_until([&] { return count() == 2; }, kBusyWait));
  // Extra time, so a late site-refreshed delivery would show up in the checks below.
  spin_for(std::chrono::milliseconds(100));
  auto all = page("return window.__got.map((m) => [m.event, m.payload]);").value;
  EXPECT_EQ(all, json::parse(R"([["site-refreshed",{"siteId":"s1","row":null,"note":"');alert(1);//</script>\u2028"}],["tray-open-site","s3"]])"));
  EXPECT_EQ(native.size(), 1u);

  // The front end's frame follows the tray's choice to the site's page; back returns home.
  auto uri = [&] { return std::string(webkit_web_view_get_uri(shell_->web_view())); };
  // The front end reacts to the tray event by routing its frame to that site's page.
  EXPECT_TRUE(spin_until([&] { return uri() == "quillmetric://localhost/site/s3"; }, kBusyWait)) << uri();
  page("history.back(); return null;");
  EXPECT_TRUE(spin_until([&] { return uri() == "quillmetric://localhost/"; }, kBusyWait)) << uri();
}

TEST_F(ShellWindow, ShellRequestsAreCheckedAgainstTheGrants) {
  struct Case {
    std::string cmd;
    json args;
    bool ok;
    json value;
  };
  // The toggle runs twice, so the window ends in the state it started in. Denied commands answer
  // with an ACL message. The malformed listen is checked only for failure, because its value is
  // null.
  const Case cases[] = {
      {"app.version", json::object(), true, "3.0.1"},
      {"window.internal_toggle_maximize", json::object(), true, nullptr},
      {"window.internal_toggle_maximize", json::object(), true, nullptr},
      {"window.start_dragging", json::object(), false, "Command window.start_dragging not allowed by ACL"},
      {"window.set_size", {{"value", {{"width", 10}, {"height", 10}}}}, false,
       "Command window.set_size not allowed by ACL"},
      {"window.close", json::object(), false, "Command window.close not allowed by ACL"},
      {"log.log", {{"level", 3}, {"message", "hi"}}, false, "Command log.log not allowed by ACL"},
      {"event.listen", {{"event", "bad event!"}, {"handler", 1}}, false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.cmd, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.cmd << " " << r.value;
    // A null expected value means only success or failure is compared.
    if (!c.value.is_null()) {
      EXPECT_EQ(r.value, c.value) << c.cmd;
    }
  }
  // The denied close must not have closed the window.
  EXPECT_TRUE(shell_->window_open());
}

TEST_F(ShellWindow, OpenerOpensOnlyItsUrlScope) {
  struct Case {
    std::string url;
    bool accepted;
  };
  // https, http and mailto are inside the opener's scope; file, javascript and ftp are refused.
  const Case cases[] = {
      {"https://example.com/dashboard?site=1", true},
      {"http://example.com/", true},
      {"mailto:someone@example.com", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
  };
  std::vector<std::string> expected_launches;
  for (const auto& c : cases) {
    auto r = invoke("opener.open_url", {{"url", c.url}});
    EXPECT_EQ(r.ok, c.accepted) << c.url << " " << r.value;
    if (c.accepted) {
      expected_launches.push_back(c.url);
    } else {
      EXPECT_EQ(r.value, "Not allowed to open url " + c.url);
    }
  }
  // Refused URLs never reach the launcher, and accepted ones arrive in request order.
  EXPECT_EQ(launched_.urls, expected_launches);
}

TEST_F(ShellWindow, MainFrameStaysOnTheApplicationOrigin) {
  // Each navigation out of the origin is refused, so the frame stays on the app's root.
  for (const char* target : {"https://example.com/", "file:///etc/hostname", "data:text/html,<p>x</p>"}) {
    page(std::string("location.href = ") + json(target).dump() + "; return null;");
    // Enough time for an unblocked navigation to change the URI before it is read.
    spin_for(std::chrono::milliseconds(300));
    EXPECT_STREQ(webkit_web_view_get_uri(shell_->web_view()), "quillmetric://localhost/") << target;
  }
  // A script cannot send the user elsewhere through a link either; only the user's own
  // clicks reach the system browser.
  page("const a = document.createElement('a'); a.href = 'https://example.org/'; a.target = '_blank';"
       "document.body.appendChild(a); a.click(); a.remove(); return null;");
  spin_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(launched_.urls.empty());
  // In-app addresses still load the front end, whatever their path or query holds.
  for (const char* path : {"/settings", "/sites/a%20b?range=7d", "/50%zz", "/reports?q=100%", "/index#%zz"}) {
    auto r = page(std::string("const r = await fetch(") + json(path).dump() +
                  "); return [r.status, r.headers.get('content-type'), (await r.text()).includes('id=\"root\"')];");
    EXPECT_EQ(r.value, json::parse(R"([200, "text/html", true])")) << path;
  }
  // The bridge still answers after the refused navigations.
  EXPECT_TRUE(invoke("get_settings", json::object()).ok);
}

// Clicks the way a user does, through the X server.
void click_at(GtkWidget* widget, int x, int y) {
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &origin_x, &origin_y);
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  click_on_screen(origin_x + allocation.x + x, origin_y + allocation.y + y);
}

TEST_F(ShellWindow, UserClicksOnOutsideLinksGoToTheSystemBrowser) {
  // Two fixed 40-pixel-high links at top 20 and 80. A click at y 40 hits the _blank link and one
  // at y 100 hits the same-frame link.
  page("for (const [id, href, target, top] of [['blank', 'https://example.org/new', '_blank', 20],"
       "                                        ['same', 'https://example.org/same', '', 80]]) {"
       "  const a = document.createElement('a'); a.id = id; a.href = href; if (target) a.target = target;"
       "  a.textContent = id; a.style.cssText = `position:fixed;left:20px;top:${top}px;width:160px;height:40px;"
       "display:block;background:#111;z-index:10`; document.body.appendChild(a); }"
       "return null;");
  // Gives the page a moment to lay the links out before the X server clicks.
  spin_for(std::chrono::milliseconds(100));
  click_at(GTK_WIDGET(shell_->web_view()), 60, 40);
  // Each real click must launch exactly one URL, so the test waits for the count before clicking
  // again.
  ASSERT_TRUE(spin_until([] { return launched_.urls.size() == 1; }, kBusyWait));
  click_at(GTK_WIDGET(shell_->web_view()), 60, 100);
  ASSERT_TRUE(spin_until([] { return launched_.urls.size() == 2; }, kBusyWait));
  EXPECT_EQ(launched_.urls, (std::vector<std::string>{"https://example.org/new", "https://example.org/same"}));
  // Neither link navigated the frame itself.
  EXPECT_STREQ(webkit_web_view_get_uri(shell_->web_view()), "quillmetric://localhost/");
  page("document.getElementById('blank').remove(); document.getElementById('same').remove(); return null;");
}

TEST_F(ShellWindow, DragRegionDoublePressAsksToMaximiseOnlyOnTheRegionItself) {
  GtkWidget* view = GTK_WIDGET(shell_->web_view());
  // A 400 by 60 region at top 160 with a child covering x 300 to 400. Clicks at y 190 fall inside
  // both. Each mousedown's click count (e.detail) is recorded.
  page("const region = document.createElement('header'); region.id = 'region';"
       "region.setAttribute('" + std::string(qm::shell::kDragRegionAttribute) + "', '');"
       "region.style.cssText = 'position:fixed;left:0;top:160px;width:400px;height:60px;display:block;"
       "background:#222;z-index:10';"
       "const child = document.createElement('span');"
       "child.style.cssText = 'position:absolute;left:300px;top:0;width:100px;height:60px;display:block;"
       "background:#555';"
       "region.appendChild(child); document.body.appendChild(region);"
       "window.__presses = []; document.addEventListener('mousedown', (e) => window.__presses.push(e.detail));"
       "return null;");
  spin_for(std::chrono::milliseconds(100));
  // Counts maximize requests sent to the window from here on.
  qm::test::MaximizeRequestWatch watch(shell_->window());
  ASSERT_EQ(watch.count(), 0);
  auto presses = [] { return page("return window.__presses;").value; };

  // Waiting for the single press's record keeps it from pairing with the next presses into a
  // double press.
  click_at(view, 50, 190);  // one press on the region: a move request, which the grants refuse
  ASSERT_TRUE(spin_until([&] { return presses().size() == 1; }, kBusyWait));
  click_at(view, 350, 190);  // a double press on a child of the region
  click_at(view, 350, 190);
  ASSERT_TRUE(spin_until([&] { return presses().size() == 3; }, kBusyWait));
  // Time for a late maximize request from the child's double press to show up.
  spin_for(std::chrono::milliseconds(300));
  EXPECT_EQ(watch.count(), 0);

  click_at(view, 150, 190);  // a double press on the region itself
  click_at(view, 150, 190);
  ASSERT_TRUE(spin_until([&] { return presses().size() == 5; }, kBusyWait));
  // One single press, then two pairs, each counting 1 then 2.
  EXPECT_EQ(presses(), json::parse("[1, 1, 2, 1, 2]"));
  EXPECT_TRUE(spin_until([&] { return watch.count() == 1; }, kBusyWait));
  // Checks that the one double press on the region does not cause a second request.
  spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(watch.count(), 1);
  EXPECT_STREQ(webkit_web_view_get_uri(shell_->web_view()), "quillmetric://localhost/");
  page("document.getElementById('region').remove(); return null;");
}

TEST_F(ShellWindow, DesktopServicesResolveFoldersAndFallBack) {
  qm::AppHandle& handle = shell_->handle();
  const fs::path home = g_get_home_dir();
  // Home sits beside the data and state folders under the scratch root, so its parent is that
  // root.
  const fs::path root = home.parent_path();
  EXPECT_EQ(handle.app_data_dir().value(), root / "data" / "com.quillmetric.app");
  EXPECT_EQ(handle.app_log_dir().value(), root / "state" / "com.quillmetric.app" / "logs");
  // With no Downloads folder configured, the answer falls back to home.
  EXPECT_EQ(handle.downloads_dir().value(), home);  // no Downloads folder is configured here

  // No file manager on this bus: revealing opens the folder instead.
  const fs::path file = home / "report.csv";
  std::ofstream(file) << "a,b\n";
  ASSERT_TRUE(handle.reveal_file(file).has_value());
  // Without a file manager on the bus, the shell launches the file's folder as a file URI.
  EXPECT_EQ(launched_.urls, std::vector<std::string>{"file://" + home.string()});
  // A missing file is refused before any launch.
  EXPECT_FALSE(handle.reveal_file(home / "missing.csv").has_value());
}

TEST_F(ShellWindow, RevealAsksTheFileManagerOnTheSessionBusToShowTheFile) {
  // A file manager of our own on this session bus, keeping what it was asked to show.
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
      "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
      "</method></interface></node>";
  struct Seen {
    std::vector<std::string> uris;
    bool owned = false;
  } seen;
  // Parses the interface description that the object below serves.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  ASSERT_NE(info, nullptr);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GDBusInterfaceVTable vtable{};
  // Unpacks the URI array and startup id, keeps every URI in Seen, and replies with no value.
  vtable.method_call = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    GVariantIter* items = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &items, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_loop(items, "&s", &uri)) static_cast<Seen*>(data)->uris.emplace_back(uri);
    g_variant_iter_free(items);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  };
  // The Seen record is handed to the callback as user data; it outlives the registration, which is
  // removed before the test ends.
  const guint object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                                         &vtable, &seen, nullptr, nullptr);
  // Only the name-acquired callback is given, and it sets owned.
  const guint name = g_bus_own_name_on_connection(
      bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Seen*>(data)->owned = true; }, nullptr, &seen,
      nullptr);
  // Calls to the name reach this object only after the bus grants ownership.
  ASSERT_TRUE(spin_until([&] { return seen.owned; }, kBusyWait));

  // A space and a non-ASCII letter in the name check how the URI is escaped.
  const fs::path file = fs::path(g_get_home_dir()) / "my report \u00fc.csv";
  std::ofstream(file) << "a,b\n";
  // The shell asks from a worker thread, as an export does, while this thread serves the bus.
  auto revealed = std::async(std::launch::async, [&] { return shell_->handle().reveal_file(file); });
  ASSERT_TRUE(spin_until([&] { return revealed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                         kBusyWait));
  EXPECT_TRUE(revealed.get().has_value());
  // The space becomes %20 and ü becomes its UTF-8 bytes %C3%BC.
  EXPECT_EQ(seen.uris, std::vector<std::string>{"file://" + file.parent_path().string() + "/my%20report%20%C3%BC.csv"});
  // The file manager answered, so no folder was launched as a fallback.
  EXPECT_TRUE(launched_.urls.empty());

  // Tears down in reverse of setup: the name, the object, the description, the connection.
  g_bus_unown_name(name);
  g_dbus_connection_unregister_object(bus, object);
  g_dbus_node_info_unref(info);
  g_object_unref(bus);
}

TEST_F(ShellWindow, ToolkitRecordsLandInTheLogFileUnderTheirDomain) {
  const fs::path dir = fs::path(g_get_home_dir()) / "logs";
  // Logs go under the scratch home; later tests must not write here, so logging is reset before
  // the checks.
  ASSERT_TRUE(qm::init_logging(dir).has_value());
  qm::shell::route_glib_logs();
  g_log("Gtk", G_LOG_LEVEL_WARNING, "a toolkit warning %d", 7);
  g_log("WebKit", G_LOG_LEVEL_DEBUG, "below the file's level");
  // Read before reset_logging, while the file is still the one being written.
  std::ifstream in(dir / std::string(qm::kLogFileName));
  std::stringstream text;
  text << in.rdbuf();
  qm::reset_logging();
  // The record carries the GLib domain and the level in brackets.
  EXPECT_NE(text.str().find("][Gtk][WARN] a toolkit warning 7\n"), std::string::npos) << text.str();
  // The debug record is below the file's level and must not be written.
  EXPECT_EQ(text.str().find("below the file's level"), std::string::npos);
}

TEST_F(ShellWindow, NotificationsReachTheDesktopDaemon) {
  // A real notification daemon on this session bus that writes out what it receives.
  const fs::path out = fs::path(g_get_home_dir()) / "notifications.txt";
  // exec makes the daemon replace the shell, so the spawned pid is the daemon itself and the
  // SIGTERM below reaches it.
  const std::string command = "exec dunst -print > '" + out.string() + "' 2>/dev/null";
  gchar* argv[] = {const_cast<gchar*>("/bin/sh"), const_cast<gchar*>("-c"), const_cast<gchar*>(command.c_str()), nullptr};
  GPid daemon = 0;
  // The child is not reaped automatically, so the waitpid below can collect it.
  ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &daemon, nullptr));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // Polls the bus until the daemon owns the notification name, with a one-second timeout per call.
  const bool owned = spin_until([&] {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    gboolean has = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    return has == TRUE;
  });
  g_object_unref(bus);
  ASSERT_TRUE(owned) << "the notification daemon did not start";

  // Starts as an error, so a thread that never assigns it shows "not run".
  std::expected<void, std::string> shown = std::unexpected(std::string("not run"));
  // Sent from another thread, as background work would send it.
  std::thread([&] { shown = shell_->handle().show_notification("Traffic spike", "example.com: 120 visitors"); }).join();
  EXPECT_TRUE(shown.has_value()) << shown.error();
  auto received = [&] {
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // The daemon writes asynchronously, so the file is re-read until it holds the summary, body and
  // app name.
  EXPECT_TRUE(spin_until([&] {
    const std::string text = received();
    return text.find("summary: 'Traffic spike'") != std::string::npos &&
           text.find("body: 'example.com: 120 visitors'") != std::string::npos &&
           text.find("appname: 'Quillmetric'") != std::string::npos;
  }, kBusyWait)) << received();
  // Stops the daemon, reaps it, then releases the pid handle.
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  g_spawn_close_pid(daemon);
}

// ---- local storage across restarts: each phase runs in a process of its own --------------

int run_phase(const std::string& phase, const fs::path& root) {
  // The folders must be set before gtk_init, because GLib reads them once.
  use_scratch_folders(root);
  gtk_init(nullptr, nullptr);
  Launched launched;
  auto shell = open_shell(launched);
  if (!shell || !wait_for_front_end(shell->web_view())) return 3;
  if (phase == "write") {
    auto r = run_in_page(shell->web_view(), "localStorage.setItem('quillmetric-ui-state', 'kept'); return 'ok';");
    if (!r || r->value != "ok") return 4;
    // Gives the web process time to store the value before the shell is destroyed on return. The
    // read phase depends on it.
    spin_for(std::chrono::milliseconds(200));
    return 0;
  }
  auto r = run_in_page(shell->web_view(), "return localStorage.getItem('quillmetric-ui-state');");
  return (r && r->value == "kept") ? 0 : 5;
}

TEST(ShellRestart, LocalStorageSurvivesARestartWithTheSameDataFolder) {
  // Named by pid and shared by both phases, so the second process finds the first one's data
  // folder.
  const fs::path root = fs::temp_directory_path() / ("qm-restart-" + std::to_string(getpid()));
  fs::remove_all(root);
  // Re-runs this same executable in phase mode and waits for it, returning 0 on a clean exit or
  // the raw wait status otherwise.
  auto run = [&](const char* phase) {
    gchar* argv[] = {const_cast<gchar*>("/proc/self/exe"), const_cast<gchar*>("--phase"), const_cast<gchar*>(phase),
                     const_cast<gchar*>(root.c_str()), nullptr};
    gint status = -1;
    GError* error = nullptr;
    // Resolves the link to the executable's real path, used as argv[0] in place of the placeholder
    // above.
    gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
    argv[0] = exe;
    const bool spawned = g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr,
                                      &status, &error);
    g_free(exe);
    if (!spawned) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return -1;
    }
    return g_spawn_check_wait_status(status, nullptr) ? 0 : status;
  };
  // Write must run before read; the read succeeds only if the value outlived the first process.
  EXPECT_EQ(run("write"), 0);
  EXPECT_EQ(run("read"), 0);
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  // A phase run skips the test framework and exits with the phase's code.
  if (argc == 4 && std::string_view(argv[1]) == "--phase") return run_phase(argv[2], argv[3]);
  const fs::path root = fs::temp_directory_path() / ("qm-shell-test-" + std::to_string(getpid()));
  // Done before gtk_init, so GLib and WebKit use the scratch tree for the whole run.
  use_scratch_folders(root);
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing after the tests have run.
  fs::remove_all(root, ec);
  return result;
}

TEST_F(ShellWindow, OnboardingFormDrawsTheCatalogueInTheRealWindow) {
  // pushState alone does not re-render. The popstate event makes the client router draw the route
  // without a reload.
  page("history.pushState({}, '', '/onboarding'); dispatchEvent(new PopStateEvent('popstate')); return null;");
  ASSERT_TRUE(spin_until([&] {
    // The provider button stays disabled until the catalogue is ready, so the test waits for it to
    // become enabled.
    return page("const b = document.getElementById('account-provider'); return !!b && !b.disabled;").value == true;
  }));
  page("document.getElementById('account-provider').click(); return null;");
  ASSERT_TRUE(spin_until([&] { return page("return !!document.getElementById('account-provider-options');").value == true; }));
  auto names = page(
      "return [...document.querySelectorAll('#account-provider-options [role=option]')].map((o) => o.textContent);");
  ASSERT_TRUE(names.ok) << names.value;
  // The catalogue's three providers, in this order.
  EXPECT_EQ(names.value, json::parse(R"(["Clicky", "Umami", "Matomo"])"));
  page("document.querySelector('#account-provider-options button').click(); return null;");
  ASSERT_TRUE(spin_until([&] { return page("return !!document.getElementById('account-sitekey');").value == true; }));
  auto form = page(
      "return [document.getElementById('account-sitekey').type, document.getElementById('account-label').placeholder,"
      "  document.querySelector('button[type=submit]').disabled, document.querySelector('button[type=submit]').textContent];");
  // The site key is a password field, and submit stays disabled until the form is filled.
  EXPECT_EQ(form.value, json::parse(R"(["password", "e.g. Personal Clicky", true, "Connect account"])"));
  EXPECT_TRUE(save_snapshot(shell_->web_view(), QM_SCREENSHOT_DIR "/shell-onboarding.png"));
  // Returns home, so later tests start on "/".
  page("history.pushState({}, '', '/'); dispatchEvent(new PopStateEvent('popstate')); return null;");
  EXPECT_TRUE(spin_until([&] { return page("return document.querySelector('main h1')?.textContent;").value == "Sites"; }));
}
