// The real tdhost on Xvfb displays that change under a Chromium viewer: a new screen size is
// followed live (picture and clicks, no reconnect); the captured monitor is followed by name when
// others come or go, and its removal ends the session with a reason the page shows; a host that
// cannot capture at start says why and exits 1; a viewer whose capture cannot start sees why.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import {
  buildDir, freePort, launchBrowser, openViewer, sleep, startHost, startProgram, startXvfb, tdhostPath, waitUntil,
} from './harness.mjs';

const windowBin = path.join(process.env.TD_BIN_DIR || path.join(buildDir, 'bin'), 'td_x11_test_window');
const cleanups = [];
after(async () => { for (const c of cleanups.reverse()) await c(); });

async function xrandr(xvfb, ...args) {
  const child = spawn('xrandr', args, { env: { ...process.env, DISPLAY: xvfb.display }, stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (c) => { errors += c; });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 0, `xrandr ${args.join(' ')}: ${errors}`);
}

// A desktop with a window over the whole screen that reports where it is clicked, a host with
// the given arguments and one viewer page.
async function desktop(width, height, hostArgs = [], prepare = async () => {}) {
  const xvfb = await startXvfb(width, height);
  cleanups.push(() => xvfb.stop());
  await prepare(xvfb);
  const env = { DISPLAY: xvfb.display };
  const window = startProgram(windowBin, ['0', '0', String(width), String(height), '305070'], { env });
  cleanups.push(() => window.stop());
  await window.waitForLine(/^mapped /);
  const port = await freePort();
  const host = await startHost(['--no-auth', '--listen', '127.0.0.1', '--web-client', '--port', String(port), ...hostArgs], { env });
  cleanups.push(() => host.stop());
  const browser = await launchBrowser();
  cleanups.push(() => browser.close());
  const viewer = await openViewer(browser.context, `http://127.0.0.1:${port}/`);
  return { xvfb, env, window, host, port, browser, viewer };
}

// Clicks at a point of the picture given as fractions and returns where the X window saw it.
async function clickAt(d, fx, fy) {
  const before = d.window.lines.length;
  const at = await d.viewer.pictureToPage(fx, fy);
  await d.viewer.page.mouse.move(at.x, at.y);
  await d.viewer.page.mouse.down();
  await d.viewer.page.mouse.up();
  const line = await waitUntil('a press in the window', () => d.window.lines.slice(before).find((l) => l.startsWith('press ')), 5000);
  const [, , x, y] = line.split(' ').map(Number);
  return { x, y };
}

function near(point, x, y, what) {
  assert.ok(Math.abs(point.x - x) <= 3 && Math.abs(point.y - y) <= 3, `${what}: expected ${x},${y}, got ${point.x},${point.y}`);
}

// The last position of the host's pointer that the page was told ({ t: 'pos', ... }).
const hostPointer = async (viewer) => (await viewer.page.evaluate(() => window.__received))
  .filter((m) => m.label === 'cursor').map((m) => JSON.parse(m.data)).filter((m) => m.t === 'pos').at(-1);

// Waits until the page was told that the host's pointer is at x, y of a w × h picture (±1 pixel).
async function pointerTold(viewer, x, y, w, h) {
  let last;
  await waitUntil(`the host pointer at ${x},${y} of ${w}x${h}`, async () => {
    last = await hostPointer(viewer);
    return last && last.w === w && last.h === h && Math.abs(last.x - x) <= 1 && Math.abs(last.y - y) <= 1;
  }, 5000).catch(() => assert.fail(`host pointer told: ${JSON.stringify(last)}, wanted ${x},${y} of ${w}x${h}`));
}

const welcomes = async (viewer) => (await viewer.signals()).filter((m) => m.type === 'welcome').length;

