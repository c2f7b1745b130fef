// Shared pieces of the browser tests: the real QuorlinPC program with
// throw-away data folders, Debian's Chromium through playwright-core, and a
// small forward proxy that makes the browser look like a phone on the
// network.
//
// Why the proxy: the program trusts loopback peers (127.0.0.1) as the
// desktop itself, so a browser on this machine would be let through without
// the device cookie and the test would prove nothing. The proxy opens its
// connections to the program from 127.0.0.2, which the program does not
// count as local: every request the "phone" makes has to carry its cookie,
// as on a real phone.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '..', '..', '..');
export const BUILD_DIR = process.env.QUORLIN_BUILD_DIR_FOR_TESTS
  ? path.resolve(REPO, process.env.QUORLIN_BUILD_DIR_FOR_TESTS)
  : path.join(REPO, 'build');
export const SCREENSHOT_DIR = process.env.QUORLIN_SCREENSHOT_DIR || os.tmpdir();
export const CHROMIUM = process.env.QUORLIN_CHROMIUM || '/usr/bin/chromium';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts `QuorlinPC --no-window` on a free port with its session folder,
// build folder and link state in a new temporary folder, and waits until
// its health route answers. Returns { port, base, dir, output(), stop() }.
export async function startQuorlin() {
  const bin = path.join(BUILD_DIR, 'QuorlinPC');
  if (!fs.existsSync(bin)) throw new Error(`${bin} is missing: build the project first`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorlin-browser-'));
  const port = await freePort();
  const env = {
    ...process.env,
    QUORLINPC_SESSION_DIR: path.join(dir, 'session'),
    QUORLINPC_BUILD_DIR: path.join(dir, 'build'),
    QUORLINPC_STATE: path.join(dir, 'link.json'),
  };
  const child = spawn(bin, ['--no-window', '--port', String(port)], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  let exited = null;
  const exitPromise = new Promise((resolve) => {
    child.on('exit', (code, signal) => { exited = { code, signal }; resolve(exited); });
  });

  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 20000;
  for (;;) {
    if (exited) throw new Error(`QuorlinPC ended early (${JSON.stringify(exited)}):\n${out}`);
    try {
      const r = await fetch(`${base}/api/health`);
      if (r.status === 200) break;
    } catch { /* not listening yet */ }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`QuorlinPC did not answer on ${base}:\n${out}`);
    }
    await sleep(100);
  }

  return {
    port,
    base,
    dir,
    output: () => out,
    // SIGINT is how a user stops the server-only mode; it must end cleanly.
    async stop() {
      if (!exited) {
        child.kill('SIGINT');
        const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
        await exitPromise;
        clearTimeout(timer);
      }
      fs.rmSync(dir, { recursive: true, force: true });
      return exited;
    },
  };
}

// A request from the desktop itself (loopback).
export async function desktop(server, method, route, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const r = await fetch(server.base + route, init);
  const text = await r.text();
  let json = null;
  try { json = JSON.parse(text); } catch { json = null; }
  return { status: r.status, headers: r.headers, text, json };
}

// A forward HTTP proxy on 127.0.0.1 that sends every request to the
// program's port from the source address 127.0.0.2, whatever host the
// browser asked for (the pairing address names the computer's network
// address, which in a test is this machine anyway). `down = true` makes it
// drop connections, like a phone that lost the Wi-Fi.
export async function phoneProxy(targetPort) {
  // `uploadsInFlight` peaks at 1 when the page sends one photo at a time.
  const state = { down: false, requests: [], uploadsInFlight: 0, maxUploadsInFlight: 0 };
  const server = http.createServer((req, res) => {
    if (state.down) {
      req.socket.destroy();
      return;
    }
    let target;
    try { target = new URL(req.url); } catch { res.writeHead(400).end(); return; }
    state.requests.push(`${req.method} ${target.pathname}`);
    const isUpload = req.method === 'POST' && target.pathname === '/api/upload';
    if (isUpload) {
      state.uploadsInFlight += 1;
      state.maxUploadsInFlight = Math.max(state.maxUploadsInFlight, state.uploadsInFlight);
      res.on('close', () => { state.uploadsInFlight -= 1; });
    }
    const upstream = http.request({
      host: '127.0.0.1',
      port: targetPort,
      localAddress: '127.0.0.2',
      method: req.method,
      path: target.pathname + target.search,
      headers: req.headers,
    }, (up) => {
      res.writeHead(up.statusCode, up.rawHeaders);
      up.pipe(res);
    });
    upstream.on('error', () => req.socket.destroy());
    req.pipe(upstream);
  });
  server.on('connection', (sock) => { if (state.down) sock.destroy(); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  state.url = `http://127.0.0.1:${server.address().port}`;
  state.close = () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); });
  return state;
}

