// One viewer against the real tdhost with the test pattern: video, input, keys, stats, bye.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  apiInfo, freePort, launchBrowser, openViewer, parseStats, sleep, startHost, waitUntil,
} from './harness.mjs';

let host;
let browser;
let base;

before(async () => {
  const port = await freePort();
  host = await startHost(['--test-pattern', '--no-auth', '--listen', '127.0.0.1', '--web-client', '--port', String(port)]);
  base = `http://127.0.0.1:${port}`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

// Ink (bright text pixels) in a band of the picture, leaving out the moving bar's columns.
async function inkInBand(page, top, bottom) {
  return page.evaluate(([y0, y1]) => {
    const v = document.getElementById('screen');
    const c = document.createElement('canvas');
    c.width = v.videoWidth; c.height = v.videoHeight;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(v, 0, 0);
    // The bar is the only blue thing in the bottom rows, which hold no text.
    const probe = g.getImageData(0, c.height - 20, c.width, 1).data;
    const barColumns = new Set();
    for (let x = 0; x < c.width; x++) {
      const i = x * 4;
      if (probe[i + 2] > 180 && probe[i] < 150) for (let k = -6; k <= 6; k++) barColumns.add(x + k);
    }
    const data = g.getImageData(0, y0, c.width, y1 - y0).data;
    let ink = 0;
    for (let i = 0; i < data.length; i += 4) {
      const x = (i / 4) % c.width;
      if (barColumns.has(x)) continue;
      if (data[i] > 170 && data[i + 1] > 170 && data[i + 2] > 170) ink++;
    }
    return ink;
  }, [top, bottom]);
}

test('a viewer gets the test pattern, drives it, sees stats and leaves cleanly', { timeout: 90000 }, async (t) => {
  const viewer = await openViewer(browser.context, `${base}/`);
  const { page } = viewer;

  await t.test('decoded 1280x720 video, greeting first, then the offer', async () => {
    await viewer.waitForVideo(1280, 720, 10000);
    const types = (await viewer.signals()).map((m) => m.type).filter((type) => type !== 'ice');
    assert.deepEqual(types.slice(0, 2), ['welcome', 'offer']);
    const welcome = (await viewer.signals())[0];
    assert.equal(typeof welcome.host, 'string');
    assert.ok(welcome.host.length > 0);
    assert.equal(welcome.role, 'control');
    await waitUntil('the status line to say connected', async () =>
      /^1280×720 · \d+ fps · [\d.]+ Mbit\/s$/.test(await page.locator('#status').textContent()), 5000);
  });

  await t.test('pressing the mouse puts the green disc where the page clicked', async () => {
    const spots = [[0.3, 0.6], [0.75, 0.2]];
    for (const [fx, fy] of spots) {
      const at = await viewer.pictureToPage(fx, fy);
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      const green = await waitUntil('the green disc', async () => {
        const found = await viewer.findColour([77, 255, 128], 90);
        return found.n > 400 && Math.hypot(found.x - fx * 1280, found.y - fy * 720) < 4 ? found : null;
      }, 5000);
      assert.ok(Math.abs(green.x - fx * 1280) < 4 && Math.abs(green.y - fy * 720) < 4, JSON.stringify(green));
      await page.mouse.up();
      // Released: the small red disc at the same place.
      await waitUntil('the red disc', async () => {
        const red = await viewer.findColour([255, 77, 77], 90);
        return red.n > 100 && Math.hypot(red.x - fx * 1280, red.y - fy * 720) < 4 && (await viewer.findColour([77, 255, 128], 60)).n < 50;
      }, 5000);
    }
  });

  await t.test('a key pressed in the page shows in the pattern', async () => {
    // The "last key ... held ..." line sits about 236 pixels below the top.
    const band = [196, 250];
    // The clicks above gave the picture the keyboard: keys go to its key field.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'key-field');
    const before = await inkInBand(page, ...band);
    await page.keyboard.down('KeyW');
    const held = await waitUntil('the key line to grow', async () => {
      const ink = await inkInBand(page, ...band);
      return ink > before * 1.5 + 200 ? ink : null;
    }, 5000);
    await page.keyboard.up('KeyW');
    // Released: "held" goes back to "-" but "last key" keeps the code.
    await waitUntil('the held keys to clear', async () => {
      const ink = await inkInBand(page, ...band);
      return ink < held - 100 && ink > before + 100;
    }, 5000);
  });

  await t.test('stats arrive from the second tick on and parse', async () => {
    const welcomeAt = (await viewer.signals())[0].at;
    const firstStats = await waitUntil('a stats message', async () =>
      (await viewer.signals()).find((m) => m.type === 'stats'), 15000, 200);
    // The first tick (3 s after the start) only primes the sample.
    assert.ok(firstStats.at - welcomeAt > 4500, `first stats ${firstStats.at - welcomeAt} ms after the greeting`);
    await waitUntil('a second stats message', async () =>
      (await viewer.signals()).filter((m) => m.type === 'stats').length >= 2, 8000, 200);
    for (const m of (await viewer.signals()).filter((s) => s.type === 'stats')) {
      const stats = parseStats(m.message);
      assert.ok(stats, `unparsable stats line: ${m.message}`);
      assert.equal(stats.width, 1280);
      assert.equal(stats.height, 720);
      assert.ok(stats.encoded > 0, m.message);
      assert.ok(stats.sentMbps > 0, m.message);
      assert.ok(stats.encoder.length > 0, m.message);
    }
    assert.equal((await viewer.signals()).some((m) => m.type === 'path'), false, 'a loopback viewer gets no path notices');
  });

  await t.test('leaving says bye and the host ends the session', async () => {
    assert.equal((await apiInfo(base)).sessions, 1);
    assert.deepEqual(viewer.problems, []);
    await page.goto('about:blank');
    await host.waitForLine(/ended: client left/, 5000);
    await waitUntil('no sessions', async () => (await apiInfo(base)).sessions === 0, 5000);
    await host.waitForLine(/no clients left; capture stopped/, 5000);
    await page.close();
  });
});

test('two viewers share one capture', { timeout: 60000 }, async () => {
  const startsBefore = host.count(/test pattern running/);
  const stopsBefore = host.count(/no clients left; capture stopped/);
  const a = await openViewer(browser.context, `${base}/`);
  const b = await openViewer(browser.context, `${base}/`);
  await Promise.all([a.waitForVideo(1280, 720), b.waitForVideo(1280, 720)]);
  assert.equal((await apiInfo(base)).sessions, 2);
  assert.equal(host.count(/test pattern running/) - startsBefore, 1, 'one capture start');
  await a.page.close({ runBeforeUnload: true });
  await b.page.close({ runBeforeUnload: true });
  await waitUntil('no sessions', async () => (await apiInfo(base)).sessions === 0, 8000);
  await host.waitForLine(/no clients left; capture stopped/, 5000);
  await sleep(500);
  assert.equal(host.count(/no clients left; capture stopped/) - stopsBefore, 1);
  assert.deepEqual([...a.problems, ...b.problems], []);
});
