// The shell's fixed configuration and the thread that builds it (GUI-free).
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shell/context.hpp"

using namespace qm::shell;

TEST(ShellContext, CarriesTheWindowVersionPolicyAndGrants) {
  // Builds from the embedded assets and checks each fixed value the shell depends on.
  const ShellContext ctx = build_shell_context(qm::assets::embedded_assets());
  const WindowConfig& w = ctx.config.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quillmetric");
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1280, 860, 900, 600));
  EXPECT_TRUE(w.resizable && w.decorations);
  EXPECT_EQ(ctx.config.identifier, "com.quillmetric.app");
  EXPECT_EQ(ctx.config.version.text, "3.0.1");
  EXPECT_EQ(std::tie(ctx.config.version.major, ctx.config.version.minor, ctx.config.version.patch),
            std::make_tuple(3u, 0u, 1u));
  EXPECT_EQ(ctx.config.csp, qm::assets::kProductionPolicy);
  EXPECT_EQ(ctx.permissions.windows, std::vector<std::string>{"main"});
  EXPECT_FALSE(ctx.window_icon_png.empty());
}

namespace {

// "a b; c d" -> {{"a", "b"}, {"c", "d"}}, split exactly at "; ".
std::vector<std::pair<std::string, std::string>> directives(std::string_view policy) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!policy.empty()) {
    const size_t end = policy.find("; ");
    const std::string_view item = policy.substr(0, end);
    const size_t blank = item.find(' ');
    out.emplace_back(std::string(item.substr(0, blank)), std::string(item.substr(blank + 1)));
    // Skips the two characters of "; ". When none is left, the remaining text was the last
    // directive.
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 2);
  }
  return out;
}

}  // namespace

TEST(ShellContext, PoliciesHoldTheElevenDirectivesInOrder) {
  const ShellContext ctx = build_shell_context(qm::assets::embedded_assets());
  // A trailing ";" would end up inside the last directive's value and break the exact comparison.
  ASSERT_FALSE(ctx.config.csp.ends_with(";"));
  auto production = directives(ctx.config.csp);
  ASSERT_EQ(production.size(), 11u) << ctx.config.csp;
  // connect-src: 'self', the IPC scheme source, the IPC origin over plain http
  const std::string connect = production[6].second;
  EXPECT_EQ(production[6].first, "connect-src");
  EXPECT_TRUE(connect.starts_with("'self' ")) << connect;
  EXPECT_EQ(std::ranges::count(connect, ' '), 2) << connect;
  EXPECT_NE(connect.find(" http://"), std::string::npos) << connect;
  // With connect-src set to the same text in both lists, each policy can be compared with the one
  // expected list.
  production[6].second = "IPC";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"default-src", "'self'"},       {"script-src", "'self'"},     {"style-src", "'self' 'unsafe-inline'"},
      {"style-src-attr", "'unsafe-inline'"}, {"img-src", "'self' data:"}, {"font-src", "'self'"},
      {"connect-src", "IPC"},          {"object-src", "'none'"},     {"base-uri", "'self'"},
      {"form-action", "'none'"},       {"frame-ancestors", "'none'"},
  };
  EXPECT_EQ(production, expected);

  // The development policy: inline scripts, and the development server on port 1420.
  auto development = directives(ctx.config.dev_csp);
  ASSERT_EQ(development.size(), 11u) << ctx.config.dev_csp;
  EXPECT_EQ(development[1].second, "'self' 'unsafe-inline'");
  // The development connect-src is the production one with the development server's WebSocket and
  // http origins on port 1420 added.
  EXPECT_EQ(development[6].second, connect + " ws://localhost:1420 http://localhost:1420");
  development[1].second = "'self'";
  development[6].second = "IPC";
  EXPECT_EQ(development, expected);
  EXPECT_EQ(ctx.config.dev_url, "http://localhost:1420/");
}

namespace {

// Written by the builder on the context thread, and read only after generate_context_on_thread has
// returned.
size_t g_stack_size = 0;
std::string g_thread_name;

ShellContext inspect_thread(const qm::assets::AssetTable& assets) {
  pthread_attr_t attr;
  // Reads the stack size the running thread actually got, not the default for new threads.
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &g_stack_size);
  pthread_attr_destroy(&attr);
  // 16 bytes is the Linux limit for a thread name, terminator included; "shell-context" fits.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  g_thread_name = name;
  return build_shell_context(assets);
}

// Records the name the thread carries when the builder starts, and builds nothing.
std::vector<std::string> g_names_at_start;
ShellContext record_name(const qm::assets::AssetTable&) {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  g_names_at_start.emplace_back(name);
  return ShellContext{};
}

// Throws on the context thread to exercise the failure path.
ShellContext fail_to_build(const qm::assets::AssetTable&) { throw std::invalid_argument("bad compiled-in value"); }

}  // namespace

TEST(ShellContext, IsBuiltOnAThreadWithAnEightMebibyteStack) {
  // Shrink the default for new threads, so that only an explicit stack size passes.
  pthread_attr_t saved, small;
  pthread_getattr_default_np(&saved);
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 1 << 20);
  // New threads now default to 1 MiB, so a context thread that does not ask for its own size fails
  // the check below.
  pthread_setattr_default_np(&small);
  const ShellContext ctx = generate_context_on_thread(qm::assets::embedded_assets(), inspect_thread);
  // Restores the saved default so later tests get normal stacks.
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&small);
  pthread_attr_destroy(&saved);
  // A lower bound, since the system may round the requested size up.
  EXPECT_GE(g_stack_size, kContextThreadStack);
  EXPECT_EQ(g_thread_name, "shell-context");
  EXPECT_EQ(ctx.config.window.title, "Quillmetric");
}

TEST(ShellContext, TheThreadCarriesItsNameBeforeTheBuilderRuns) {
  // A name given from outside after the thread started can come too late; many short runs let
  // that show whenever the new thread gets to run first.
  g_names_at_start.clear();
  // 2000 runs make a late naming race likely to show up at least once.
  for (int i = 0; i < 2000; ++i) generate_context_on_thread(qm::assets::embedded_assets(), record_name);
  ASSERT_EQ(g_names_at_start.size(), 2000u);
  for (const auto& name : g_names_at_start) ASSERT_EQ(name, "shell-context");
}

TEST(ShellContextDeathTest, AFailureWhileBuildingEndsTheProcessWithCode101) {
  // The exit code must be 101 and stderr must be exactly this one line; the regex is anchored at
  // both ends.
  EXPECT_EXIT(generate_context_on_thread(qm::assets::embedded_assets(), fail_to_build),
              ::testing::ExitedWithCode(101), "^the generated shell context failed during its creation\n$");
}
