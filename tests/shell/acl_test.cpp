// The main window's grants, expanded from the permission tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "shell/acl.hpp"

using namespace qm::shell::acl;

namespace {

// Resolved once per process in a function-local static, and shared by every test here.
const ResolvedPermissions& resolved() {
  static const ResolvedPermissions permissions = resolve_capability();
  return permissions;
}

}  // namespace

TEST(Capability, ExpandsTheDefaultSetsIntoCommandKeys) {
  const auto& p = resolved();
  // The count is pinned, so any change to the permission tables shows up here. The keys must also
  // come out sorted.
  EXPECT_EQ(p.allowed.size(), 131u);
  EXPECT_TRUE(std::ranges::is_sorted(p.allowed));
  EXPECT_TRUE(p.denied.empty());
  EXPECT_FALSE(p.app_permissions);
  EXPECT_EQ(p.windows, std::vector<std::string>{"main"});
  EXPECT_EQ(p.opener_allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(Capability, ChecksRequestsAgainstTheGrants) {
  struct Case {
    const char* key;
    const char* label;
    bool local;
    bool allowed;
  };
  // A grant depends on three things at once: the command key, the window label and whether the
  // request comes from a local page. An unknown key is refused like an ungranted one.
  const Case cases[] = {
      {"event.listen", "main", true, true},
      {"event.unlisten", "main", true, true},
      {"app.version", "main", true, true},
      {"opener.open_url", "main", true, true},
      {"opener.reveal_item_in_dir", "main", true, true},
      {"window.internal_toggle_maximize", "main", true, true},
      {"window.is_maximized", "main", true, true},
      {"notification.notify", "main", true, true},
      {"store.get", "main", true, true},
      {"window.start_dragging", "main", true, false},
      {"window.set_size", "main", true, false},
      {"window.close", "main", true, false},
      {"webview.create_webview_window", "main", true, false},
      {"app.app_hide", "main", true, false},
      {"log.log", "main", true, false},
      {"opener.open_path", "main", true, false},
      {"nothing.at_all", "main", true, false},
      {"event.listen", "other", true, false},  // another window has no grant
      {"event.listen", "main", false, false},  // nor has a remote page
  };
  for (const auto& c : cases) {
    auto r = check_command(resolved(), c.key, c.label, c.local);
    EXPECT_EQ(r.has_value(), c.allowed) << c.key << " " << c.label << " " << c.local;
    // The message is checked only for refused cases. It names the key exactly as requested.
    if (!c.allowed && !r) {
      EXPECT_EQ(r.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(Capability, OpenerScopeAllowsOnlyItsFourPatterns) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/x?y=1", true}, {"http://example.com", true}, {"mailto:a@example.com", true},
      {"tel:+441234", true},               {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"https:example.com", false},        {" https://example.com", false}, {"", false},
  };
  for (const auto& [url, ok] : cases) {
    auto r = check_open_url(resolved(), url);
    EXPECT_EQ(r.has_value(), ok) << url;
    if (!ok) {
      EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + url);
    }
  }
  // When a program is named, the refusal adds " with <program>" to the message.
  EXPECT_EQ(check_open_url(resolved(), "file:///bin/sh", "xterm").error(),
            "Not allowed to open url file:///bin/sh with xterm");
}

TEST(Capability, GlobMatchesAnyRunForAStar) {
  // A star matches any run of characters, including an empty one, as the "a*" and "*" cases show.
  // The whole string must match, so "a*c" rejects "abcd".
  EXPECT_TRUE(glob_match("a*c", "abbbc"));
  EXPECT_TRUE(glob_match("a*", "a"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "aXbYbZc"));
  EXPECT_FALSE(glob_match("a*c", "abcd"));
  EXPECT_FALSE(glob_match("abc", "ab"));
}
