// The X server ending under a live session, as a logout, a display-manager restart or a crash
// does, with the real tdhost, Xvfb and Chromium: the session ends with a reason the page shows,
// the host keeps answering (/api/info, new viewers told why they cannot watch), says once that the
// display is gone and once that it is back when a new server runs on the same display number,
// serves the new desktop's picture and input to a new viewer, and stops at once on SIGINT, with the
// display back or still gone.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  buildDir, freeDisplayNumber, freePort, launchBrowser, openViewer, startHost, startProgram, startXvfb, waitUntil,
} from './harness.mjs';

const windowBin = path.join(process.env.TD_BIN_DIR || path.join(buildDir, 'bin'), 'td_x11_test_window');
const cleanups = [];
after(async () => { for (const c of cleanups.reverse()) await c(); });

// /api/info, or a failure when the host does not answer within a few seconds.
async function info(base) {
  let response;
  try {
    response = await fetch(`${base}/api/info`, { signal: AbortSignal.timeout(5000) });
  } catch (error) {
    assert.fail(`/api/info did not answer: ${error.name} ${error.message}`);
  }
  assert.equal(response.status, 200);
  return response.json();
}

const curtain = (viewer) => viewer.page.locator('#curtain-text').textContent();

test('the host outlives its X server and serves the display again once it is back', { timeout: 150000 }, async () => {
  const number = freeDisplayNumber(400, 500);
  const servers = [];
  cleanups.push(async () => { for (const s of servers) await s.stop(); });
  const desktop = async (colour) => {
    const xvfb = await startXvfb(800, 600, { number });
    servers.push(xvfb);
    const window = startProgram(windowBin, ['0', '0', '800', '600', colour], { env: { DISPLAY: xvfb.display } });
    cleanups.push(() => window.stop());
    await window.waitForLine(/^mapped /);
    return { xvfb, window };
  };

  const first = await desktop('305070');
  const display = first.xvfb.display;
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const host = await startHost(['--no-auth', '--listen', '127.0.0.1', '--web-client', '--port', String(port)], { env: { DISPLAY: display } });
  cleanups.push(() => host.stop());
  const browser = await launchBrowser();
  cleanups.push(() => browser.close());
  const viewer = await openViewer(browser.context, `${base}/`);
  await viewer.waitForVideo(800, 600, 20000);

  await first.xvfb.crash();
  const reason = `The host cannot capture its screen any more: the connection to X display ${display} was lost.`;
  await waitUntil('the reason in the page', async () => (await curtain(viewer)).includes(reason), 15000);
  await host.waitForLine(new RegExp(`X display ${display} is gone; waiting for it to come back`), 10000);
  await waitUntil('the session to end', async () => (await info(base)).sessions === 0, 10000);
  // A viewer while the display is away is told why, instead of waiting.
  const meanwhile = await openViewer(browser.context, `${base}/`);
  await waitUntil('the reason in the second page', async () =>
    (await curtain(meanwhile)).includes(`The host cannot capture its screen: cannot open X display "${display}".`), 15000);
  await meanwhile.page.close();

  const second = await desktop('703050');  // a new session on the same display
  await host.waitForLine(new RegExp(`X display ${display} is back`), 10000);
  const again = await openViewer(browser.context, `${base}/`);
  await again.waitForVideo(800, 600, 20000);
  await waitUntil('the new desktop in the picture', async () => (await again.findColour([0x70, 0x30, 0x50])).n > 100000, 10000);
  // Input reaches the new server: a click in the middle of the picture lands in the middle of its window.
  const at = await again.pictureToPage(0.5, 0.5);
  await again.page.mouse.move(at.x, at.y);
  await again.page.mouse.down();
  await again.page.mouse.up();
  const press = await second.window.waitForLine(/^press 1 /, 5000);
  const [, , x, y] = press.split(' ').map(Number);
  assert.ok(Math.abs(x - 400) <= 3 && Math.abs(y - 300) <= 3, press);
  assert.equal(host.count(/is gone; waiting for it to come back/), 1, host.log());
  assert.equal(host.count(/ is back$/), 1, host.log());

  host.child.kill('SIGINT');
  await waitUntil('tdhost to stop on SIGINT', () => host.exited, 5000)
    .catch(() => assert.fail(`tdhost still running 5 s after SIGINT:\n${host.log()}`));
  assert.equal(host.exited, 'status 0', host.log());
});

test('SIGINT stops the host at once while its X server is gone', { timeout: 90000 }, async () => {
  const xvfb = await startXvfb(640, 480);
  cleanups.push(() => xvfb.stop());
  const port = await freePort();
  const host = await startHost(['--no-auth', '--listen', '127.0.0.1', '--web-client', '--port', String(port)], { env: { DISPLAY: xvfb.display } });
  cleanups.push(() => host.stop());
  const browser = await launchBrowser();
  cleanups.push(() => browser.close());
  const viewer = await openViewer(browser.context, `http://127.0.0.1:${port}/`);
  await viewer.waitForVideo(640, 480, 20000);
  await xvfb.crash();
  await host.waitForLine(/screen capture stopped: the connection to X display/, 10000);
  await host.waitForLine(new RegExp(`X display ${xvfb.display} is gone`), 10000);
  host.child.kill('SIGINT');
  await waitUntil('tdhost to stop on SIGINT', () => host.exited, 5000)
    .catch(() => assert.fail(`tdhost still running 5 s after SIGINT:\n${host.log()}`));
  assert.equal(host.exited, 'status 0', host.log());
});
