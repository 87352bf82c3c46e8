// A browser that reaches the host only over loopback: the page loads and signaling works, but
// WebRTC finds no candidate pair. The page says so in words after about ten seconds, and the host
// logs it once for the session.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { freePort, launchBrowser, openViewer, sleep, startHost } from './harness.mjs';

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

test('without a network path the page explains it and the host logs it once', { timeout: 60000 }, async () => {
  const viewer = await openViewer(browser.context, `${base}/`);
  const { page } = viewer;
  const started = Date.now();
  await page.waitForFunction(() => (window.__signals || []).some((m) => m.type === 'offer'), null, { timeout: 10000 });

  // Nothing is said before the wait is over.
  await sleep(5000);
  assert.doesNotMatch(await page.textContent('#curtain-text'), /No network path/);

  await page.waitForFunction(
    () => /^No network path to the host was found/.test(document.getElementById('curtain-text').textContent),
    null, { timeout: 15000, polling: 200 });
  const waited = (Date.now() - started) / 1000;
  assert.ok(waited >= 9 && waited < 20, `said after ${waited} s`);
  const curtain = await page.textContent('#curtain-text');
  assert.match(curtain, /not on the host’s tailnet/);
  assert.match(curtain, /blocks UDP/);
  assert.equal(await page.textContent('#status'), 'No network path to the host');
  assert.equal(await page.isVisible('#curtain'), true);

  const line = await host.waitForLine(/: no network path to the viewer \(/, 5000);
  assert.match(line, /no working candidate pair within 10 s/);
  assert.match(line, /this computer/);
  await sleep(3000);
  assert.equal(host.count(/no network path to the viewer/), 1, host.log());
  await page.close();
});
