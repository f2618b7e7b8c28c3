// Scripts a window adds to the page before it loads, and the name of the
// script message handler the page's bridge posts to. Both window backends use
// these, so the page sees the same bridge on every platform.
#pragma once

namespace shell {

inline constexpr const char* kMessageHandlerName = "tarvine";

// Watches for a primary-button press on an element whose inherited custom
// property --tarvine-drag is "drag" ("nodrag" excludes), and on the first move
// with the button still down asks the shell to move the window.
inline constexpr const char* kDragScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarvine;
  if (!handler) return;
  let armed = false;
  window.addEventListener('mousedown', (e) => {
    armed = false;
    if (e.button !== 0 || e.detail > 1) return;
    const el = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
    if (!el) return;
    armed = getComputedStyle(el).getPropertyValue('--tarvine-drag').trim() === 'drag';
  }, true);
  window.addEventListener('mousemove', (e) => {
    if (!armed) return;
    armed = false;
    if (e.buttons & 1) handler.postMessage(JSON.stringify({ drag: true })).catch(() => {});
  }, true);
  window.addEventListener('mouseup', () => { armed = false; }, true);
})();)JS";

// For a web view with no documented switch for its context menu: a right-click
// anywhere in the page opens none.
inline constexpr const char* kNoContextMenuScript =
    R"JS(window.addEventListener('contextmenu', (e) => e.preventDefault(), true);)JS";

}  // namespace shell
