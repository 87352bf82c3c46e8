// The browser client as a person uses it, against the real tdhost with the test pattern: the status
// line and layout at phone, laptop and 4K sizes (screenshots kept for looking at), touch (tap,
// pinch, pan, two-finger scroll, the device keyboard), the keys menu, Fit and 1:1, other viewers,
// Disconnect, and the counting reconnect with "Retry now".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import {
  apiInfo, buildDir, freePort, launchBrowser, openViewer, sleep, slowdown, startHost, waitUntil,
} from './harness.mjs';

const shots = process.env.TD_E2E_SCREENSHOTS || path.join(buildDir, 'e2e-screenshots');
let host;
let browser;
let port;
let base;

const hostArgs = () => ['--test-pattern', '--no-auth', '--listen', '127.0.0.1', '--web-client', '--port', String(port)];

before(async () => {
  mkdirSync(shots, { recursive: true });
  port = await freePort();
  host = await startHost(hostArgs());
  base = `http://127.0.0.1:${port}`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

// The short status once the page has measured what it receives.
const humanStatus = /^1280×720 · \d+ fps · [\d.]+ Mbit\/s$/;

// Device emulation before the page loads, so that the page sees a touch screen from the start.
const devices = {
  phone: { width: 390, height: 844, deviceScaleFactor: 3, mobile: true, touch: true },
  laptop: { width: 1366, height: 768, deviceScaleFactor: 1, mobile: false, touch: false },
  '4k': { width: 3840, height: 2160, deviceScaleFactor: 1, mobile: false, touch: false },
};

function emulate(device) {
  return async (page) => {
    await page.setViewportSize({ width: device.width, height: device.height });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setDeviceMetricsOverride', {
      width: device.width, height: device.height, deviceScaleFactor: device.deviceScaleFactor, mobile: device.mobile,
    });
    if (device.touch) await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
    page.cdp = cdp;
  };
}

async function openOn(name) {
  const viewer = await openViewer(browser.context, `${base}/`, { prepare: emulate(devices[name]) });
  await viewer.waitForVideo(1280, 720, 15000);
  return viewer;
}

// One touch event with the given contacts ({ x, y, id }).
function touchEvent(page, type, points) {
  return page.cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map((p) => ({ radiusX: 4, radiusY: 4, force: 1, ...p })) });
}

// Moves contacts from their start to their end in steps (a gesture), then lifts them.
async function gesture(page, from, to, steps = 8) {
  await touchEvent(page, 'touchStart', from);
  for (let i = 1; i <= steps; i++) {
    const now = from.map((p, k) => ({ id: p.id, x: p.x + (to[k].x - p.x) * (i / steps), y: p.y + (to[k].y - p.y) * (i / steps) }));
    await touchEvent(page, 'touchMove', now);
    await sleep(16);
  }
  await touchEvent(page, 'touchEnd', []);
}

test('the page fits phone, laptop and 4K screens with a short status', { timeout: 120000 }, async () => {
  for (const name of ['phone', 'laptop', '4k']) {
    const device = devices[name];
    const viewer = await openOn(name);
    const { page } = viewer;
    await waitUntil(`the human status on the ${name}`, async () => humanStatus.test(await viewer.status()), 8000, 100);

    // The whole picture shows, letterboxed, as large as the window allows.
    const box = await viewer.pictureBox();
    const scale = Math.min(device.width / 1280, device.height / 720);
    assert.ok(Math.abs(box.width - 1280 * scale) < 1 && Math.abs(box.height - 720 * scale) < 1, `${name}: ${JSON.stringify(box)}`);
    assert.ok(box.left >= -0.5 && box.top >= -0.5 && box.right <= device.width + 0.5 && box.bottom <= device.height + 0.5, `${name}: ${JSON.stringify(box)}`);

    // The bar stays inside the window and shows its buttons; the soft keyboard only on touch screens.
    const bar = await page.evaluate(() => {
      const r = document.getElementById('overlay').getBoundingClientRect();
      const visible = (id) => !document.getElementById(id).hidden && document.getElementById(id).getBoundingClientRect().width > 0;
      return { right: r.right, bottom: r.bottom, keys: visible('keys'), keyboard: visible('soft-keyboard'),
        scale: visible('scale'), disconnect: visible('disconnect'), role: visible('role') };
    });
    assert.ok(bar.right <= device.width, `${name}: the bar ends at ${bar.right}`);
    assert.deepEqual({ keys: bar.keys, scale: bar.scale, disconnect: bar.disconnect, role: bar.role, keyboard: bar.keyboard },
      { keys: true, scale: true, disconnect: true, role: false, keyboard: device.touch }, name);

    // With the details open, the raw statistics of both ends are there too.
    await page.locator('#details-toggle').click();
    await waitUntil('the sender statistics', async () => /^encoded=/.test(await page.locator('#d-stats').textContent()), 8000, 200);
    assert.match(await page.locator('#d-received').textContent(), /fps · [\d.]+ Mbit\/s · decode /);
    await page.screenshot({ path: path.join(shots, `client-${name}-details.png`) });
    await page.locator('#details-toggle').click();
    await page.screenshot({ path: path.join(shots, `client-${name}.png`) });
    assert.deepEqual(viewer.problems, [], name);
    await page.close({ runBeforeUnload: true });
  }
  await waitUntil('no sessions', async () => (await apiInfo(base)).sessions === 0, 8000);
});

