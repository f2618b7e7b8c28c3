// Measures the built page (frontend/dist) in Debian's Chromium:
//  - size of its script, stylesheet and font files;
//  - time to first paint and first contentful paint;
//  - what ten download progress events a second cost: layouts and style
//    recalculations per event, and which elements each layout started from.
// The page talks to a small stand-in service here (files, calls, events), so
// the numbers are the page's own. Run: npm run build && npm run measure
import fs from 'node:fs/promises';
import path from 'node:path';
import { dist, openPage } from './stand-in.mjs';

const RUNS = 7;
const EVENTS = 50;

async function sizes() {
  const files = await fs.readdir(path.join(dist, 'assets'));
  const total = { script: 0, stylesheet: 0, font: 0 };
  const rows = [];
  for (const f of files) {
    const { size } = await fs.stat(path.join(dist, 'assets', f));
    const kind = f.endsWith('.js') ? 'script' : f.endsWith('.css') ? 'stylesheet' : 'font';
    total[kind] += size;
    rows.push([f, size]);
  }
  return { total, rows };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const { total, rows } = await sizes();
  console.log('page files (bytes):');
  for (const [f, s] of rows.sort((a, b) => b[1] - a[1])) console.log(`  ${String(s).padStart(8)}  ${f}`);
  console.log(`  script ${total.script}, stylesheet ${total.stylesheet}, fonts ${total.font}`);

  const { emit, url, page, close } = await openPage('measure');
  try {
    const base = [];
    for (let i = 0; i < RUNS; i++) {
      await page.goto(url.replace('/?', '/baseline?'), { waitUntil: 'load' });
      await page.waitForFunction(() => performance.getEntriesByType('paint').length > 0);
      base.push(await page.evaluate(() => performance.getEntriesByType('paint')[0].startTime));
    }
    const fp = [];
    const fcp = [];
    for (let i = 0; i < RUNS; i++) {
      // a fresh navigation each time, files from the memory cache after the first
      await page.goto(url, { waitUntil: 'load' });
      await page.locator('.btn-play').waitFor();
      await page.waitForFunction(() => performance.getEntriesByType('paint').length >= 2);
      const paints = await page.evaluate(() =>
        Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime])),
      );
      fp.push(paints['first-paint']);
      fcp.push(paints['first-contentful-paint']);
    }
    console.log(
      `first paint: median ${median(fp).toFixed(1)} ms, first contentful paint: median ${median(fcp).toFixed(1)} ms ` +
        `(${RUNS} loads); a one-line page in the same browser: ${median(base).toFixed(1)} ms, ` +
        `ratio ${(median(fp) / median(base)).toFixed(2)}`,
    );

    // Ten progress events a second during a download.
    await page.locator('.btn-play .btn-word', { hasText: 'DOWNLOAD' }).waitFor();
    await page.locator('.btn-play').click();
    await page.waitForTimeout(1500); // entrance motion and the panel's fade settle first
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    await cdp.send('DOM.enable');
    const metrics = async () =>
      Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const traceEvents = [];
    cdp.on('Tracing.dataCollected', (e) => traceEvents.push(...e.value));
    const traced = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
    await cdp.send('Tracing.start', { categories: process.env.MEASURE_DEBUG ? 'devtools.timeline,disabled-by-default-devtools.timeline.invalidationTracking' : 'devtools.timeline', transferMode: 'ReportEvents' });
    const before = await metrics();
    const size = 2147483648;
    for (let i = 1; i <= EVENTS; i++) {
      const done = Math.round((size * i) / (EVENTS + 10));
      emit('download:progress', { stage: 'downloading', bytesDownloaded: done, totalBytes: size, percent: (done / size) * 100, speed: 48e6 + i * 1000 });
      await new Promise((r) => setTimeout(r, 100));
    }
    await page.waitForTimeout(500);
    const after = await metrics();
    await cdp.send('Tracing.end');
    await traced;

    const delta = (k) => after[k] - before[k];
    console.log(
      `${EVENTS} progress events at 10/s: ${delta('LayoutCount')} layouts (${(delta('LayoutCount') / EVENTS).toFixed(2)} per event), ` +
        `${delta('RecalcStyleCount')} style recalculations (${(delta('RecalcStyleCount') / EVENTS).toFixed(2)} per event), ` +
        `layout time ${(delta('LayoutDuration') * 1000).toFixed(1)} ms, style time ${(delta('RecalcStyleDuration') * 1000).toFixed(1)} ms`,
    );

    // Where each layout started, and how much of the page it touched.
    const layouts = traceEvents.filter((e) => e.name === 'Layout' && e.ph === 'X' || e.name === 'Layout' && e.ph === 'B');
    const ends = traceEvents.filter((e) => e.name === 'Layout' && e.ph === 'E');
    const roots = new Map();
    let dirty = 0;
    let totalObjects = 0;
    for (const e of layouts) {
      dirty += e.args?.beginData?.dirtyObjects ?? 0;
      totalObjects = Math.max(totalObjects, e.args?.beginData?.totalObjects ?? 0);
    }
    for (const e of [...layouts, ...ends]) {
      const id = e.args?.endData?.rootNode ?? e.args?.endData?.layoutRoots?.[0]?.nodeId;
      if (id === undefined) continue;
      let label = `node ${id}`;
      try {
        const { node } = await cdp.send('DOM.describeNode', { backendNodeId: id });
        const cls = node.attributes?.[node.attributes.indexOf('class') + 1] ?? '';
        label = `${node.nodeName.toLowerCase()}${cls ? '.' + cls.split(' ').filter((c) => !c.startsWith('svelte-')).join('.') : ''}`;
      } catch {
        // node gone
      }
      roots.set(label, (roots.get(label) ?? 0) + 1);
    }
    if (process.env.MEASURE_DEBUG) {
      const inval = new Map();
      for (const e of traceEvents.filter((e) => e.name === 'InvalidateLayout' || e.name === 'LayoutInvalidationTracking')) {
        const d = e.args?.data ?? {};
        const key = `${e.name} ${d.nodeName ?? ''} ${d.reason ?? ''} ${(d.stackTrace?.[0]?.functionName) ?? ''}`;
        inval.set(key, (inval.get(key) ?? 0) + 1);
      }
      console.log(Object.fromEntries(inval));
    }
    console.log(`layout objects re-laid per layout: ${(dirty / Math.max(layouts.length, 1)).toFixed(1)} of ${totalObjects}`);
    console.log('layout roots:', Object.fromEntries(roots));
  } finally {
    await close();
  }
}

await main();