test('a screen size change is followed live: picture and clicks, without reconnecting', { timeout: 120000 }, async () => {
  const d = await desktop(1920, 1080);
  await xrandr(d.xvfb, '--newmode', '1280x720', '74.48', '1280', '1336', '1472', '1664', '720', '721', '724', '746');
  await xrandr(d.xvfb, '--addmode', 'screen', '1280x720');
  await d.viewer.waitForVideo(1920, 1080, 20000);
  near(await clickAt(d, 0.75, 0.75), 1440, 810, 'at 1920x1080');
  await pointerTold(d.viewer, 1440, 810, 1920, 1080);

  // The pointer is kept on the smaller screen; the viewers hear where it is on it without a move.
  await xrandr(d.xvfb, '--output', 'screen', '--mode', '1280x720');
  await d.viewer.waitForVideo(1280, 720, 15000);
  await d.host.waitForLine(/capturing display 0 \(1280x720 pt\) at 1280x720/);
  await pointerTold(d.viewer, 1279, 719, 1280, 720);
  near(await clickAt(d, 0.75, 0.75), 960, 540, 'at 1280x720');
  await pointerTold(d.viewer, 960, 540, 1280, 720);

  await xrandr(d.xvfb, '--output', 'screen', '--mode', '1920x1080');
  await d.viewer.waitForVideo(1920, 1080, 15000);
  near(await clickAt(d, 0.75, 0.75), 1440, 810, 'back at 1920x1080');

  assert.equal(d.host.count(/client connected/), 1, d.host.log());
  assert.equal(await welcomes(d.viewer), 1);
  // The page's status line gives the size it shows.
  await waitUntil('the status line to give the new size', async () =>
    /^1920×1080 · /.test(await d.viewer.page.locator('#status').textContent()), 10000);
  assert.deepEqual(d.viewer.problems, []);
});

test('storms of screen size changes under a live session: the host keeps serving and the page ends at the final size', { timeout: 240000 }, async () => {
  // Modes of several sizes (Xvfb's screen can shrink from its start size and grow back to it), and
  // a maximum width that scales the larger ones down.
  const maxWidth = 1100;
  const d = await desktop(1280, 720, ['--max-width', String(maxWidth)]);
  const sizes = [[1280, 720], [1152, 648], [1024, 576], [800, 600], [960, 540], [1100, 700]];
  for (const [w, h] of sizes.slice(1)) {
    await xrandr(d.xvfb, '--newmode', `${w}x${h}`, '60', String(w), String(w + 8), String(w + 16), String(w + 24),
      String(h), String(h + 1), String(h + 2), String(h + 3));
    await xrandr(d.xvfb, '--addmode', 'screen', `${w}x${h}`);
  }
  // The picture size tdhost sends for a screen size: capped to the maximum width keeping the
  // aspect, both sides even.
  const picture = ([w, h]) => (w > maxWidth ? [maxWidth, Math.trunc(h * maxWidth / w) & ~1] : [w & ~1, h & ~1]);
  await d.viewer.waitForVideo(...picture(sizes[0]), 20000);

  // Six storms: a host that reads past the picture it grabbed crashed here in about one storm of
  // fifteen (and, short of that, would show whatever memory lies next to the picture).
  const storms = 6;
  let seed = 5;
  const next = () => { seed = (Math.imul(seed, 1103515245) + 12345) >>> 0; return seed >>> 16; };
  for (let storm = 0; storm < storms; storm++) {
    // 20 changes of the mode in about 2 s. In the last storm, now and then the screen alone grows
    // back to its full size around the output's smaller mode (xrandr --fb), which changes the
    // screen but not the monitor (mode changes alone are what once made the host read past the
    // picture it grabbed: the screen grows from a smaller size the host had already taken in).
    let last = sizes[0];
    const start = Date.now();
    for (let change = 0; change < 20; change++) {
      if (storm === storms - 1 && change % 5 === 4) {
        await xrandr(d.xvfb, '--fb', '1280x720');
      } else {
        last = sizes[next() % sizes.length];
        await xrandr(d.xvfb, '--output', 'screen', '--mode', `${last[0]}x${last[1]}`);
      }
      await sleep(Math.max(0, start + (change + 1) * 100 - Date.now()));
    }
    assert.equal(d.host.exited, null, `tdhost ended (${d.host.exited}) during storm ${storm}:\n${d.host.log()}`);
    await d.viewer.waitForVideo(...picture(last), 15000).catch((e) => {
      throw new Error(`storm ${storm}: the page did not reach ${picture(last).join('x')} for a ${last.join('x')} screen ` +
        `(${e.message}); tdhost ${d.host.exited ? `ended (${d.host.exited})` : 'runs'}:\n${d.host.lines.slice(-15).join('\n')}`);
    });
    // The capture the host settled on is that of the final screen size (sizes that share a
    // picture size differ here).
    const settled = `capturing display 0 (${last[0]}x${last[1]} pt) at ${picture(last).join('x')}`;
    await waitUntil(`the host's last capture line to be "${settled}"`, () =>
      d.host.lines.filter((l) => l.includes('capturing display')).at(-1)?.includes(settled), 10000)
      .catch((e) => { throw new Error(`${e.message}\n${d.host.log()}`); });
  }
  assert.equal(d.host.exited, null, d.host.log());
  assert.equal(d.host.count(/client connected/), 1, d.host.log());
  assert.equal(await welcomes(d.viewer), 1);
  assert.deepEqual(d.viewer.problems, []);
});

