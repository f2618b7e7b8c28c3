// jsdom has no Web Animations; Svelte's transitions need element.animate to
// exist. This stand-in ends every animation on the next microtask, so an
// outgoing element leaves the DOM right after the change that removed it.
if (!Element.prototype.animate) {
  Element.prototype.animate = function animate() {
    const animation = {
      currentTime: 0,
      playState: 'running',
      effect: null,
      onfinish: null,
      cancel() {
        this.playState = 'idle';
      },
      finish() {},
    };
    queueMicrotask(() => {
      if (animation.playState !== 'running') return;
      animation.playState = 'finished';
      animation.onfinish?.();
    });
    return animation;
  };
}

// jsdom has no media queries either; svelte/motion asks for reduced motion.
if (!window.matchMedia) {
  window.matchMedia = (query) => ({
    media: query,
    matches: false,
    onchange: null,
    addEventListener() {},
    removeEventListener() {},
    addListener() {},
    removeListener() {},
    dispatchEvent: () => false,
  });
}