// A POST through the phone proxy, as the phone app sends it (absolute URL,
// as to a forward proxy). Returns { status, text }.
export function phonePost(proxyUrl, url, headers, body) {
  const proxy = new URL(proxyUrl);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: proxy.hostname, port: proxy.port, method: 'POST', path: url,
      headers: { ...headers, Host: new URL(url).host, 'Content-Length': Buffer.byteLength(body) },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

export async function launchChromium(proxyUrl) {
  // Playwright gives every launch a fresh temporary profile (--user-data-dir)
  // of its own and refuses one passed in the arguments.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    proxy: proxyUrl ? { server: proxyUrl } : undefined,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// A mid-range Android phone in portrait.
export const ANDROID_UA =
  'Mozilla/5.0 (Linux; Android 13; Pixel 7 Build/TQ3A.230805.001) AppleWebKit/537.36 ' +
  '(KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36';

export function phoneContext(browser, extra = {}) {
  return browser.newContext({
    viewport: { width: 393, height: 851 },
    deviceScaleFactor: 2.75,
    isMobile: true,
    hasTouch: true,
    userAgent: ANDROID_UA,
    locale: 'vi-VN',
    ...extra,
  });
}

// JPEG "photos" of a document: the photo generator when it was built,
// otherwise a page drawn on a canvas in the browser (a sheet with lines of
// text, slightly turned, on a darker desk).
export async function makePhotos(browser, count, dir) {
  const gen = path.join(BUILD_DIR, 'photo_gen');
  const files = [];
  if (fs.existsSync(gen)) {
    for (let i = 0; i < count; i++) {
      const file = path.join(dir, `photo${i + 1}.jpg`);
      const ok = await new Promise((resolve) => {
        const p = spawn(gen, ['--variant', 'sheet', '--width', '1200', '--height', '1600', '--seed', String(i + 1), '--out', file], { stdio: 'ignore' });
        p.on('exit', (code) => resolve(code === 0));
        p.on('error', () => resolve(false));
      });
      if (!ok || !fs.existsSync(file)) { files.length = 0; break; }
      files.push(file);
    }
    if (files.length === count) return files;
  }
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  for (let i = 0; i < count; i++) {
    const dataUrl = await page.evaluate((seed) => {
      const c = document.createElement('canvas');
      c.width = 1600; c.height = 1200;
      const g = c.getContext('2d');
      g.fillStyle = '#5b4a3a'; g.fillRect(0, 0, c.width, c.height);
      g.translate(800, 600); g.rotate((seed % 2 ? 1 : -1) * 0.06);
      g.fillStyle = '#f3f1ea'; g.fillRect(-420, -560, 840, 1120);
      g.fillStyle = '#222';
      g.font = 'bold 34px sans-serif';
      g.fillText(`CỘNG HÒA XÃ HỘI CHỦ NGHĨA VIỆT NAM ${seed}`, -380, -470);
      g.font = '24px sans-serif';
      for (let y = -400; y < 500; y += 40) g.fillText('Nội dung văn bản hành chính dòng ' + y, -380, y);
      return c.toDataURL('image/jpeg', 0.9);
    }, i + 1);
    const file = path.join(dir, `photo${i + 1}.jpg`);
    fs.writeFileSync(file, Buffer.from(dataUrl.split(',')[1], 'base64'));
    files.push(file);
  }
  await ctx.close();
  return files;
}