test('the captured monitor stays the one chosen while others go, and its removal ends the session with a reason', { timeout: 120000 }, async () => {
  // Two monitors side by side before the output's own: L is display 0, R display 1.
  const d = await desktop(1920, 1080, ['--display', '1'], async (xvfb) => {
    await xrandr(xvfb, '--setmonitor', 'L', '960/254x1080/286+0+0', 'none');
    await xrandr(xvfb, '--setmonitor', 'R', '960/254x1080/286+960+0', 'none');
  });
  await d.viewer.waitForVideo(960, 1080, 20000);
  near(await clickAt(d, 0.75, 0.75), 960 + 720, 810, 'on R');
  await pointerTold(d.viewer, 720, 810, 960, 1080);  // in R's own pixels
  // On L, the pointer is off the captured monitor: hidden.
  const moved = spawnSync('xdotool', ['mousemove', '100', '100'], { env: { ...process.env, ...d.env } });
  assert.equal(moved.status, 0, String(moved.stderr));
  await waitUntil('the host pointer hidden', async () => (await hostPointer(d.viewer)).hidden === true, 5000)
    .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await hostPointer(d.viewer))}`); });

  // L goes: R is now first in the list, and stays the captured one.
  await xrandr(d.xvfb, '--delmonitor', 'L');
  await sleep(1000);
  near(await clickAt(d, 0.75, 0.75), 960 + 720, 810, 'on R after L went');
  assert.equal(await d.viewer.page.evaluate(() => document.getElementById('screen').videoWidth), 960);

  // R goes: the session ends, and the page says why instead of reconnecting.
  await xrandr(d.xvfb, '--delmonitor', 'R');
  const reason = 'The host cannot capture its screen any more: display 1 (R) is gone.';
  await waitUntil('the reason in the page', async () =>
    (await d.viewer.page.locator('#curtain-text').textContent()).includes(reason), 10000);
  assert.match(await d.viewer.page.locator('#status').textContent(), /display 1 \(R\) is gone/);
  await sleep(3000);
  assert.equal(d.host.count(/client connected/), 1, d.host.log());
  assert.ok(d.host.lines.some((l) => /screen capture stopped: display 1 \(R\) is gone/.test(l)), d.host.log());
});

test('a host that cannot capture says why at start and exits with status 1', { timeout: 60000 }, async () => {
  const xvfb = await startXvfb(1280, 720);
  cleanups.push(() => xvfb.stop());
  // A monitor of one pixel, first in the list: display 0 (the screen's own is display 1).
  await xrandr(xvfb, '--setmonitor', 'TINY', '1/1x1/1+0+0', 'none');
  const cases = [
    [['--display', '3'], 'tdhost: display 3 not found (2 displays)'],
    [['--display', '0'], 'tdhost: display 0 (1x1 pixels) is too small to capture at a width of at most 2560'],
  ];
  for (const [args, message] of cases) {
    const child = spawn(tdhostPath, ['--no-auth', '--listen', '127.0.0.1', '--port', String(await freePort()), ...args],
      { env: { ...process.env, DISPLAY: xvfb.display }, stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    child.stderr.on('data', (c) => { err += c; });
    const status = await new Promise((resolve) => child.on('exit', resolve));
    assert.equal(status, 1, err);
    assert.ok(err.endsWith(`${message}\n`), err);
    assert.doesNotMatch(err, /ready:/);
  }
});

test('a viewer whose capture cannot start reads why in the page', { timeout: 90000 }, async () => {
  const xvfb = await startXvfb(1280, 720);
  const port = await freePort();
  const host = await startHost(['--no-auth', '--listen', '127.0.0.1', '--web-client', '--port', String(port)], { env: { DISPLAY: xvfb.display } });
  cleanups.push(() => host.stop());
  await xvfb.stop();  // the X server goes away after the host's start
  const browser = await launchBrowser();
  cleanups.push(() => browser.close());
  const viewer = await openViewer(browser.context, `http://127.0.0.1:${port}/`);
  const reason = `The host cannot capture its screen: cannot open X display "${xvfb.display}".`;
  await waitUntil('the reason in the page', async () =>
    (await viewer.page.locator('#curtain-text').textContent()).includes(reason), 15000);
  assert.doesNotMatch(await viewer.page.locator('#curtain-text').textContent(), /Reconnecting/);
  await sleep(3000);
  assert.equal(host.count(/client connected/), 1, host.log());
  assert.ok(host.lines.some((l) => l.includes('could not start capture: cannot open X display')), host.log());
  assert.ok(!host.lines.some((l) => /System Settings|Screen Recording/.test(l)), host.log());
});
