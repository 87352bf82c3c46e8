// The real tdhost sharing an X display (a private Xvfb server) with a plain window on it: the
// browser client shows the window where it is, and clicks in the page reach that window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  buildDir, freePort, launchBrowser, openViewer, sleep, startHost, startProgram, startXvfb, waitUntil,
} from './harness.mjs';

const screen = { width: 1280, height: 720 };
// The window: its place on the root window and its colour (RRGGBB, and as RGB for the video).
const win = { x: 400, y: 200, width: 320, height: 240, colour: 'e03c8c', rgb: [224, 60, 140] };
const windowBin = path.join(process.env.TD_BIN_DIR || path.join(buildDir, 'bin'), 'td_x11_test_window');

let xvfb;
let window;
let host;
let browser;
let base;

before(async () => {
  xvfb = await startXvfb(screen.width, screen.height);
  const env = { DISPLAY: xvfb.display };
  window = startProgram(windowBin, [win.x, win.y, win.width, win.height, win.colour].map(String), { env });
  const mapped = await window.waitForLine(/^mapped /);
  assert.equal(mapped, `mapped ${win.x} ${win.y} ${win.width} ${win.height}`);
  const port = await freePort();
  host = await startHost(['--no-auth', '--listen', '127.0.0.1', '--web-client', '--port', String(port)], { env });
  base = `http://127.0.0.1:${port}`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await window?.stop();
  await xvfb?.stop();
});

test('a viewer sees the X window in place and clicks land in it', { timeout: 90000 }, async (t) => {
  const viewer = await openViewer(browser.context, `${base}/`);
  const { page } = viewer;
  await viewer.waitForVideo(screen.width, screen.height, 15000);
  await waitUntil('the status line to say connected', async () =>
    /^1280×720 · \d+ fps · [\d.]+ Mbit\/s$/.test(await page.locator('#status').textContent()), 10000);
  await host.waitForLine(new RegExp(`capturing display 0 \\(${screen.width}x${screen.height} pt\\) at ${screen.width}x${screen.height}`));

  await t.test('the window is in the decoded video, at its place and size', async () => {
    // Edges may blur by a pixel or two in 4:2:0 video; the drawn cursor may hide a few pixels.
    const found = await waitUntil('the window colour in the video', async () => {
      const f = await viewer.findColour(win.rgb, 45);
      return f.n > 0.9 * win.width * win.height ? f : null;
    }, 10000);
    const expected = { left: win.x, top: win.y, right: win.x + win.width - 1, bottom: win.y + win.height - 1 };
    for (const side of ['left', 'top', 'right', 'bottom'])
      assert.ok(Math.abs(found[side] - expected[side]) <= 2, `${side}: ${found[side]} vs ${expected[side]} (${JSON.stringify(found)})`);
    assert.ok(found.n <= win.width * win.height * 1.03, `no colour outside the window: ${JSON.stringify(found)}`);
  });

  await t.test('clicks in the page arrive at the window at the same place', async () => {
    // [page button, X button, window-relative point]
    const cases = [['left', 1, 60, 40], ['right', 3, 250, 190], ['middle', 2, 160, 120], ['left', 1, 5, 230]];
    for (const [button, xButton, wx, wy] of cases) {
      const before = window.lines.length;
      const at = await viewer.pictureToPage((win.x + wx + 0.5) / screen.width, (win.y + wy + 0.5) / screen.height);
      await page.mouse.move(at.x, at.y);
      await page.mouse.down({ button });
      await page.mouse.up({ button });
      const line = await waitUntil(`a ${button} press in the window`, () =>
        window.lines.slice(before).find((l) => l.startsWith('press ')), 5000);
      const [, b, x, y] = line.split(' ').map(Number);
      assert.equal(b, xButton, `${button}: ${line}`);
      assert.ok(Math.abs(x - wx) <= 3 && Math.abs(y - wy) <= 3, `${button} at ${wx},${wy} arrived as ${line}`);
    }
    assert.equal(window.lines.filter((l) => l.startsWith('press ')).length, cases.length, window.lines.join('\n'));
  });

  await t.test('the keys menu delivers Ctrl+Alt+Del as three key presses, and Print Screen', async () => {
    for (const [item, expected] of [['Ctrl+Alt+Del', ['key Control_L', 'key Alt_L', 'key Delete']], ['Print Screen', ['key Print']]]) {
      const before = window.lines.length;
      await page.locator('#keys').click();
      await page.getByRole('menuitem', { name: item }).click();
      const keys = await waitUntil(`${item} in the window`, () => {
        const got = window.lines.slice(before).filter((l) => l.startsWith('key '));
        return got.length >= expected.length ? got : null;
      }, 5000);
      await sleep(300);  // nothing more arrives
      assert.deepEqual(window.lines.slice(before).filter((l) => l.startsWith('key ')), expected, keys.join(', '));
    }
  });

  await t.test('one cursor: at the pointer over the picture, only the ordinary pointer over the band, the host pointer once the mouse leaves', async () => {
    // 1280x800 page, 1280x720 picture: a 40-pixel band above and below it.
    await waitUntil('the host cursor shape', () => page.evaluate(() => !!document.getElementById('cursor').src), 5000);
    const look = () => page.evaluate(() => ({
      pointer: getComputedStyle(document.getElementById('screen')).cursor,
      stage: getComputedStyle(document.getElementById('stage')).cursor,
      drawn: !document.getElementById('cursor').hidden,
    }));
    const near = (a, b) => a && Math.abs(a.x - b.x) <= 3 && Math.abs(a.y - b.y) <= 3;
    const inside = await viewer.pictureToPage(0.5, 0.5);
    await page.mouse.move(inside.x, inside.y);
    await waitUntil('the drawn cursor at the pointer', async () => near(await viewer.hostCursorAt(), inside), 3000);
    assert.deepEqual(await look(), { pointer: 'none', stage: 'none', drawn: true });
    for (const y of [10, 795]) {
      await page.mouse.move(inside.x + 100, y);
      assert.deepEqual(await look(), { pointer: 'default', stage: 'default', drawn: false }, `over the band at y ${y}`);
    }
    // Once the mouse has left the page, the host's cursor shows where the host's pointer stayed:
    // where the page's pointer last was over the picture.
    await page.mouse.move(inside.x + 100, 795);
    await page.evaluate(() => document.getElementById('stage').dispatchEvent(new PointerEvent('pointerleave', { pointerType: 'mouse' })));
    await waitUntil('the host cursor where the host pointer is', async () => near(await viewer.hostCursorAt(), inside), 3000);
  });

  assert.deepEqual(viewer.problems, []);
  await page.close();
});

