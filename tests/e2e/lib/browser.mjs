// Debian's Chromium driven by playwright-core; never a downloaded browser.
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium, chromiumPath, outputDir } from './env.mjs';

export const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function openBrowser() {
  const userDataDir = await fs.mkdtemp(path.join(os.tmpdir(), 'tarvine-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumFlags,
    viewport: { width: 1100, height: 680 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  return {
    context,
    page,
    problems,
    async close() {
      await context.close();
      await fs.rm(userDataDir, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name, { settle = true } = {}) {
  await fs.mkdir(outputDir, { recursive: true });
  const file = path.join(outputDir, `${name}.png`);
  // Let entrances and fades end (the backdrop's endless drift aside), so the
  // picture shows the state rather than a frame of its transition.
  if (settle) {
    await page.evaluate(() =>
      Promise.all(
        document
          .getAnimations()
          .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
          .map((a) => a.finished.catch(() => {})),
      ),
    );
  }
  await page.screenshot({ path: file });
  return file;
}

// Records every text an element matching `selector` shows, in order, so a
// stage that lasts a few milliseconds is still seen.
export async function recordTexts(page, selector) {
  await page.evaluate((sel) => {
    const seen = [];
    window.__seenTexts = window.__seenTexts ?? {};
    window.__seenTexts[sel] = seen;
    const note = () => {
      for (const el of document.querySelectorAll(sel)) {
        const t = el.textContent.trim();
        if (t && seen[seen.length - 1] !== t) seen.push(t);
      }
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    note();
  }, selector);
  return () => page.evaluate((sel) => [...window.__seenTexts[sel]], selector);
}