test('touch: tap clicks, pinch zooms, one finger pans, two fingers scroll, the keyboard types', { timeout: 90000 }, async (t) => {
  const viewer = await openOn('phone');
  const { page } = viewer;
  const fit = await viewer.pictureBox();

  await t.test('a tap is a click where the finger was', async () => {
    const at = await viewer.pictureToPage(0.25, 0.5);
    await touchEvent(page, 'touchStart', [{ id: 1, x: at.x, y: at.y }]);
    await touchEvent(page, 'touchEnd', []);
    // Pressed and released: the small red disc of a release at that place of the pattern.
    await waitUntil('the red disc of the tap', async () => {
      const red = await viewer.findColour([255, 77, 77], 90);
      return red.n > 100 && Math.hypot(red.x - 0.25 * 1280, red.y - 0.5 * 720) < 6;
    }, 5000);
    const sent = (await viewer.sentInput()).filter((e) => e.t === 'md' || e.t === 'mu');
    assert.deepEqual(sent.map((e) => `${e.t}${e.b}`), ['md0', 'mu0']);
    // The picture itself has the keyboard, not a text field that would bring up the device's keyboard.
    assert.deepEqual(await page.evaluate(() => [document.activeElement.id, document.getElementById('key-field').inputMode]),
      ['screen', 'none']);
  });

  await t.test('pinching out zooms in around the fingers; one finger then pans', async () => {
    const cx = fit.left + fit.width / 2;
    const cy = fit.top + fit.height / 2;
    await gesture(page, [{ id: 1, x: cx - 40, y: cy }, { id: 2, x: cx + 40, y: cy }],
      [{ id: 1, x: cx - 120, y: cy }, { id: 2, x: cx + 120, y: cy }]);
    const zoomed = await viewer.pictureBox();
    assert.ok(zoomed.width > fit.width * 2.5 && zoomed.width < fit.width * 3.5, `zoomed ${JSON.stringify(zoomed)} from ${JSON.stringify(fit)}`);
    // The middle of the picture stays under the fingers.
    assert.ok(Math.abs(zoomed.left + zoomed.width / 2 - cx) < 8, JSON.stringify(zoomed));
    await page.screenshot({ path: path.join(shots, 'client-phone-zoomed.png') });

    const before = (await viewer.sentInput()).length;
    await gesture(page, [{ id: 1, x: cx, y: cy }], [{ id: 1, x: cx + 100, y: cy + 30 }]);
    const panned = await viewer.pictureBox();
    assert.ok(Math.abs(panned.left - zoomed.left - 100) < 2, `panned ${JSON.stringify(panned)}`);
    // Still shorter than the phone's screen, the picture stays centred from top to bottom.
    assert.ok(Math.abs(panned.top - zoomed.top) < 1, `panned ${JSON.stringify(panned)}`);
    // Panning moves the view, not the host's mouse.
    assert.deepEqual((await viewer.sentInput()).slice(before), []);
  });

  await t.test('two fingers moving together scroll the host', async () => {
    const before = (await viewer.sentInput()).length;
    const box = await viewer.pictureBox();
    const x = Math.max(box.left, 0) + 100;
    await gesture(page, [{ id: 1, x, y: 500 }, { id: 2, x: x + 60, y: 500 }], [{ id: 1, x, y: 380 }, { id: 2, x: x + 60, y: 380 }]);
    const wheel = (await viewer.sentInput()).slice(before).filter((e) => e.t === 'wh');
    assert.ok(wheel.length >= 3, JSON.stringify(wheel));
    // Fingers moving up scroll down, by about twice the distance in all.
    const total = wheel.reduce((sum, e) => sum + e.dy, 0);
    assert.ok(total > 180 && total < 300, `scrolled ${total}`);
    assert.ok(wheel.every((e) => typeof e.x === 'number' && typeof e.y === 'number'));
  });

  await t.test('the keyboard button brings up a field whose typing goes to the host', async () => {
    await page.locator('#soft-keyboard').click();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'typing');
    const before = (await viewer.sentInput()).length;
    await page.keyboard.insertText('Hi!');
    await page.keyboard.press('Backspace');
    const keys = (await viewer.sentInput()).slice(before).map((e) => `${e.t} ${e.code}`);
    assert.deepEqual(keys, [
      'kd ShiftLeft', 'kd KeyH', 'ku KeyH', 'ku ShiftLeft', 'kd KeyI', 'ku KeyI',
      'kd ShiftLeft', 'kd Digit1', 'ku Digit1', 'ku ShiftLeft', 'kd Backspace', 'ku Backspace',
    ]);
    assert.equal(await page.locator('#typing').inputValue(), '');
  });

  await t.test('a long text goes to the host as one text, cut where the host cuts it', async () => {
    const long = 'Lorem ipsum, dolor sit ämet 日本語. '.repeat(40);  // 1,320 characters
    const cut = Array.from(long).slice(0, 1024).join('');
    for (const field of ['#typing', '#key-field']) {
      await page.locator(field).focus();
      const before = (await viewer.sentInput()).length;
      await page.keyboard.insertText(long);
      assert.deepEqual((await viewer.sentInput()).slice(before), [{ t: 'tx', text: cut }], field);
    }
  });

  assert.deepEqual(viewer.problems, []);
  await page.close({ runBeforeUnload: true });
});

