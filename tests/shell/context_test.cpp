// The shell's fixed configuration and the thread that builds it (GUI-free).
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "shell/context.hpp"

using namespace qm::shell;

TEST(ShellContext, CarriesTheWindowVersionPolicyAndGrants) {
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

size_t g_stack_size = 0;
std::string g_thread_name;

ShellContext inspect_thread(const qm::assets::AssetTable& assets) {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &g_stack_size);
  pthread_attr_destroy(&attr);
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  g_thread_name = name;
  return build_shell_context(assets);
}

ShellContext fail_to_build(const qm::assets::AssetTable&) { throw std::invalid_argument("bad compiled-in value"); }

}  // namespace

TEST(ShellContext, IsBuiltOnAThreadWithAnEightMebibyteStack) {
  // Shrink the default for new threads, so that only an explicit stack size passes.
  pthread_attr_t saved, small;
  pthread_getattr_default_np(&saved);
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 1 << 20);
  pthread_setattr_default_np(&small);
  const ShellContext ctx = generate_context_on_thread(qm::assets::embedded_assets(), inspect_thread);
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&small);
  pthread_attr_destroy(&saved);
  EXPECT_GE(g_stack_size, kContextThreadStack);
  EXPECT_EQ(g_thread_name, "shell-context");
  EXPECT_EQ(ctx.config.window.title, "Quillmetric");
}

TEST(ShellContextDeathTest, AFailureWhileBuildingEndsTheProcessWithCode101) {
  EXPECT_EXIT(generate_context_on_thread(qm::assets::embedded_assets(), fail_to_build),
              ::testing::ExitedWithCode(101), "^the generated shell context failed during its creation\n$");
}
