// A viewer behind a 1 Mbit/s link (bench/links/relay.mjs between the namespaces netns.sh --split
// made) keeps getting video, and the host keeps what it sends near what the link takes instead of
// flooding it with retransmissions. Generous bounds: a functional check, not a speed goal (the
// figures are bench/links/impairment.mjs's).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, sleep, startHost } from './harness.mjs';
import { fakeTailscale, figures, routeThroughRelay, startRelay } from '../../bench/links/links.mjs';

const hostNs = process.env.TD_HOST_NETNS;
const port = 7400 + (process.pid % 1000);
let host;
let browser;
let relay;
let tailscale;

before(async () => {
  assert.ok(hostNs && hostNs !== process.env.TD_VIEWER_NETNS, 'run under netns.sh --split');
  tailscale = fakeTailscale();
  relay = await startRelay();
  host = await startHost(['--test-pattern', '--listen', '100.100.0.1', '--web-client', '--port', String(port)],
    { netns: hostNs, fakeTailscale: tailscale.file });
  browser = await launchBrowser();
  await routeThroughRelay(browser.context, relay);
});

after(async () => {
  await browser?.close();
  await host?.stop();
  relay?.stop();
  tailscale?.remove();
});

test('behind 1 Mbit/s the video keeps moving and the host does not flood the link', { timeout: 90000 }, async () => {
  const page = await browser.context.newPage();
  await page.goto(`http://100.100.0.1:${port}/`);
  await page.waitForFunction(() => {
    const v = document.getElementById('screen');
    return v.videoWidth > 0 && v.getVideoPlaybackQuality().totalVideoFrames > 10;
  }, null, { timeout: 20000, polling: 100 });

  await relay.set({ rateBps: 1_000_000, queueMs: 200 });
  await sleep(8000);  // the estimate comes down to the link
  const start = await page.evaluate(() => performance.now());
  const offeredBefore = (await relay.command({ stats: true })).down.offeredBytes;
  await sleep(12000);
  const end = await page.evaluate(() => performance.now());
  const offered = (await relay.command({ stats: true })).down.offeredBytes - offeredBefore;
  const samples = await page.evaluate(() => window.__samples);

  // Frames arrive all along: in every 3 s of the measured time at least a few were decoded.
  const measured = samples.filter((s) => s.t >= start && s.t <= end);
  assert.ok(measured.length > 20, `too few samples: ${measured.length}`);
  for (let from = start; from + 3000 <= end; from += 1000) {
    const f = figures(samples, from, from + 3000);
    assert.ok(f.fps * 3 >= 3, `a stall from ${((from - start) / 1000).toFixed(0)} s: ${JSON.stringify(f)}`);
  }
  const whole = figures(samples, start, end);
  assert.ok(whole.fps >= 5, `fps ${whole.fps}`);
  // What the host offers the link stays within a few times its rate (without a budget for
  // retransmissions it offered about thirty times as much).
  const offeredMbps = (offered * 8) / ((end - start) / 1000) / 1e6;
  assert.ok(offeredMbps < 3, `the host offered ${offeredMbps.toFixed(2)} Mbit/s to a 1 Mbit/s link`);
  await page.close();
});