test('keys menu, Fit and 1:1, other viewers and Disconnect on a laptop', { timeout: 90000 }, async (t) => {
  const viewer = await openOn('laptop');
  const { page } = viewer;

  await t.test('the keys menu sends Ctrl+Alt+Del as one chord without full screen', async () => {
    assert.equal(await page.evaluate(() => !!document.fullscreenElement), false);
    const before = (await viewer.sentInput()).length;
    await page.locator('#keys').click();
    await page.getByRole('menuitem', { name: 'Ctrl+Alt+Del' }).click();
    const keys = (await viewer.sentInput()).slice(before).map((e) => `${e.t} ${e.code}`);
    assert.deepEqual(keys, ['kd ControlLeft', 'kd AltLeft', 'kd Delete', 'ku Delete', 'ku AltLeft', 'ku ControlLeft']);
    assert.equal(await page.locator('#keys-menu').isHidden(), true);
    // The keyboard is back with the picture, in its key field.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'key-field');
  });

  await t.test('1:1 shows one picture pixel per screen pixel and follows the mouse when larger', async () => {
    await page.locator('#scale').click();
    assert.equal(await page.locator('#scale').textContent(), '1:1');
    let box = await viewer.pictureBox();
    assert.deepEqual([box.width, box.height, box.left, box.top], [1280, 720, 43, 24]);
    await page.setViewportSize({ width: 800, height: 600 });
    await waitUntil('the window to shrink', () => page.evaluate(() => document.getElementById('stage').clientWidth === 800), 3000);
    await page.mouse.move(799, 300);
    box = await viewer.pictureBox();
    assert.ok(Math.abs(box.right - 800) < 2 && box.width === 1280, JSON.stringify(box));
    await page.mouse.move(0, 300);
    box = await viewer.pictureBox();
    assert.ok(Math.abs(box.left) < 2, JSON.stringify(box));
    // The pointer's place across the window is its place across the picture.
    const before = (await viewer.sentInput()).length;
    await page.mouse.move(400, 300);
    const moved = (await viewer.sentInput()).slice(before).filter((e) => e.t === 'mm').pop();
    assert.ok(Math.abs(moved.x - 0.5) < 0.01 && Math.abs(moved.y - 0.5) < 0.01, JSON.stringify(moved));
    await page.screenshot({ path: path.join(shots, 'client-laptop-1to1.png') });
    await page.locator('#scale').click();
    await page.setViewportSize({ width: 1366, height: 768 });
    assert.equal(await page.locator('#scale').textContent(), 'Fit');
    await waitUntil('the picture to fit the larger window', async () => Math.abs((await viewer.pictureBox()).width - 1365.33) < 1, 3000);
  });

  await t.test('the page names the other viewers while there are any', async () => {
    const other = await openViewer(browser.context, `${base}/`);
    await other.waitForVideo(1280, 720, 15000);
    for (const v of [viewer, other])
      await waitUntil('the other viewer named', async () => (await v.page.locator('#others').textContent()) === 'also connected: dev', 5000);
    assert.equal(await page.locator('#others').isVisible(), true);
    await page.screenshot({ path: path.join(shots, 'client-laptop-two-viewers.png') });
    await other.page.close({ runBeforeUnload: true });
    await waitUntil('the notice to go', async () => page.locator('#others').isHidden(), 5000);
  });

  await t.test('Disconnect ends the session and stays disconnected until asked', async () => {
    const ended = host.count(/ended: client left/);
    await page.locator('#disconnect').click();
    await waitUntil('the host to end the session', () => host.count(/ended: client left/) > ended, 5000);
    assert.equal(await page.locator('#curtain-text').textContent(), `Disconnected from ${(await viewer.signals())[0].host}.`);
    await page.screenshot({ path: path.join(shots, 'client-laptop-disconnected.png') });
    await sleep(1500);
    assert.equal((await apiInfo(base)).sessions, 0, 'no reconnect on its own');
    await page.getByRole('button', { name: 'Connect again' }).click();
    await viewer.waitForVideo(1280, 720, 10000);
    assert.equal((await apiInfo(base)).sessions, 1);
  });

  assert.deepEqual(viewer.problems, []);
  await page.close({ runBeforeUnload: true });
});

