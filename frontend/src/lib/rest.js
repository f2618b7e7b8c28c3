// Ambient motion (the play view's drifting backdrop, the action button's glow)
// makes the web view draw every frame, and where it draws without a GPU each
// frame is a full repaint. The motion therefore runs while someone is there to
// see it: it comes to rest REST_AFTER_MS after the last input or news from the
// service, and at once when the page is hidden; at rest it holds where it is.
// Rest is marked by the attribute data-rest on the root element, which the
// animated parts' styles read.
export const REST_AFTER_MS = 20000;

const INPUT = ['pointermove', 'pointerdown', 'keydown', 'wheel', 'focus'];

export function watchForRest({ root = document.documentElement, restAfterMs = REST_AFTER_MS } = {}) {
  let timer = null;

  const rest = () => {
    timer = null;
    root.setAttribute('data-rest', '');
  };
  const wake = () => {
    if (timer !== null) clearTimeout(timer);
    if (document.hidden) {
      timer = null;
      root.setAttribute('data-rest', '');
      return;
    }
    root.removeAttribute('data-rest');
    timer = setTimeout(rest, restAfterMs);
  };

  for (const name of INPUT) window.addEventListener(name, wake, { capture: true, passive: true });
  document.addEventListener('visibilitychange', wake);
  wake();

  return {
    wake,
    stop() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      for (const name of INPUT) window.removeEventListener(name, wake, { capture: true });
      document.removeEventListener('visibilitychange', wake);
      root.removeAttribute('data-rest');
    },
  };
}
