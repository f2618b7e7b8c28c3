// Frame rate of the built page (frontend/dist) in Debian's Chromium without GPU
// help, measured with requestAnimationFrame timestamps:
//  - the play view at rest (backdrop and glow animating, nothing else);
//  - the play view during a download fed ten progress events a second;
//  - the same download with the backdrop removed, which shows what the
//    backdrop itself costs;
//  - the peer: an empty page in the same browser, whose frame rate is the
//    most this browser draws at all. Ratios are against it.
// Run: npm run build && node bench/frames.mjs        (MEASURE_SECONDS=10 by default)
import { flags, openPage } from './stand-in.mjs';

const SECONDS = Number(process.env.MEASURE_SECONDS ?? 10);
const SIZE = 2147483648;

// Collects frame timestamps in the page for `ms` milliseconds.
function recordFrames(page, ms) {
  return page.evaluate(
    (ms) =>
      new Promise((resolve) => {
        const stamps = [];
        const tick = (t) => {
          stamps.push(t);
          if (t - stamps[0] < ms) requestAnimationFrame(tick);
          else resolve(stamps);
        };
        requestAnimationFrame(tick);
      }),
    ms,
  );
}

function summarise(stamps) {
  const gaps = stamps.slice(1).map((t, i) => t - stamps[i]);
  const sorted = [...gaps].sort((a, b) => a - b);
  const q = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] ?? NaN;
  const span = (stamps.at(-1) - stamps[0]) / 1000;
  return {
    fps: gaps.length / span,
    median: q(0.5),
    p95: q(0.95),
    worst: sorted.at(-1) ?? NaN,
    long: gaps.filter((g) => g > 50).length,
  };
}

async function feedDownload(emit, ms) {
  const events = Math.round(ms / 100);
  for (let i = 1; i <= events; i++) {
    const done = Math.round((SIZE * i) / (events + 10));
    emit('download:progress', { stage: 'downloading', bytesDownloaded: done, totalBytes: SIZE, percent: (done / SIZE) * 100, speed: 48e6 + i * 1000 });
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function main() {
  const { emit, url, page, close } = await openPage('frames');
  const ms = SECONDS * 1000;
  const rows = [];
  try {
    await page.goto(url.replace('/?', '/baseline?'), { waitUntil: 'load' });
    rows.push(['empty page (peer)', summarise(await recordFrames(page, ms))]);

    await page.goto(url, { waitUntil: 'load' });
    await page.locator('.btn-play .btn-word', { hasText: 'DOWNLOAD' }).waitFor();
    await page.waitForTimeout(1500); // the entrance motion settles first
    rows.push(['play view at rest', summarise(await recordFrames(page, ms))]);

    await page.locator('.btn-play').click();
    await page.waitForTimeout(1000);
    const [during] = await Promise.all([recordFrames(page, ms), feedDownload(emit, ms)]);
    rows.push(['download, 10 events/s', summarise(during)]);

    await page.addStyleTag({ content: '.backdrop { display: none !important; }' });
    await page.waitForTimeout(300);
    const [bare] = await Promise.all([recordFrames(page, ms), feedDownload(emit, ms)]);
    rows.push(['download, no backdrop', summarise(bare)]);
  } finally {
    await close();
  }

  const peer = rows[0][1].fps;
  console.log(`frames over ${SECONDS} s each, headless Chromium ${flags.join(' ')}`);
  console.log('                          fps   ratio  median ms  p95 ms  worst ms  gaps>50ms');
  for (const [name, s] of rows) {
    console.log(
      `${name.padEnd(24)} ${s.fps.toFixed(1).padStart(5)}  ${(s.fps / peer).toFixed(2).padStart(5)}  ` +
        `${s.median.toFixed(1).padStart(9)}  ${s.p95.toFixed(1).padStart(6)}  ${s.worst.toFixed(1).padStart(8)}  ${String(s.long).padStart(9)}`,
    );
  }
}

await main();
