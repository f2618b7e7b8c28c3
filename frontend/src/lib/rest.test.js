import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { REST_AFTER_MS, watchForRest } from './rest.js';

let hidden = false;
let watch = null;
const resting = () => document.documentElement.hasAttribute('data-rest');

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  hidden = false;
  vi.spyOn(document, 'hidden', 'get').mockImplementation(() => hidden);
  watch = watchForRest();
});
afterEach(() => {
  watch.stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

test('moves at first, rests after the quiet time, and any input or news wakes it for as long again', async () => {
  expect(resting()).toBe(false);
  await vi.advanceTimersByTimeAsync(REST_AFTER_MS - 1);
  expect(resting()).toBe(false);
  await vi.advanceTimersByTimeAsync(1);
  expect(resting()).toBe(true);

  // [what happens, how]
  for (const [what, wake] of [
    ['pointer moved', () => window.dispatchEvent(new Event('pointermove'))],
    ['key pressed', () => window.dispatchEvent(new KeyboardEvent('keydown'))],
    ['news from the service', () => watch.wake()],
  ]) {
    wake();
    expect(resting(), what).toBe(false);
    await vi.advanceTimersByTimeAsync(REST_AFTER_MS - 1);
    wake(); // the quiet time starts again
    await vi.advanceTimersByTimeAsync(REST_AFTER_MS - 1);
    expect(resting(), what).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(resting(), what).toBe(true);
  }
});

test('a hidden page rests at once, and input while hidden does not wake it; shown again, it moves', async () => {
  hidden = true;
  document.dispatchEvent(new Event('visibilitychange'));
  expect(resting()).toBe(true);
  watch.wake();
  expect(resting()).toBe(true);
  hidden = false;
  document.dispatchEvent(new Event('visibilitychange'));
  expect(resting()).toBe(false);
});

test('stopping leaves the page moving and no longer listening', async () => {
  await vi.advanceTimersByTimeAsync(REST_AFTER_MS);
  watch.stop();
  expect(resting()).toBe(false);
  window.dispatchEvent(new Event('pointermove'));
  await vi.advanceTimersByTimeAsync(REST_AFTER_MS);
  expect(resting()).toBe(false);
  watch = watchForRest(); // for afterEach
});
