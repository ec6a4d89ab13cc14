#pragma once
// Drives a real web view from a test: runs script in the page and spins the main loop until
// the answer arrives. Main thread only.
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace qm::test {

using namespace std::chrono_literals;

// Iterates the default main context until `done` holds or `timeout` passes.
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Blocks in the loop until something happens; the tick bounds how late the deadline is seen.
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      met = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return met;
}

// Lets pending main-loop work run for `span`.
inline void spin_for(std::chrono::milliseconds span) {
  spin_until([] { return false; }, span);
}

// The settled outcome of an async function body run in the page: the resolved value, or the
// rejection value as it arrived (Error objects become {"name","message"}).
struct Settled {
  bool ok = false;
  nlohmann::json value;
};

// Runs `body` as the body of an async function in the page's main world.
inline std::expected<Settled, std::string> run_in_page(WebKitWebView* view, const std::string& body,
                                                       std::chrono::milliseconds timeout = 60s) {
  const std::string wrapped =
      "try { return JSON.stringify({ ok: true, value: await (async () => {" + body +
      "})() ?? null }); } catch (e) { return JSON.stringify({ ok: false, value: e instanceof Error ? "
      "{ name: e.name, message: e.message } : (e ?? null) }); }";
  struct State {
    bool done = false;
    std::string text;
    std::string error;
  } state;
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          gchar* text = jsc_value_to_string(value);
          s->text = text;
          g_free(text);
          g_object_unref(value);
        } else {
          s->error = error ? error->message : "script failed";
          if (error) g_error_free(error);
        }
        s->done = true;
      },
      &state);
  if (!spin_until([&] { return state.done; }, timeout)) {
    // The callback still points at `state`: keep spinning until WebKit lets go of it.
    spin_until([&] { return state.done; }, 120s);
    return std::unexpected(std::string("timed out"));
  }
  if (!state.error.empty()) return std::unexpected(state.error);
  auto parsed = nlohmann::json::parse(state.text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected("unexpected answer " + state.text);
  return Settled{parsed["ok"].get<bool>(), parsed["value"]};
}

// Waits until the front end has drawn its first page: the overview's heading inside the frame,
// and the sites sidebar with the list it read through the bridge.
inline bool wait_for_front_end(WebKitWebView* view, std::chrono::milliseconds timeout = 120s) {
  return spin_until(
      [&] {
        auto r = run_in_page(
            view,
            "const h = document.querySelector('main h1');"
            "const nav = document.querySelector('nav[aria-label=Sites]');"
            "return !!h && h.textContent === 'Sites' && !!nav && !nav.querySelector('[data-skeleton]') &&"
            "  !!nav.querySelector('p, li');");
        return r && r->ok && r->value == true;
      },
      timeout);
}

// Writes what the view shows into a PNG file; false when the snapshot failed.
inline bool save_snapshot(WebKitWebView* view, const std::string& file, std::chrono::milliseconds timeout = 60s) {
  struct State {
    bool done = false;
    bool ok = false;
    std::string file;
  } state{false, false, file};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (surface) {
          s->ok = cairo_surface_write_to_png(surface, s->file.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        s->done = true;
      },
      &state);
  if (!spin_until([&] { return state.done; }, timeout)) {
    spin_until([&] { return state.done; }, 120s);
    return false;
  }
  return state.ok;
}

}  // namespace qm::test
