// A small stand-in for the launcher service in browser mode: the built page's
// files from frontend/dist, the calls the play view makes at start, and an
// event stream the benchmark feeds. The numbers measured against it are the
// page's own.
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'dist');
export const chromiumPath = process.env.TARVINE_CHROMIUM ?? '/usr/bin/chromium';
export const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };

// Files from dist, the calls the play view makes at start, and an event stream
// the measurement feeds.
export function standIn() {
  const streams = new Set();
  const answers = {
    IsAdmin: false,
    IsDev: false,
    GetPlatform: 'macos',
    GetInstallInfo: { currentVersion: '', installPath: '/Users/player/Games/Tarvine', gameInstalled: false, platform: 'macos' },
    IsGameRunning: false,
    CheckForUpdate: { available: true, latestVersion: '1.2.0', currentVersion: '', size: 2147483648, sha256: '' },
    CheckLauncherUpdate: { available: false, latestVersion: 27, currentVersion: '27' },
    StartDownload: null,
  };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const call = /^\/bridge\/call\/(\w+)$/.exec(url.pathname);
    if (call) {
      req.resume();
      res.setHeader('Content-Type', 'application/json');
      return res.end(JSON.stringify({ result: answers[call[1]] ?? null }));
    }
    if (url.pathname === '/bridge/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      res.write(': connected\n\n');
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return;
    }
    if (url.pathname === '/baseline') {
      // the floor: a page of one line of text, no script, no stylesheet
      res.writeHead(200, { 'Content-Type': 'text/html' });
      return res.end('<!doctype html><html lang="en"><head><meta charset="UTF-8"><title>baseline</title></head><body><p>Tarvine</p></body></html>');
    }
    const file = path.join(dist, url.pathname === '/' ? 'index.html' : path.normalize(url.pathname));
    if (!file.startsWith(dist)) return res.writeHead(403).end();
    try {
      const body = await fs.readFile(file);
      res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return {
    server,
    emit(name, ...args) {
      for (const s of streams) s.write(`event: ${name}\ndata: ${JSON.stringify(args)}\n\n`);
    },
  };
}

// The stand-in on a free loopback port and a fresh headless Chromium with a
// window of the launcher's size; `close` stops both and removes the profile.
export async function openPage(token) {
  const { server, emit } = standIn();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}/?token=${token}`;
  const userDataDir = await fs.mkdtemp(path.join(os.tmpdir(), `tarvine-${token}-`));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    args: flags,
    viewport: { width: 1100, height: 680 },
  });
  const close = async () => {
    await context.close();
    server.close();
    await fs.rm(userDataDir, { recursive: true, force: true });
  };
  return { emit, url, page: context.pages()[0], close };
}