test('a viewer that leaves with keys and a button down leaves nothing held', { timeout: 60000 }, async () => {
  const viewer = await openViewer(browser.context, `${base}/`);
  const { page } = viewer;
  await viewer.waitForVideo(screen.width, screen.height, 15000);
  // X key codes: evdev + 8 (Control_L 29, Shift_L 42); X button 1 is mask 256.
  const held = async (wanted) => {
    let last;
    await waitUntil(`held state ${wanted}`, async () => {
      const before = window.lines.length;
      window.child.stdin.write('held\n');
      last = await waitUntil('the window to answer', () => window.lines.slice(before).find((l) => l.startsWith('held ')), 3000);
      return last === wanted;
    }, 5000).catch(() => {});
    return last;
  };
  const at = await viewer.pictureToPage((win.x + 30.5) / screen.width, (win.y + 30.5) / screen.height);
  await page.mouse.move(at.x, at.y);
  await page.mouse.down({ button: 'left' });  // the press also gives the picture the keyboard
  await page.keyboard.down('Control');
  await page.keyboard.down('Shift');
  assert.equal(await held('held 37,50 256'), 'held 37,50 256');
  // The page dies on the spot (its own key-ups on blur or unload never run), as when the browser
  // crashes or the viewer's machine drops off the network.
  const ended = host.lines.length;
  const devtools = await page.context().newCDPSession(page);
  devtools.send('Page.crash').catch(() => {});  // never answers: the page is gone
  await waitUntil('the session to end', () => host.lines.slice(ended).find((l) => / ended: /.test(l)), 10000);
  assert.equal(await held('held - 0'), 'held - 0');
  page.close().catch(() => {});
});
