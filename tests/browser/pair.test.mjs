// The road from phone to desktop in a real browser: the phone opens the
// pairing address the QR code carries, gets the device cookie, sends photos
// through the page, and the desktop lists them as processed pages.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  SCREENSHOT_DIR, desktop, launchChromium, makePhotos, phoneContext, phonePost, phoneProxy, startQuorlin,
} from './lib/harness.mjs';

describe('phone pairing page', { timeout: 240000 }, () => {
  let server, proxy, browser, photos, photoDir;

  before(async () => {
    server = await startQuorlin();
    proxy = await phoneProxy(server.port);
    browser = await launchChromium(proxy.url);
    photoDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorlin-photos-'));
    photos = await makePhotos(browser, 3, photoDir);
  });

  after(async () => {
    await browser?.close();
    await proxy?.close();
    if (server) {
      const end = await server.stop();
      assert.deepEqual(end, { code: 0, signal: null }, 'QuorlinPC should end cleanly on SIGINT');
    }
    if (photoDir) fs.rmSync(photoDir, { recursive: true, force: true });
  });

  test('pairs by the QR address, uploads two photos, and a second browser is turned away', async () => {
    const device = await desktop(server, 'GET', '/api/device');
    assert.equal(device.status, 200);
    const url = device.json.url;
    assert.match(url, new RegExp(`^http://[0-9.]+:${server.port}/sohoa/chup/[A-HJ-NP-Z2-9]{10}/$`));
    assert.equal(device.json.linked, false);

    const phone = await phoneContext(browser);
    const page = await phone.newPage();
    const fetched = [];
    page.on('request', (r) => fetched.push(r.url()));
    const resp = await page.goto(url);
    assert.equal(resp.status(), 200);
    await page.getByText('Đã liên kết với máy tính này').waitFor();
    assert.match(await page.title(), /^Quorlin PC/);

    const cookies = await phone.cookies();
    const cookie = cookies.find((c) => c.name === 'vq_device');
    assert.ok(cookie, 'the pairing page sets vq_device');
    assert.match(cookie.value, /^[0-9a-f]{16}\.[0-9a-f]{64}$/);
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Lax');
    assert.equal(cookie.path, '/');
    assert.equal(cookie.secure, false);

    // The desktop now sees a linked phone named after its user agent.
    const linked = await desktop(server, 'GET', '/api/device');
    assert.equal(linked.json.linked, true);
    assert.equal(linked.json.device_name, 'Pixel 7');

    // Two photos from the gallery: sent one after the other, both end done.
    await page.setInputFiles('#gallery', photos.slice(0, 2));
    const items = page.locator('#queue .item');
    await assert.doesNotReject(items.nth(1).and(page.locator('[data-state="done"]')).waitFor({ timeout: 120000 }));
    await items.nth(0).and(page.locator('[data-state="done"]')).waitFor();
    assert.equal(await items.count(), 2);
    assert.match(await page.locator('#desk-count').innerText(), /Máy tính hiện có\s*2\s*trang/);
    assert.match(await page.locator('#session-count').innerText(), /đã gửi 2 ảnh/);
    assert.match(await items.nth(0).locator('.item-status').innerText(), /trang 1/);
    assert.match(await items.nth(1).locator('.item-status').innerText(), /trang 2/);
    // In order, one at a time: the proxy saw exactly two uploads, never two at once.
    assert.equal(proxy.requests.filter((r) => r === 'POST /api/upload').length, 2);
    assert.equal(proxy.maxUploadsInFlight, 1);
    // Everything the page loaded came from the program itself.
    const origin = new URL(url).origin;
    for (const u of fetched) {
      assert.ok(u.startsWith(origin + '/') || u.startsWith('blob:') || u.startsWith('data:'), u);
    }
    assert.ok(fetched.some((u) => u === origin + '/static/pair.js'));
    assert.ok(fetched.some((u) => u === origin + '/static/pair.css'));
    // Sized for the phone: nothing wider than the screen.
    assert.equal(await page.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth), true);

    await page.screenshot({ path: path.join(SCREENSHOT_DIR, 'quorlin-pair-phone.png'), fullPage: true });

    const pages = await desktop(server, 'GET', '/api/pages');
    assert.equal(pages.status, 200);
    assert.equal(pages.json.count, 2);
    assert.equal(pages.json.pages.length, 2);
    for (const p of pages.json.pages) {
      assert.equal(p.processed, true);
      assert.equal(p.source, 'phone');
    }
    assert.equal(pages.json.linked, true);
    assert.equal(pages.json.session_pages, 2);

    // Another phone with the same, now used, token.
    const other = await phoneContext(browser);
    const otherPage = await other.newPage();
    const refused = await otherPage.goto(url);
    assert.equal(refused.status(), 403);
    await otherPage.getByText('Máy tính đã liên kết với một thiết bị khác. Hãy ngắt kết nối trên máy tính để liên kết lại.').waitFor();
    assert.equal((await other.cookies()).some((c) => c.name === 'vq_device'), false);
    // Without the cookie this phone cannot upload either (it is not this computer).
    const status = await otherPage.evaluate(async () => {
      const r = await fetch('/api/upload', { method: 'POST', headers: { 'Content-Type': 'image/jpeg' }, body: 'x' });
      return r.status;
    });
    assert.equal(status, 403);
    await otherPage.screenshot({ path: path.join(SCREENSHOT_DIR, 'quorlin-pair-refused.png') });
    await other.close();

    // The linked phone coming back later with an old address still gets its page.
    const again = await page.goto(url.replace(/chup\/[^/]+\//, 'chup/WRONGTOKEN/'));
    assert.equal(again.status(), 200);
    await phone.close();
  });

  test('a failed upload stays in the queue and goes through on retry', async () => {
    const phone = await phoneContext(browser);
    // The phone from the first test is still linked: reuse its cookie by
    // pairing fresh after the desktop unlinks it.
    await desktop(server, 'POST', '/api/device/disconnect');
    const device = await desktop(server, 'GET', '/api/device');
    const page = await phone.newPage();
    assert.equal((await page.goto(device.json.url)).status(), 200);
    const before = (await desktop(server, 'GET', '/api/pages')).json.count;

    proxy.down = true;  // Wi-Fi lost
    await page.setInputFiles('#camera', photos[2]);
    const item = page.locator('#queue .item').first();
    await item.and(page.locator('[data-state="failed"]')).waitFor({ timeout: 60000 });
    assert.match(await item.locator('.item-status').innerText(), /Không kết nối được với máy tính/);
    assert.equal(await item.locator('button.retry').isVisible(), true);
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, 'quorlin-pair-failed.png'), fullPage: true });
    assert.equal((await desktop(server, 'GET', '/api/pages')).json.count, before);

    proxy.down = false;  // back on the network
    await item.locator('button.retry').click();
    await item.and(page.locator('[data-state="done"]')).waitFor({ timeout: 120000 });
    assert.equal((await desktop(server, 'GET', '/api/pages')).json.count, before + 1);
    assert.match(await page.locator('#desk-count').innerText(), new RegExp(`${before + 1}\\s*trang`));
    await phone.close();
  });

  test('a phone unlinked on the desktop sees why its upload failed', async () => {
    const phone = await phoneContext(browser);
    const page = await phone.newPage();
    // Linked by the previous test, so this phone is turned away first.
    const device = await desktop(server, 'GET', '/api/device');
    assert.equal((await page.goto(device.json.url)).status(), 403);
    await desktop(server, 'POST', '/api/device/disconnect');
    const fresh = await desktop(server, 'GET', '/api/device');
    assert.equal((await page.goto(fresh.json.url)).status(), 200);
    const before = (await desktop(server, 'GET', '/api/pages')).json.count;

    await desktop(server, 'POST', '/api/device/disconnect');
    await page.setInputFiles('#gallery', photos[0]);
    const item = page.locator('#queue .item').first();
    await item.and(page.locator('[data-state="failed"]')).waitFor({ timeout: 60000 });
    assert.equal(await item.locator('.item-status').innerText(),
      'Thiết bị chưa được liên kết. Hãy quét mã QR trên máy tính.');
    assert.match(await page.locator('#notice').innerText(), /không còn liên kết với máy tính/);
    assert.equal(await page.locator('#link-state').innerText(), 'Không còn liên kết với máy tính này');
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, 'quorlin-pair-unlinked.png'), fullPage: true });
    assert.equal((await desktop(server, 'GET', '/api/pages')).json.count, before);

    // The address it paired with is used up now.
    const stale = await page.goto(fresh.json.url);
    assert.equal(stale.status(), 410);
    await page.getByText('Mã liên kết không đúng hoặc đã hết hạn.').waitFor();
    await phone.close();
  });

  test('app pairing: the device secret shows up once and nowhere after', async () => {
    await desktop(server, 'POST', '/api/device/disconnect');
    const token = (await desktop(server, 'GET', '/api/device')).json.token;
    // The app talks to the program as a phone on the network does.
    const paired = await phonePost(proxy.url, `http://quorlin.test:${server.port}/api/pair`,
      { 'Content-Type': 'application/json' }, JSON.stringify({ token: ` ${token.toLowerCase()} `, device_name: 'Máy quét' }));
    assert.equal(paired.status, 200, paired.text);
    const creds = JSON.parse(paired.text);
    assert.match(creds.device_secret, /^[A-Za-z0-9_-]{43}$/);

    const photo = fs.readFileSync(photos[0]);
    const up = await phonePost(proxy.url, `http://quorlin.test:${server.port}/api/upload`,
      { 'Content-Type': 'image/jpeg', 'X-Device-Id': creds.device_id, 'X-Device-Secret': creds.device_secret }, photo);
    assert.equal(up.status, 201, up.text);
    const wrong = await phonePost(proxy.url, `http://quorlin.test:${server.port}/api/upload`,
      { 'Content-Type': 'image/jpeg', 'X-Device-Id': creds.device_id, 'X-Device-Secret': 'x' + creds.device_secret.slice(1) }, photo);
    assert.equal(wrong.status, 403);

    const later = [
      (await desktop(server, 'GET', '/api/device')).text,
      (await desktop(server, 'GET', '/api/pages')).text,
      fs.readFileSync(path.join(server.dir, 'link.json'), 'utf8'),
      server.output(),
    ];
    for (const text of later) assert.equal(text.includes(creds.device_secret), false);
  });
});

