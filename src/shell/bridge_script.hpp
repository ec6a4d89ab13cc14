#pragma once
// The script the shell injects into its own pages before any of theirs runs: one frozen
// bridge object carrying requests over the web view's message handler and events back in,
// and the window drag region: a press on an element that itself carries the attribute below
// (its children do not count) asks to move the window, a double press to toggle maximising.
// Each request passes the capability check like any other; a refusal is ignored.
namespace qm::shell {

inline constexpr const char* kMessageHandlerName = "quillmetric";
inline constexpr const char* kDragRegionAttribute = "data-qm-drag-region";

inline constexpr const char* kBridgeScript = R"JS((() => {
  "use strict";
  if (window.__quillmetricBridge) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmetric;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const callbacks = new Map();
  let nextCallback = 1;
  const bridge = Object.freeze({
    invoke(cmd, args) {
      let message;
      try {
        message = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (error) {
        return Promise.reject(String(error));
      }
      return post(message).then((reply) => {
        const envelope = parse(reply);
        if (envelope.ok) return envelope.value;
        throw envelope.error;
      });
    },
    registerCallback(fn) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    deliver(id, message) {
      const fn = callbacks.get(id);
      if (fn) fn(parse(message));
    },
  });
  Object.defineProperty(window, "__quillmetricBridge", {
    value: bridge,
    writable: false,
    configurable: false,
    enumerable: false,
  });
  document.addEventListener("mousedown", (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute("data-qm-drag-region")) return;
    const request = event.detail === 2 ? "window.internal_toggle_maximize" : "window.start_dragging";
    bridge.invoke(request, {}).catch(() => {});
  });
})();
)JS";

}  // namespace qm::shell