test('a lost host: the reconnect counts down, and "Retry now" goes at once', { timeout: 90000 }, async () => {
  const viewer = await openOn('laptop');
  const { page } = viewer;
  await host.stop();
  // Attempts 1, 2 and 4 s apart fail; the 8-second wait then counts down second by second.
  const seen = [];
  await waitUntil('a countdown from 8 s', async () => {
    const text = await viewer.status();
    if (seen[seen.length - 1] !== text) seen.push(text);
    return seen.includes('Reconnecting in 6 s…') && seen.includes('Reconnecting in 8 s…');
  }, 25000, 100);
  const from8 = seen.slice(seen.indexOf('Reconnecting in 8 s…'));
  assert.deepEqual(from8.slice(0, 3), ['Reconnecting in 8 s…', 'Reconnecting in 7 s…', 'Reconnecting in 6 s…'], seen.join(' | '));
  assert.match(await page.locator('#curtain-text').textContent(), /^The host cannot be reached\. Reconnecting in \d s…$/);
  await page.screenshot({ path: path.join(shots, 'client-laptop-reconnecting.png') });

  host = await startHost(hostArgs());
  const clicked = Date.now();
  await page.getByRole('button', { name: 'Retry now' }).click();
  await viewer.waitForVideo(1280, 720, 4000 * slowdown);
  assert.ok(Date.now() - clicked < 4000 * slowdown);
  assert.deepEqual(viewer.problems.filter((p) => !/ERR_CONNECTION_REFUSED|WebSocket/.test(p)), []);
  await page.close({ runBeforeUnload: true });
});
